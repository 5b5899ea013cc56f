#include "engine/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/device/error.h"
#include "engine/statedir.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

constexpr const char* kFolder = "journal";
constexpr const char* kSuffix = ".change";
constexpr const char* kMagic = "quorvane journal 1";
// Old bytes are copied from the drive to the file in pieces of this size: small enough that the
// buffer stays in the processor's cache, costs few page faults and is a small part of a short
// command's memory (a format's FATs are megabytes), large enough that the calls do not count.
constexpr size_t kCopyBytes = 256 * 1024;

// Pieces of the old bytes that are all zeros are not written (see Begin).
constexpr size_t kPieceBytes = 64 * 1024;

// Whether n bytes are all zeros, looking at each byte once: the words of a block are or-ed
// together, which the compiler turns into wide loads, and the first block that is not zero ends
// the search (a used FAT sector is told at once).
bool IsZero(const uint8_t* p, size_t n) {
    constexpr size_t kBlock = 256;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint64_t w[kBlock / 8];
        std::memcpy(w, p + i, kBlock);
        uint64_t any = 0;
        for (uint64_t v : w) any |= v;
        if (any != 0) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The checksum of a sector of zeros, computed once per sector size: most of a FAT is zeros.
uint64_t ZeroSum(size_t n) {
    static thread_local std::pair<size_t, uint64_t> zero{0, 0};
    if (zero.first != n) zero = {n, SectorSum(std::vector<uint8_t>(n, 0).data(), n)};
    return zero.second;
}

// The checksum of a sector, without hashing one that is all zeros.
uint64_t SumOf(const uint8_t* sector, size_t n) {
    return IsZero(sector, n) ? ZeroSum(n) : SectorSum(sector, n);
}

bool WriteAllAt(int fd, const void* data, size_t n, uint64_t at) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, off_t(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
    return true;
}

bool ReadAllAt(int fd, void* data, size_t n, uint64_t at) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        at += uint64_t(r);
    }
    return true;
}

// A file or folder of ours that nobody else can read or change: what it holds came from raw
// drives and decides what is written back to them.
bool Ours(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The journal folder inside the state folder, made (0700) when create is set. Fails with ENOENT
// and no message when it is missing and create is off: an empty journal, not an error.
Result<int> OpenFolder(bool create) {
    StateDir state;
    if (!state.Open(create)) return Error(state.Error().empty() ? ENOENT : EACCES, state.Error());
    if (create && mkdirat(state.Fd(), kFolder, 0700) != 0 && errno != EEXIST)
        return Error(errno, Format(Tr("Cannot create the folder %1: %2"), state.Path() + "/" + kFolder,
                                   dev::SystemErrorText(errno)));
    const int fd = openat(state.Fd(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create) return Error(ENOENT, {});
        return Error(errno, Format(Tr("Cannot open the folder %1: %2"), state.Path() + "/" + kFolder,
                                   dev::SystemErrorText(errno)));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !Ours(st)) {
        close(fd);
        return Error(EPERM, Format(Tr("The folder %1 is not used: it must belong to the user running this "
                                      "program and be open to nobody else"),
                                   state.Path() + "/" + kFolder));
    }
    return fd;
}

// A journal folder's descriptor, or -1 when it cannot be opened (the reason left unsaid).
int FolderFd(bool create) {
    const Result<int> fd = OpenFolder(create);
    return fd ? *fd : -1;
}

struct Folder {
    int fd = -1;
    ~Folder() {
        if (fd >= 0) close(fd);
    }
};

// What a new bytes' checksum reads as until it is recorded: Begin leaves the ones Commit records
// at this. A sector whose checksum really is 0 cannot be told from it; such a change cannot be
// undone, one in 2^64.
constexpr uint64_t kNoSumYet = 0;

void PutSum(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint64_t GetSum(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(at[i]) << (8 * i);
    return v;
}

// The header: text a person can read with less, every number that is filled in later at a fixed
// width so that the header's length is known before the data is.
std::string Header(const JournalEntry& e, size_t* completeAt) {
    std::string path = e.drivePath;
    std::replace(path.begin(), path.end(), '\n', '?');
    std::ostringstream h;
    h << kMagic << "\ntime " << e.time << "\ncommand " << e.command << "\nidentity " << e.identity
      << "\npath " << path << "\nsectorbytes " << e.sectorBytes << "\nundoes "
      << (e.undoes.empty() ? "-" : e.undoes) << "\nextents " << e.extents.size() << "\n";
    for (const JournalExtent& x : e.extents) {
        char line[64];
        std::snprintf(line, sizeof line, "%016" PRIx64 " %016" PRIx64 "\n", x.offset, x.bytes);
        h << line;
    }
    h << "complete ";
    *completeAt = h.str().size();
    h << (e.complete ? '1' : '0') << "\ndata\n";
    return h.str();
}

uint64_t SectorCount(const JournalEntry& e) {
    uint64_t n = 0;
    for (const JournalExtent& x : e.extents) n += x.bytes / e.sectorBytes;
    return n;
}

// Reads the header of an open journal file; false when it is none.
bool ParseHeader(int fd, JournalEntry* e, uint64_t* dataAt) {
    // A header is a few hundred bytes; every command that writes reads the header of every change
    // kept, so the read starts small and grows only for a header that needs it, up to 64 KiB.
    std::string text;
    size_t end = std::string::npos;
    for (size_t want = 4096;; want *= 4) {
        text.resize(want);
        const ssize_t n = pread(fd, text.data(), want, 0);
        if (n <= 0) return false;
        text.resize(size_t(n));
        end = text.find("\ndata\n");
        if (end != std::string::npos) break;
        if (size_t(n) < want || want >= 64 * 1024) return false;
    }
    std::istringstream in(text.substr(0, end + 1));
    std::string line, key;
    if (!std::getline(in, line) || line != kMagic) return false;
    size_t count = 0;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "time") {
            e->time = std::strtoll(value.c_str(), nullptr, 10);
        } else if (key == "command") {
            e->command = value;
        } else if (key == "identity") {
            e->identity = value;
        } else if (key == "path") {
            e->drivePath = value;
        } else if (key == "sectorbytes") {
            e->sectorBytes = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "undoes") {
            e->undoes = value == "-" ? "" : value;
        } else if (key == "complete") {
            e->complete = value == "1";
        } else if (key == "extents") {
            count = std::strtoul(value.c_str(), nullptr, 10);
            for (size_t i = 0; i < count && std::getline(in, line); ++i) {
                JournalExtent x;
                if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64, &x.offset, &x.bytes) != 2) return false;
                e->extents.push_back(x);
            }
        }
    }
    if (e->sectorBytes == 0 || e->extents.size() != count || e->identity.empty()) return false;
    for (const JournalExtent& x : e->extents)
        if (x.bytes == 0 || x.bytes % e->sectorBytes != 0 || x.offset % e->sectorBytes != 0) return false;
    *dataAt = end + 6 + 16 * SectorCount(*e);
    return true;
}

