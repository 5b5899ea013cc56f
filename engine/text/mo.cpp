#include "engine/text/mo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qv::text {

namespace {

// The .mo header: magic, revision, number of strings, offsets of the original and translation
// tables, size and offset of the hash table (which we do not need: the entries go into a map).
constexpr uint32_t kMagic = 0x950412de;
constexpr size_t kHeaderBytes = 28;

class Reader {
  public:
    Reader(std::string_view bytes, bool swap) : m_bytes(bytes), m_swap(swap) {}
    // The 32-bit word at offset; the caller has checked that it lies inside the file.
    uint32_t Word(uint64_t offset) const {
        uint32_t v;
        std::memcpy(&v, m_bytes.data() + offset, 4);
        return m_swap ? __builtin_bswap32(v) : v;
    }
    // The string of table entry i: its length and offset words, then the bytes they name, which
    // must lie inside the file and be followed by a NUL.
    bool String(uint64_t table, uint32_t i, std::string_view* out) const {
        const uint64_t at = table + uint64_t(i) * 8;
        const uint32_t length = Word(at);
        const uint32_t offset = Word(at + 4);
        if (uint64_t(offset) + length + 1 > m_bytes.size() || m_bytes[size_t(offset) + length] != '\0')
            return false;
        *out = m_bytes.substr(offset, length);
        return true;
    }

  private:
    std::string_view m_bytes;
    bool m_swap;
};

// The part of an entry before its first NUL: the msgid of a plural entry, or a translation's first
// form.
std::string_view FirstForm(std::string_view s) {
    const size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// UTF-8, or ASCII, its subset (what msginit writes where the locale is not generated). Without a
// charset the entries are still checked one by one.
bool HeaderSaysUtf8(std::string_view header) {
    const size_t at = header.find("charset=");
    if (at == std::string_view::npos) return true;
    std::string_view value = header.substr(at + 8);
    value = value.substr(0, value.find_first_of(" ;\n"));
    std::string lower(value);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower == "utf-8" || lower == "ascii" || lower == "us-ascii";
}

std::bitset<100> Placeholders(std::string_view s) {
    std::bitset<100> set;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        size_t j = i + 1;
        if (j < s.size() && s[j] == 'L') ++j;
        if (j >= s.size() || s[j] < '0' || s[j] > '9') continue;
        int value = s[j++] - '0';
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') value = value * 10 + (s[j++] - '0');
        set.set(size_t(value));
        i = j - 1;
    }
    return set;
}

}  // namespace

bool IsCleanUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;  // a trail byte, or a lead byte no valid sequence starts with
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp >= 0x80 && cp <= 0x9f) return false;  // C1 controls
        i += extra + 1;
    }
    return true;
}

bool SamePlaceholders(std::string_view a, std::string_view b) {
    return Placeholders(a) == Placeholders(b);
}

std::unique_ptr<MoCatalogue> MoCatalogue::Parse(std::string bytes, std::string* why) {
    std::unique_ptr<MoCatalogue> c(new MoCatalogue);
    c->m_bytes = std::move(bytes);
    const std::string_view file(c->m_bytes);
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return nullptr;
    };
    if (file.size() < kHeaderBytes) return refuse("shorter than a catalogue header");
    uint32_t magic;
    std::memcpy(&magic, file.data(), 4);
    bool swap;
    if (magic == kMagic)
        swap = false;
    else if (magic == __builtin_bswap32(kMagic))
        swap = true;
    else
        return refuse("not a compiled gettext catalogue");
    const Reader r(file, swap);
    // Major revisions 0 and 1 share this layout; 1 only adds tables we do not read.
    if ((r.Word(4) >> 16) > 1) return refuse("unknown catalogue revision");
    const uint32_t count = r.Word(8);
    const uint64_t originals = r.Word(12);
    const uint64_t translations = r.Word(16);
    const uint64_t tableBytes = uint64_t(count) * 8;
    if (originals + tableBytes > file.size() || translations + tableBytes > file.size())
        return refuse("string tables reach past the end of the file");

    for (uint32_t i = 0; i < count; ++i) {
        std::string_view original, translation;
        if (!r.String(originals, i, &original) || !r.String(translations, i, &translation))
            return refuse("a string reaches past the end of the file or lacks its NUL");
        const std::string_view msgid = FirstForm(original);
        if (msgid.empty()) {
            if (!HeaderSaysUtf8(translation)) return refuse("the catalogue's charset is not UTF-8");
            continue;
        }
        const std::string_view text = FirstForm(translation);
        // An empty translation means none; msgfmt leaves such entries out, a hostile file need not.
        if (text.empty()) continue;
        if (!IsCleanUtf8(text) || !SamePlaceholders(msgid, text)) {
            ++c->m_dropped;
            continue;
        }
        // The first of two entries with one msgid wins, as a sorted table's lookup would find it.
        c->m_entries.emplace(msgid, text.data());
    }
    return c;
}

std::unique_ptr<MoCatalogue> MoCatalogue::Load(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (why) *why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    std::string bytes;
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (uint64_t(st.st_size) > kMaxFileBytes)
        problem = "larger than any catalogue of ours";
    else {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // A file that shrank while it was read is parsed as what was read, and refused if short.
        bytes.resize(got);
    }
    close(fd);
    if (problem) {
        if (why) *why = problem;
        return nullptr;
    }
    return Parse(std::move(bytes), why);
}

const char* MoCatalogue::Find(std::string_view msgid) const {
    const auto it = m_entries.find(msgid);
    return it == m_entries.end() ? nullptr : it->second;
}

}  // namespace qv::text
