// The catalogue reader over any bytes, as a hostile or damaged .mo file would hold them. It must
// end without reading outside the input, and a catalogue it accepts must only ever serve texts that
// are clean UTF-8 and carry their msgid's placeholders, for every msgid the file itself names.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/text/mo.h"

namespace {
void Require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto c = qv::text::MoCatalogue::Parse(bytes, &why);
    if (!c) {
        Require(!why.empty());
        return 0;
    }
    // Every NUL-terminated piece of the input is a msgid the file may hold.
    for (size_t at = 0; at < size;) {
        const size_t end = bytes.find('\0', at);
        const std::string msgid = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (const char* t = c->Find(msgid)) {
            Require(qv::text::IsCleanUtf8(t));
            Require(qv::text::SamePlaceholders(msgid, t));
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return 0;
}
