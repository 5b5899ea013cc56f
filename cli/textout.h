// Names on their way out of the command line. A file name, a loop device's backing file or a
// volume label may hold any byte: bytes that are no UTF-8 would make the JSON output invalid for
// every parser, and control characters would drive the terminal they are printed on.
#pragma once

#include <string>

namespace qv::cli {

// A JSON string literal, quotes included. Quotes, backslashes and control characters are escaped
// as JSON asks; each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& text);

// One JSON member, `"key": "text"`. When text is not valid UTF-8, a second member follows,
// `"key_bytes": "<hex>"`, with every byte of the text as two lowercase hex digits, so that a
// script recovers the name exactly (a file name it then opens, say).
std::string JsonMember(const std::string& key, const std::string& text);

// Text that is safe to print: control characters (C0, DEL and C1) and bytes that are not part
// of valid UTF-8 are shown as escapes, \x1b for a byte and \u009b for a C1 character, never sent
// raw. Line feeds stay when keepNewlines (a message of several lines), else are shown as \x0a.
std::string TerminalText(const std::string& text, bool keepNewlines = false);

}  // namespace qv::cli
