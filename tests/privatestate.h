// What the program saves about drives (the journal of changes, a capacity check's blocks) kept in
// a temporary folder of the test program's own, never in the machine's /var/lib/quorvane; the
// commands a test runs inherit it. A test that looks at the folder sets QUORVANE_STATE_DIR itself.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvtest {

inline std::string& PrivateStateRoot() {
    static std::string root;
    return root;
}
inline pid_t& PrivateStateOwner() {
    static pid_t owner = 0;
    return owner;
}

inline void RemovePrivateState() {
    // Only the process that made it: a forked child that exits must not take it from its parent.
    if (PrivateStateRoot().empty() || getpid() != PrivateStateOwner()) return;
    nftw(
        PrivateStateRoot().c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

inline void UsePrivateStateFolder() {
    const char* set = std::getenv("QUORVANE_STATE_DIR");
    if ((set && *set) || !PrivateStateRoot().empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-test-state-XXXXXX";
    if (!mkdtemp(root.data())) return;
    PrivateStateRoot() = root;
    PrivateStateOwner() = getpid();
    setenv("QUORVANE_STATE_DIR", (root + "/state").c_str(), 1);
    std::atexit(RemovePrivateState);
}

}  // namespace qvtest
