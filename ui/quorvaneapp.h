// The application object: one running copy, the look of the widgets, and the main window run
// modally until it closes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv {

// Where the lock that marks a running copy lives. A copy running as root can write every drive of
// the machine, so there is one lock for the machine, kMachineLockPath, whatever the copy's
// environment says (pkexec clears XDG_RUNTIME_DIR; a terminal's sudo may keep the user's): only
// root can make or hold a file in /run. A copy without root writes only the image files its user
// may write; it takes its user's lock, in $XDG_RUNTIME_DIR (the runtime folder, when it exists) or
// else /run/lock/quorvane-<uid>.lock.
constexpr const char kMachineLockPath[] = "/run/quorvane.lock";
std::string SingleInstanceLockPath(uid_t euid, const char* runtimeDir);
// The path for this process: its effective user and its XDG_RUNTIME_DIR.
std::string SingleInstanceLockPath();

// Takes the lock that marks a running copy; the descriptor that holds it, -1 when another process
// holds it already, or -2 when no lock file could be opened there (the copy then runs unmarked).
// The lock goes with the process, however it ends.
int AcquireSingleInstanceLock(const std::string& path);

class CQuorvaneApp {
  public:
    // Runs the program on the given arguments; the process's exit status.
    int InitInstance(int argc, char** argv);

    int m_hSingleInstanceEvent = -1;
};

}  // namespace qv
