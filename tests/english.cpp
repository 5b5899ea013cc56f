// Linked into the test programs of the engine and the command line: they and every command they
// run speak English, whatever the machine's environment says, so that a failure chain reads the
// same everywhere. The test that runs the command line in both languages sets its own.
//
// They also keep what the program saves about drives (the journal of changes, a capacity check's
// blocks) in a folder of their own, never in the machine's /var/lib/quorvane: a test that wants
// to look at it sets QUORVANE_STATE_DIR itself.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[maybe_unused]] const bool kEnglish = [] {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
    setenv("LANGUAGE", "en", 1);
    return true;
}();

std::string g_stateDir;
pid_t g_stateOwner = 0;

void RemoveStateDir() {
    // Only the process that made it: a forked child that exits must not take it from its parent.
    if (g_stateDir.empty() || getpid() != g_stateOwner) return;
    nftw(
        g_stateDir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

[[maybe_unused]] const bool kPrivateState = [] {
    const char* set = std::getenv("QUORVANE_STATE_DIR");
    if (set && *set) return true;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-test-state-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    g_stateDir = pattern + "/state";
    g_stateOwner = getpid();
    setenv("QUORVANE_STATE_DIR", g_stateDir.c_str(), 1);
    g_stateDir = pattern;
    std::atexit(RemoveStateDir);
    return true;
}();

}  // namespace
