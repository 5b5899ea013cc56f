// Error codes of the device layer and the system's text for them.
#pragma once

#include <string>

namespace qv::dev {

// The last error of the calling thread, an errno value. Every layer call that fails sets it, so a
// caller can show the system's text for it after the fact, the way the format chains report.
int LastError();
void SetLastError(int code);

// The system's text for an error code ("No such file or directory"); never empty.
std::string SystemErrorText(int code);

}  // namespace qv::dev
