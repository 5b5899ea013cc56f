#include "engine/capacityprobe.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>

namespace qv::cap {

namespace {

// Marks a unit as a probe of this program's capacity check; the key then says which run.
constexpr uint8_t kMarker[8] = {'Q', 'V', 'p', 'r', 'o', 'b', 'e', 0x01};
constexpr size_t kKeyAt = 8, kAddressAt = 24, kFillerAt = 32, kChecksumAt = kUnitBytes - 8;

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t SplitMix(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t Seed(const RunKey& key) {
    return Load64(key.data()) ^ (Load64(key.data() + 8) * 0xD6E8FEB86659FD93ull) ^ 0x5851F42D4C957F2Dull;
}

void FillUnit(const RunKey& key, uint64_t address, uint8_t* u) {
    std::memcpy(u, kMarker, sizeof kMarker);
    std::memcpy(u + kKeyAt, key.data(), key.size());
    Store64(u + kAddressAt, address);
    uint64_t state = Seed(key) ^ (address * 0x9E3779B97F4A7C15ull);
    for (size_t i = kFillerAt; i < kChecksumAt; i += 8) Store64(u + i, SplitMix(&state));
    Store64(u + kChecksumAt, Checksum(key, u, kChecksumAt));
}

uint64_t AlignDown(uint64_t v, uint64_t a) {
    return v / a * a;
}

bool IsBad(ProbeState s) {
    return s == ProbeState::Lost || s == ProbeState::WriteFailed || s == ProbeState::ReadFailed;
}

// The prime factors of q with their powers; trial division, since the sizes a drive wraps at are
// made of small primes, and whatever is left past 2^20 is taken as one factor.
std::vector<std::pair<uint64_t, int>> Factor(uint64_t q) {
    std::vector<std::pair<uint64_t, int>> out;
    for (uint64_t p = 2; p < (1u << 20) && p * p <= q; p += p == 2 ? 1 : 2) {
        int e = 0;
        while (q % p == 0) {
            q /= p;
            ++e;
        }
        if (e) out.emplace_back(p, e);
    }
    if (q > 1) out.emplace_back(q, 1);
    return out;
}

}  // namespace

RunKey NewRunKey() {
    RunKey key{};
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t r = getrandom(key.data() + got, key.size() - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    if (got < key.size()) {
        // No random source: the clock still makes the key differ from every other run's.
        uint64_t state = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        Store64(key.data(), SplitMix(&state));
        Store64(key.data() + 8, SplitMix(&state));
    }
    return key;
}

uint64_t Checksum(const RunKey& key, const uint8_t* data, size_t n) {
    uint64_t h = Seed(key) ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ Load64(data + i)) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    for (; i < n; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

void FillBlocks(const RunKey& key, uint64_t address, uint8_t* buf, size_t n) {
    for (size_t i = 0; i + kUnitBytes <= n; i += kUnitBytes) FillUnit(key, address + i, buf + i);
}

TagState ReadTag(const RunKey& key, uint64_t address, const uint8_t* unit, uint64_t* other) {
    if (std::memcmp(unit, kMarker, sizeof kMarker) != 0 ||
        std::memcmp(unit + kKeyAt, key.data(), key.size()) != 0 ||
        Load64(unit + kChecksumAt) != Checksum(key, unit, kChecksumAt))
        return TagState::Foreign;
    const uint64_t named = Load64(unit + kAddressAt);
    if (named == address) return TagState::Own;
    if (other) *other = named;
    return TagState::Moved;
}

CapacitySearch::CapacitySearch(uint64_t lengthBytes, uint32_t sectorBytes, SearchOptions options)
    : m_length(lengthBytes), m_sectorBytes(std::max<uint32_t>(sectorBytes, kUnitBytes)), m_options(options) {
    // The low window takes at most a quarter of a small drive, so that probes fit above it.
    m_options.lowBytes =
        std::max<uint64_t>(kProbeBytes, AlignDown(std::min(m_options.lowBytes, m_length / 4), kProbeBytes));
    m_options.probesPerRound = std::max(1, m_options.probesPerRound);
}

std::vector<uint64_t> CapacitySearch::SurveyRound() const {
    std::set<uint64_t> at;
    const auto add = [&](uint64_t offset, uint64_t align) {
        offset = AlignDown(offset, align);
        if (offset >= m_options.lowBytes && offset + kProbeBytes <= m_length) at.insert(offset);
    };
    // The last block: every drive that loses or fails writes past its real size fails there.
    add(m_length - kProbeBytes, m_sectorBytes);
    // An even grid, which also meets damage that covers more than a sixty-fourth of the drive.
    for (uint64_t j = 1; j < 64; ++j) add(m_length / 64 * j, kProbeBytes);
    // Halvings from the top: counterfeits report many times what they hold, and these bound the
    // real size within a factor of two before the search narrows it.
    for (int k = 1; k < 64 && (m_length >> k) >= m_options.lowBytes; ++k) add(m_length >> k, kProbeBytes);
    // A drive that wraps at N puts a probe at a multiple of N onto address 0, inside the low window,
    // which is rewritten after the probes: the probe then reads back as the window's block. These
    // are the multiples for every N that is 1, 3, 5 or 7 times a power of two.
    for (const uint64_t m : {1u, 3u, 5u, 7u})
        for (uint64_t d = m; d <= m_length; d <<= 1)
            if (d >= kSmallestWrap) add(d, m_sectorBytes);
    return {at.begin(), at.end()};
}

void CapacitySearch::TailBounds(uint64_t* lo, uint64_t* hi) const {
    // The low window is known good once a round has read its probes back through it.
    *lo = m_options.lowBytes - kProbeBytes;
    for (const auto& [offset, r] : m_seen)
        if (r.state == ProbeState::Good) *lo = std::max(*lo, offset);
    *hi = m_length;
    for (auto it = m_seen.upper_bound(*lo); it != m_seen.end(); ++it) {
        if (IsBad(it->second.state)) {
            *hi = it->first;
            break;
        }
    }
}

bool CapacitySearch::TailSettled() const {
    uint64_t lo = 0, hi = 0;
    TailBounds(&lo, &hi);
    return hi == m_length || hi - lo <= kProbeBytes;
}

std::vector<uint64_t> CapacitySearch::WrapTests() const {
    std::vector<uint64_t> tests;
    const uint64_t g = m_wrapGcd;
    if (g < kSmallestWrap || g % m_sectorBytes != 0) return tests;
    // Every difference seen so far is a multiple of the size N the drive wraps at, so N divides
    // their greatest common divisor g. Whether N also divides g / p^i settles how often each prime
    // p goes into N; all those tests run in one round, a probe at each distance from address 0.
    for (const auto& [p, e] : Factor(g / m_sectorBytes)) {
        uint64_t d = g;
        for (int i = 1; i <= e; ++i) {
            d /= p;
            // N cannot divide a distance that a probe read back from as its own; nor then any
            // divisor of it.
            if (d < kSmallestWrap || m_notWrap.count(d)) break;
            if (!m_seen.count(d) && d + kProbeBytes <= m_length) tests.push_back(d);
        }
    }
    std::sort(tests.begin(), tests.end());
    return tests;
}

std::vector<uint64_t> CapacitySearch::NextRound() {
    if (m_done) return {};
    if (m_round == 0) return SurveyRound();
    std::set<uint64_t> at;
    for (const uint64_t d : WrapTests()) at.insert(d);
    if (!TailSettled()) {
        uint64_t lo = 0, hi = 0;
        TailBounds(&lo, &hi);
        const uint64_t k = uint64_t(m_options.probesPerRound);
        const uint64_t blocks = (hi - lo) / kProbeBytes;
        for (uint64_t i = 1; i <= k; ++i) {
            // Evenly between the last good and the first bad probe; every block between them once
            // they are few.
            const uint64_t step = blocks > k ? blocks * i / (k + 1) : i;
            const uint64_t offset = lo + step * kProbeBytes;
            if (offset >= hi) break;
            if (!m_seen.count(offset)) at.insert(offset);
        }
    }
    if (at.empty()) m_done = true;
    return {at.begin(), at.end()};
}

void CapacitySearch::AddWrapEvidence(uint64_t a, uint64_t b) {
    const uint64_t d = a > b ? a - b : b - a;
    if (d != 0) m_wrapGcd = std::gcd(m_wrapGcd, d);
}

void CapacitySearch::Record(const std::vector<ProbeResult>& results) {
    for (const ProbeResult& r : results) {
        m_seen[r.offset] = r;
        if (r.state == ProbeState::Moved) AddWrapEvidence(r.offset, r.movedFrom);
        // A probe at a multiple of N would have landed on address 0 and read back as the low
        // window's block.
        if (r.state == ProbeState::Good) m_notWrap.insert(r.offset);
    }
    ++m_round;
}

int CapacitySearch::RoundsLeft() const {
    if (m_done) return 0;
    if (m_round == 0) return 3;
    int left = WrapTests().empty() ? 0 : 1;
    if (!TailSettled()) {
        uint64_t lo = 0, hi = 0;
        TailBounds(&lo, &hi);
        // Each round narrows the range by probesPerRound + 1: the rounds are the smallest power of
        // that which reaches the blocks left (counted in integers, which also keeps the command
        // line off the maths library).
        const uint64_t blocks = std::max<uint64_t>((hi - lo) / kProbeBytes, 2);
        const uint64_t narrowing = std::max<uint64_t>(uint64_t(m_options.probesPerRound) + 1, 2);
        int rounds = 0;
        for (uint64_t reach = 1; reach < blocks; ++rounds)
            reach = reach > UINT64_MAX / narrowing ? UINT64_MAX : reach * narrowing;
        left = std::max(left, rounds);
    }
    return std::max(left, 1);
}

Finding CapacitySearch::Result() const {
    Finding f;
    f.reportedBytes = m_length;
    f.usableBytes = m_length;
    f.probes = int(m_seen.size());
    uint64_t lo = 0, hi = 0;
    TailBounds(&lo, &hi);
    const bool tail = hi < m_length;
    if (tail) f.usableBytes = hi;
    const bool wraps = m_wrapGcd >= kSmallestWrap && m_wrapGcd < m_length && WrapTests().empty() &&
                       m_wrapGcd <= f.usableBytes;
    if (wraps) f.usableBytes = m_wrapGcd;
    bool failures = false;
    for (const auto& [offset, r] : m_seen) {
        if (!IsBad(r.state)) continue;
        if (offset < f.usableBytes)
            ++f.badProbes;
        else if (r.state != ProbeState::Lost)
            failures = true;
    }
    if (wraps) {
        f.verdict = Verdict::Fake;
        f.kind = FakeKind::Wrapping;
    } else if (tail) {
        f.verdict = Verdict::Fake;
        f.kind = failures ? FakeKind::Failing : FakeKind::Lost;
    } else if (f.badProbes > 0) {
        f.verdict = Verdict::Damaged;
    }
    return f;
}

}  // namespace qv::cap
