#include "engine/device/error.h"

#include <cstring>

namespace qv::dev {

namespace {
thread_local int t_lastError = 0;
}

int LastError() {
    return t_lastError;
}
void SetLastError(int code) {
    t_lastError = code;
}

std::string SystemErrorText(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
}

}  // namespace qv::dev
