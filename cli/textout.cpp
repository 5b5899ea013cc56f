/*
 * Turns arbitrary byte strings into JSON string literals, JSON members and printable terminal
 * text. Each public function walks the text with Utf8At, which decodes one well-formed UTF-8
 * sequence at a time and returns 0 for a byte that starts none. JsonString replaces such a byte
 * with U+FFFD. JsonMember adds a hex copy of the raw bytes when IsUtf8 finds one. TerminalText
 * shows such bytes as \x escapes.
 */
#include "cli/textout.h"

#include <cstdint>
#include <cstdio>

namespace qv::cli {

namespace {

// The length of the valid UTF-8 sequence at text[i], with its code point; 0 when the byte there
// starts none (a stray continuation byte, a cut sequence, an overlong form, a surrogate, or a
// code point past U+10FFFF).
size_t Utf8At(const std::string& text, size_t i, uint32_t* code) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    size_t n;
    uint32_t min;
    // Lead bytes 0xC0 and 0xC1 fall to the else branch, since they could only begin overlong
    // two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
        *code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
        *code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
        *code = c & 0x07;
    } else {
        return 0;
    }
    // A lead byte too near the end to hold its whole sequence starts none; i is below size, so the
    // subtraction cannot wrap.
    if (text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        *code = *code << 6 | (byte(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0, below min 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate; both give 0.
    if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
    return n;
}

bool IsUtf8(const std::string& text) {
    uint32_t code;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8At(text, i, &code);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string Escape(const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    uint32_t code;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8At(text, i, &code);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            // Only one byte is skipped, so "\xC3(" becomes U+FFFD followed by "(": each bad byte
            // gets its own replacement.
            ++i;
            continue;
        }
        if (code == '"')
            out += "\\\"";
        else if (code == '\\')
            out += "\\\\";
        else if (code == '\n')
            out += "\\n";
        else if (code == '\t')
            out += "\\t";
        else if (code < 0x20)
            out += Escape("\\u%04x", code);
        else
            out.append(text, i, n);
        i += n;
    }
    return out + "\"";
}

std::string JsonMember(const std::string& key, const std::string& text) {
    std::string out = JsonString(key) + ": " + JsonString(text);
    if (IsUtf8(text)) return out;
    out += ", " + JsonString(key + "_bytes") + ": \"";
    // Every byte is written, valid or not, e.g. "a\xff" gives "61ff".
    for (unsigned char c : text) out += Escape("%02x", c);
    return out + "\"";
}

std::string TerminalText(const std::string& text, bool keepNewlines) {
    std::string out;
    uint32_t code;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8At(text, i, &code);
        if (n == 0)
            out += Escape("\\x%02x", static_cast<unsigned char>(text[i]));
        else if (code == '\n' && keepNewlines)
            out += '\n';
        else if (code < 0x20 || code == 0x7F)
            out += Escape("\\x%02x", code);
        else if (code >= 0x80 && code < 0xA0)
            out += Escape("\\u%04x", code);
        else
            out.append(text, i, n);
        // An invalid byte returns n of 0, so one byte is consumed to move on.
        i += n ? n : 1;
    }
    return out;
}

}  // namespace qv::cli