// Opens a journal file of ours for reading; -1 when there is none we trust.
int OpenEntry(int folder, const std::string& name, int flags) {
    const int fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Ours(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every change in the folder, newest first, with the space its file takes on the disk.
std::vector<std::pair<JournalEntry, uint64_t>> AllEntries(int folder) {
    std::vector<std::pair<JournalEntry, uint64_t>> out;
    const int dup = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!dir) {
        if (dup >= 0) close(dup);
        return out;
    }
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (!EndsWith(name, kSuffix)) continue;
        const int fd = OpenEntry(folder, name, O_RDONLY);
        if (fd < 0) continue;
        JournalEntry e;
        uint64_t dataAt = 0;
        struct stat st {};
        if (ParseHeader(fd, &e, &dataAt) && fstat(fd, &st) == 0) {
            e.name = name;
            // What the file takes on the disk: its holes take nothing.
            out.emplace_back(e, uint64_t(st.st_blocks) * 512);
        }
        close(fd);
    }
    closedir(dir);
    // The names begin with the time in nanoseconds, as wide as it ever gets.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first.name > b.first.name; });
    return out;
}

// Drops the oldest changes beyond the limits; the one just written (keep) stays.
void Prune(int folder, const std::string& keep, const JournalLimits& limits) {
    const auto all = AllEntries(folder);
    std::vector<std::string> drop;
    std::vector<std::pair<std::string, size_t>> perDrive;
    uint64_t total = 0;
    for (const auto& entry : all) {
        const JournalEntry& e = entry.first;
        const uint64_t size = entry.second;
        auto it = std::find_if(perDrive.begin(), perDrive.end(),
                               [&](const auto& p) { return p.first == e.identity; });
        if (it == perDrive.end()) it = perDrive.insert(perDrive.end(), {e.identity, 0});
        const bool over = ++it->second > limits.changesPerDrive || total + size > limits.totalBytes;
        if (over && e.name != keep) {
            drop.push_back(e.name);
            continue;
        }
        total += size;
    }
    for (const std::string& name : drop) unlinkat(folder, name.c_str(), 0);
    if (!drop.empty()) fsync(folder);
}

}  // namespace

