// A compiled gettext catalogue (a .mo file, as msgfmt writes it) read by the program itself.
//
// We read the file ourselves rather than through the C library's gettext: the language then
// follows our own rule (language.h) and works on a machine where no locale but C.UTF-8 is
// generated. The file is trusted for nothing: every count, offset and length is checked against
// the file's size before it is used, and a translation that could change what the program does
// with a text is dropped, so the msgid is shown instead:
//   - one that is not valid UTF-8, or holds control characters other than newline and tab (a
//     terminal must never receive an escape sequence from a catalogue);
//   - one whose placeholders %1..%99 are not exactly the msgid's (an argument would go missing,
//     or one that does not exist would be asked for).
// A file whose structure is broken (truncated, tables or strings outside the file, a string
// without its terminating NUL, a charset other than UTF-8) is refused as a whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::text {

class MoCatalogue {
  public:
    // The catalogue held in bytes; null with *why set when the file is refused.
    static std::unique_ptr<MoCatalogue> Parse(std::string bytes, std::string* why);
    // Reads a regular file of at most kMaxFileBytes and parses it.
    static std::unique_ptr<MoCatalogue> Load(const std::string& path, std::string* why);

    static constexpr size_t kMaxFileBytes = 16u << 20;

    // The translation of msgid (its first form where the entry has plural forms), or null when the
    // catalogue has none. The text lives as long as the catalogue and ends with a NUL.
    const char* Find(std::string_view msgid) const;
    // Entries with a usable translation.
    size_t Size() const { return m_entries.size(); }
    // Entries that were in the file but whose translation was dropped (see above).
    size_t Dropped() const { return m_dropped; }

  private:
    MoCatalogue() = default;

    std::string m_bytes;
    // Keys and values point into m_bytes, which never changes after parsing: a hostile file whose
    // entries all name one large string costs no more memory than the file itself.
    std::unordered_map<std::string_view, const char*> m_entries;
    size_t m_dropped = 0;
};

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF)
// without C0 controls other than newline and tab, DEL, or C1 controls.
bool IsCleanUtf8(std::string_view text);

// Whether two texts hold the same set of placeholders %1..%99, read as Qt's QString::arg and
// qv::Format read them (a % followed by one or two digits; %0 is no placeholder).
bool SamePlaceholders(std::string_view a, std::string_view b);

}  // namespace qv::text
