// quorvane: starts the window. Raw drives need root, so a user's start goes through pkexec,
// which asks for the administrator's password and clears the environment; the session's display
// travels to the root side (quorvane-root) as arguments instead. Started as root already, the
// launcher runs the window directly.
//   quorvane [WINDOW ARGS...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/session.h"

namespace {

const char kCannotRun[] = "quorvane: unable to run %s: %s\n";
const char kNeedPkexec[] =
    "quorvane: unable to run pkexec, which starts the window as root (package pkexec): %s\n";

// Where the window and the root side live, relative to this program's folder (set by the build
// from the install layout, so an install under any prefix finds them).
const char kProgramFolder[] = QV_LAUNCHER_TO_PROGRAMS;

int Exec(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (searchPath)
        ::execvp(program.c_str(), argv.data());
    else
        ::execv(program.c_str(), argv.data());
    return errno;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::launch;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string folder = OwnFolder();
    const std::string window = Beside(folder, kProgramFolder, "quorvane");

    // Help and version only print: no reason to ask for a password.
    const bool printsOnly =
        args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    if (::geteuid() == 0 || printsOnly) {
        std::vector<std::string> windowArgs{window};
        windowArgs.insert(windowArgs.end(), args.begin(), args.end());
        const int error = Exec(window, windowArgs, false);
        std::fprintf(stderr, kCannotRun, window.c_str(), std::strerror(error));
        return 1;
    }

    std::string cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd = here;
        std::free(here);
    }
    const SessionDisplay display =
        ReadSessionDisplay([](const char* name) { return std::getenv(name); }, cwd);
    // pkexec matches the program's path against the polkit action, so it gets the absolute one.
    std::vector<std::string> pkexecArgs{"pkexec", Beside(folder, kProgramFolder, "quorvane-root")};
    for (const std::string& a : RootSideArguments(display, args)) pkexecArgs.push_back(a);
    const int error = Exec("pkexec", pkexecArgs, true);
    std::fprintf(stderr, kNeedPkexec, std::strerror(error));
    return 1;
}