uint64_t SectorSum(const uint8_t* data, size_t n) {
    // Four lanes side by side, so that the multiplications of one do not wait for another's.
    uint64_t lane[4] = {0x9E3779B97F4A7C15ull ^ n, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                        0xD6E8FEB86659FD93ull};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, data + i + 8 * k, 8);
            lane[k] = (lane[k] ^ w) * 0xBF58476D1CE4E5B9ull;
            lane[k] ^= lane[k] >> 31;
        }
    }
    uint64_t h = lane[0];
    for (int k = 1; k < 4; ++k) h = (h ^ lane[k]) * 0x94D049BB133111EBull;
    for (; i < n; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

uint64_t JournalEntry::SavedBytes() const {
    uint64_t n = 0;
    for (const JournalExtent& x : extents) n += x.bytes;
    return n;
}

JournalLimits CurrentJournalLimits() {
    JournalLimits limits;
    if (const char* env = std::getenv("QUORVANE_JOURNAL_BYTES"); env && *env)
        limits.totalBytes = std::strtoull(env, nullptr, 10);
    return limits;
}

auto JournalRecord::Begin(const JournalSource& source, const std::string& command,
                          const std::vector<JournalExtent>& extents,
                          const std::vector<std::vector<uint8_t>>& newBytes, const std::string& undoes,
                          const std::vector<JournalZerosBut>& zeroed) -> Result<void, JournalRefusal> {
    const auto refuse = [](Error e, bool tooLarge = false) {
        JournalRefusal r;
        static_cast<Error&>(r) = std::move(e);
        r.tooLarge = tooLarge;
        return r;
    };
    m_name.clear();
    JournalEntry e;
    e.time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    e.command = command;
    e.identity = source.identity;
    e.drivePath = source.drivePath;
    e.sectorBytes = source.device.SectorBytes();
    e.undoes = undoes;
    // An undo is complete once its last write went through; any other change is whole as it stands.
    e.complete = command != "undo" && !newBytes.empty();
    e.extents = extents;
    const JournalLimits limits = CurrentJournalLimits();
    const uint64_t sectors = SectorCount(e);
    if (e.SavedBytes() + 16 * sectors > limits.totalBytes) {
        return refuse(
            Error(EFBIG, Format(Tr("it would save %1 bytes, more than the journal keeps (%2 bytes)"),
                                e.SavedBytes(), limits.totalBytes)),
            true);
    }
    Folder folder;
    const Result<int> opened = OpenFolder(true);
    if (!opened) return refuse(opened.error());
    folder.fd = *opened;

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(ns));
    const std::string name = std::string(stamp) + "." + e.identity + kSuffix;
    const int fd = openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(Error(
            errno, Format(Tr("Cannot write the journal file %1: %2"), name, dev::SystemErrorText(errno))));
    size_t completeAt = 0;
    const std::string header = Header(e, &completeAt);
    const uint32_t b = e.sectorBytes;
    const uint64_t sumsAt = header.size(), dataAt = sumsAt + 16 * sectors;
    std::vector<uint8_t> sums(16 * sectors);  // every sum kNoSumYet until it is known
    std::vector<bool> known(extents.size(), false);
    bool ok = WriteAllAt(fd, header.data(), header.size(), 0);
    int error = ok ? 0 : errno;
    // The new bytes' checksums where they are known now; the others are read back by Commit.
    for (size_t i = 0, first = 0; ok && i < extents.size(); first += size_t(extents[i].bytes / b), ++i) {
        const JournalExtent& x = extents[i];
        if (i < newBytes.size() && newBytes[i].size() == x.bytes) {
            known[i] = true;
            for (uint64_t s = 0; s < x.bytes / b; ++s)
                PutSum(&sums[16 * (first + s) + 8], SumOf(newBytes[i].data() + s * b, b));
        }
        for (const JournalZerosBut& z : zeroed) {
            if (z.extent != i) continue;
            known[i] = true;
            for (uint64_t s = 0; s < x.bytes / b; ++s) PutSum(&sums[16 * (first + s) + 8], ZeroSum(b));
            std::vector<uint8_t> sector(b);
            for (const auto& [offset, bytes] : z.pieces) {
                if (offset > x.bytes || bytes.size() > x.bytes - offset) {
                    ok = false;
                    error = EINVAL;
                    break;
                }
                // Every sector the piece reaches, with whatever the other pieces put into it.
                for (uint64_t s = offset / b; s * b < offset + bytes.size(); ++s) {
                    std::fill(sector.begin(), sector.end(), uint8_t(0));
                    for (const auto& [at, piece] : z.pieces) {
                        const uint64_t from = std::max(at, s * b),
                                       to = std::min(at + piece.size(), (s + 1) * b);
                        if (from < to)
                            std::memcpy(&sector[from - s * b], &piece[from - at], size_t(to - from));
                    }
                    PutSum(&sums[16 * (first + s) + 8], SectorSum(sector.data(), b));
                }
            }
        }
    }
    // The old bytes, copied in large pieces into a buffer nothing needs to clear first.
    const size_t piece = kPieceBytes >= b ? kPieceBytes - kPieceBytes % b : b;
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max(kCopyBytes, size_t(b))]);
    const size_t copyBytes = std::max(kCopyBytes - kCopyBytes % b, size_t(b));
    uint64_t sector = 0, at = dataAt;
    for (size_t i = 0; ok && i < extents.size(); ++i) {
        const JournalExtent& x = extents[i];
        for (uint64_t done = 0; ok && done < x.bytes;) {
            const size_t n = size_t(std::min<uint64_t>(copyBytes, x.bytes - done));
            size_t got = 0;
            if (x.offset < source.base ||
                !source.device.ReadAt(x.offset - source.base + done, buf.get(), n, &got) || got != n) {
                error = dev::LastError() ? dev::LastError() : EIO;
                ok = false;
                break;
            }
            // Zeros stay a hole in the file: most of a FAT is free clusters, and a file that holds
            // only what is not zero is quick to flush and small on the disk.
            for (size_t p = 0; ok && p < n; p += piece) {
                const size_t m = std::min(piece, n - p);
                const uint8_t* bytes = buf.get() + p;
                if (IsZero(bytes, m)) {
                    for (size_t s = 0; s < m / b; ++s) PutSum(&sums[16 * sector++], ZeroSum(b));
                    continue;
                }
                for (size_t s = 0; s < m / b; ++s) PutSum(&sums[16 * sector++], SumOf(bytes + s * b, b));
                ok = WriteAllAt(fd, bytes, m, at + p);
                if (!ok) error = errno;
            }
            at += n;
            done += n;
        }
    }
    // The holes at the end are part of the file too.
    if (ok) ok = ftruncate(fd, off_t(at)) == 0 || ((error = errno), false);
    if (ok) ok = WriteAllAt(fd, sums.data(), sums.size(), sumsAt) || ((error = errno), false);
    // The file and its name must be on the disk before the drive's first byte changes. The two
    // flushes do not depend on each other: side by side, the wait is that of one.
    if (ok) {
        int folderError = 0;
        std::thread folderFlush([&] { folderError = fsync(folder.fd) == 0 ? 0 : errno; });
        ok = fsync(fd) == 0 || ((error = errno), false);
        folderFlush.join();
        if (ok && folderError != 0) {
            ok = false;
            error = folderError;
        }
    }
    if (!ok && error == 0) error = errno;
    close(fd);
    if (!ok) {
        unlinkat(folder.fd, name.c_str(), 0);
        const int code = error ? error : EIO;
        return refuse(Error(
            code, Format(Tr("Cannot write the journal file %1: %2"), name, dev::SystemErrorText(code))));
    }
    m_name = name;
    m_completeAt = completeAt;
    m_extents = extents;
    m_known = known;
    m_sectorBytes = e.sectorBytes;
    m_sumsAt = sumsAt;
    Prune(folder.fd, name, limits);
    return {};
}

