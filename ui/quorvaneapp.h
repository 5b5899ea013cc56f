// The application object: one running copy, the look of the widgets, and the main window run
// modally until it closes.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Where the lock that marks a running copy lives: $XDG_RUNTIME_DIR/quorvane.lock, or
// /run/lock/quorvane.lock when there is no runtime folder (as under pkexec).
std::string SingleInstanceLockPath();

// Takes the lock that marks a running copy; the descriptor that holds it, or -1 when another
// process holds it already. The lock goes with the process, however it ends.
int AcquireSingleInstanceLock(const std::string& path);

class CQuorvaneApp {
  public:
    // Runs the program on the given arguments; the process's exit status.
    int InitInstance(int argc, char** argv);

    int m_hSingleInstanceEvent = -1;
};

}  // namespace qv
