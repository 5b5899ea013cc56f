// quorvane-root: the root side of the launcher. pkexec runs it as root with the session's display
// as arguments (see session.h); it checks them against the user in PKEXEC_UID, then runs the
// window beside it with that display and waits for it, so that the copy of the X authority
// it made can be removed afterwards.
//   quorvane-root [--wayland SOCKET] [--x11 DISPLAY] [--xauthority FILE] [--cwd FOLDER] -- [WINDOW ARGS...]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/session.h"

extern char** environ;

namespace {

const char kUsage[] =
    "usage: quorvane-root [--wayland SOCKET] [--x11 DISPLAY] [--xauthority FILE] [--cwd FOLDER] -- "
    "[ARGS...]\n"
    "quorvane starts this program through pkexec; it is not meant to be run by hand.\n";
const char kNotRoot[] = "quorvane-root: runs as root, started by quorvane through pkexec\n";
const char kNoPkexecUid[] = "quorvane-root: PKEXEC_UID: %s (quorvane starts this program through pkexec)\n";
const char kRefused[] = "quorvane-root: refused %s %s: %s\n";
const char kNoRuntime[] = "quorvane-root: no runtime folder for the window: %s\n";
const char kCannotRun[] = "quorvane-root: unable to run %s: %s\n";

// Where the window's runtime folder lives: root's own session folder when logind made one,
// otherwise a folder of ours under /run.
const char kRootRuntime[] = "/run/user/0";
const char kOwnRuntime[] = "/run/quorvane";

pid_t g_window = -1;

// A terminal's Ctrl-C reaches the window itself; a TERM or HUP sent to this process (a closing
// session) is passed on, so the window ends the way it would without this process in between.
void PassOn(int signal) {
    if (g_window > 0) ::kill(g_window, signal);
}

bool WriteCopy(const std::string& folder, const std::string& bytes, std::string* path) {
    std::string name = folder + "/xauthority-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    if (done != bytes.size()) {
        ::unlink(name.c_str());
        return false;
    }
    *path = name;
    return true;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::launch;
    if (::geteuid() != 0 || ::getuid() != 0) {
        std::fputs(kNotRoot, stderr);
        return 1;
    }
    uid_t user = 0;
    if (const std::string why = ParseUid(std::getenv("PKEXEC_UID"), &user); !why.empty()) {
        std::fprintf(stderr, kNoPkexecUid, why.c_str());
        return 1;
    }
    RootArguments parsed = ParseRootArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "quorvane-root: %s\n%s", parsed.error.c_str(), kUsage);
        return 2;
    }
    const SessionDisplay& display = parsed.display;
    auto refuse = [](const char* what, const std::string& value, const std::string& why) {
        std::fprintf(stderr, kRefused, what, value.c_str(), why.c_str());
        return 1;
    };
    int wayland = -1;
    if (!display.waylandSocket.empty())
        if (const std::string why = ConnectWaylandSocket(display.waylandSocket, user, &wayland); !why.empty())
            return refuse("the Wayland socket", display.waylandSocket, why);
    std::string xauthority;
    if (!display.x11Display.empty()) {
        if (const std::string why = CheckX11Display(display.x11Display); !why.empty())
            return refuse("the X11 display", display.x11Display, why);
        if (!display.xauthority.empty())
            if (const std::string why = ReadXAuthority(display.xauthority, user, &xauthority); !why.empty())
                return refuse("the X authority file", display.xauthority, why);
    }

    std::string runtime;
    if (const std::string why = PrepareRuntimeFolder(kRootRuntime, kOwnRuntime, &runtime); !why.empty()) {
        std::fprintf(stderr, kNoRuntime, why.c_str());
        return 1;
    }
    // The window reads root's own copy of the authority, which the user cannot swap for
    // anything else while it runs.
    std::string xauthorityCopy;
    if (!display.x11Display.empty() && !display.xauthority.empty() &&
        !WriteCopy(runtime, xauthority, &xauthorityCopy)) {
        std::fprintf(stderr, kNoRuntime, std::strerror(errno));
        return 1;
    }

    std::vector<std::string> base;
    for (char** e = environ; *e; ++e) base.push_back(*e);
    std::vector<std::string> env = WindowEnvironment(base, display, wayland, xauthorityCopy, runtime);
    std::vector<std::string> args{Beside(OwnFolder(), ".", "quorvane")};
    args.insert(args.end(), parsed.windowArgs.begin(), parsed.windowArgs.end());

    struct sigaction passOn {};
    passOn.sa_handler = PassOn;
    ::sigemptyset(&passOn.sa_mask);
    struct sigaction ignore = passOn;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &passOn, nullptr);
    ::sigaction(SIGHUP, &passOn, nullptr);
    ::sigaction(SIGINT, &ignore, nullptr);

    g_window = ::fork();
    if (g_window == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        // Image paths on the command line are relative to where the user started the program;
        // pkexec itself starts in root's home folder.
        // Failing that, it starts in "/", which is always there to change to.
        if (display.workingFolder.empty() || ::chdir(display.workingFolder.c_str()) != 0) {
            [[maybe_unused]] const int atRoot = ::chdir("/");
        }
        // The checked compositor connection is the window's to keep.
        if (wayland >= 0) ::fcntl(wayland, F_SETFD, 0);
        std::vector<char*> argp = Pointers(args), envp = Pointers(env);
        ::execve(argp[0], argp.data(), envp.data());
        std::fprintf(stderr, kCannotRun, args[0].c_str(), std::strerror(errno));
        ::_exit(127);
    }
    if (wayland >= 0) ::close(wayland);
    int status = 0;
    int rc = 1;
    if (g_window < 0) {
        std::fprintf(stderr, kCannotRun, args[0].c_str(), std::strerror(errno));
    } else {
        while (::waitpid(g_window, &status, 0) < 0 && errno == EINTR) {
        }
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (!xauthorityCopy.empty()) ::unlink(xauthorityCopy.c_str());
    return rc;
}