bool JournalRecord::MarkComplete() {
    Folder folder;
    folder.fd = FolderFd(false);
    if (folder.fd < 0 || m_name.empty()) return false;
    const int fd = OpenEntry(folder.fd, m_name, O_RDWR);
    if (fd < 0) return false;
    const bool ok = WriteAllAt(fd, "1", 1, m_completeAt) && fsync(fd) == 0;
    close(fd);
    return ok;
}

bool JournalRecord::Commit(const JournalSource& source) {
    Folder folder;
    folder.fd = FolderFd(false);
    if (folder.fd < 0 || m_name.empty()) return false;
    const int fd = OpenEntry(folder.fd, m_name, O_RDWR);
    if (fd < 0) return false;
    const uint32_t b = m_sectorBytes;
    bool ok = true;
    uint64_t sector = 0;
    std::vector<uint8_t> buf, sums;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        const JournalExtent& x = m_extents[i];
        // Begin already has what this extent holds now: no need to read it back.
        if (i < m_known.size() && m_known[i]) {
            sector += x.bytes / b;
            continue;
        }
        for (uint64_t done = 0; ok && done < x.bytes;) {
            const size_t n = size_t(std::min<uint64_t>(kCopyBytes, x.bytes - done));
            buf.resize(n);
            size_t got = 0;
            ok = source.device.ReadAt(x.offset - source.base + done, buf.data(), n, &got) && got == n;
            // The new sums beside the old ones Begin wrote.
            sums.resize(16 * (n / b));
            const uint64_t at = m_sumsAt + 16 * sector;
            ok = ok && ReadAllAt(fd, sums.data(), sums.size(), at);
            for (size_t s = 0; ok && s < n / b; ++s) PutSum(&sums[16 * s + 8], SumOf(buf.data() + s * b, b));
            ok = ok && WriteAllAt(fd, sums.data(), sums.size(), at);
            sector += n / b;
            done += n;
        }
    }
    // One flush for the checksums and the mark: a checksum that did not reach the disk reads as
    // kNoSumYet, which JournalReader takes for a record not finished, whatever the mark says.
    ok = ok && WriteAllAt(fd, "1", 1, m_completeAt) && fdatasync(fd) == 0;
    close(fd);
    return ok;
}

void JournalRecord::Discard() {
    if (!m_name.empty()) RemoveFromJournal(m_name);
    m_name.clear();
}

bool RemoveFromJournal(const std::string& name) {
    Folder folder;
    folder.fd = FolderFd(false);
    if (folder.fd < 0) return false;
    const bool ok = unlinkat(folder.fd, name.c_str(), 0) == 0;
    fsync(folder.fd);
    return ok;
}

Result<std::vector<JournalEntry>> ListJournal(const std::string& identity) {
    std::vector<JournalEntry> out;
    Folder folder;
    const Result<int> opened = OpenFolder(false);
    if (!opened) {
        if (opened.error().code == ENOENT) return out;
        return opened.error();
    }
    folder.fd = *opened;
    for (auto& [e, size] : AllEntries(folder.fd))
        if (e.identity == identity) out.push_back(std::move(e));
    return out;
}

JournalReader::~JournalReader() {
    if (m_fd >= 0) close(m_fd);
}

Status JournalReader::Open(const JournalEntry& entry) {
    Folder folder;
    const Result<int> opened = OpenFolder(false);
    if (!opened) {
        if (opened.error().code == ENOENT) return Error(ENOENT, Tr("the journal is gone"));
        return opened.error();
    }
    folder.fd = *opened;
    const auto unreadable = [&entry] {
        return Error(EIO, Format(Tr("the journal file %1 cannot be read"), entry.name));
    };
    m_fd = OpenEntry(folder.fd, entry.name, O_RDONLY);
    JournalEntry e;
    if (m_fd < 0 || !ParseHeader(m_fd, &e, &m_dataAt)) return unreadable();
    e.name = entry.name;
    m_entry = e;
    const uint64_t sectors = SectorCount(e);
    std::vector<uint8_t> sums(16 * sectors);
    if (!ReadAllAt(m_fd, sums.data(), sums.size(), m_dataAt - sums.size())) return unreadable();
    m_oldSums.resize(sectors);
    m_newSums.resize(sectors);
    m_finished = true;
    for (uint64_t s = 0; s < sectors; ++s) {
        m_oldSums[s] = GetSum(&sums[16 * s]);
        m_newSums[s] = GetSum(&sums[16 * s + 8]);
        if (m_newSums[s] == kNoSumYet) m_finished = false;
    }
    uint64_t first = 0;
    for (const JournalExtent& x : e.extents) {
        m_firstSector.push_back(first);
        first += x.bytes / e.sectorBytes;
    }
    return {};
}

bool JournalReader::OldBytes(size_t extent, std::vector<uint8_t>* out) {
    uint64_t at = m_dataAt;
    for (size_t i = 0; i < extent; ++i) at += m_entry.extents[i].bytes;
    const JournalExtent& x = m_entry.extents[extent];
    out->resize(size_t(x.bytes));
    if (!ReadAllAt(m_fd, out->data(), out->size(), at)) return false;
    const uint32_t b = m_entry.sectorBytes;
    for (uint64_t s = 0; s < x.bytes / b; ++s)
        if (SectorSum(out->data() + s * b, b) != m_oldSums[m_firstSector[extent] + s]) return false;
    return true;
}

uint64_t JournalReader::NewSum(size_t extent, uint64_t sector) const {
    return m_newSums[m_firstSector[extent] + sector];
}

}  // namespace qv
