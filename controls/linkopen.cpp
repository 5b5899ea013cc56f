#include "controls/linkopen.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv {

namespace {

// Variables of this process that a browser needs to reach the user's display and speak the
// user's language; nothing else of root's environment goes along.
const char* const kPassedVariables[] = {"DISPLAY",  "XAUTHORITY", "WAYLAND_DISPLAY", "LANG",
                                        "LANGUAGE", "LC_ALL",     "LC_MESSAGES"};
constexpr const char* kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

bool ParseUid(const std::string& text, uid_t* out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // (uid_t)-1 means "no change" to the set*id calls: never a user.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    *out = static_cast<uid_t>(value);
    return true;
}

// A folder that exists, is owned by uid and nobody else may write: the user's runtime folder as
// the session made it.
bool IsUsersOwnFolder(const std::string& path, uid_t uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && !(st.st_mode & 022);
}

std::mutex g_environmentMutex;
LinkOpenEnvironment& EnvironmentSlot() {
    static LinkOpenEnvironment environment = CurrentLinkOpenEnvironment();
    return environment;
}

// Everything after fork must be async-signal-safe: the process has other threads whose locks
// the child inherits held. So the child only makes system calls on what the parent prepared.
[[noreturn]] void BecomeUserAndRun(const LinkUser& user, const char* launcher, char* const argv[],
                                   char* const envp[], int errorFd) {
    int error = 0;
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
        error = errno ? errno : EPERM;
    } else if (::setuid(0) == 0 || ::getuid() != user.uid || ::geteuid() != user.uid ||
               ::getegid() != user.gid) {
        // Root must be out of reach before anything of the user's runs.
        error = EPERM;
    }
    if (error == 0) {
        if (::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) error = errno;
    }
    if (error == 0) {
        // None of our descriptors (the display connection, drives we hold open) goes along;
        // errorFd closes itself when the launcher starts.
        const unsigned keep = static_cast<unsigned>(errorFd);
        const bool closed = (keep == 3 || ::syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
                            ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
        if (!closed)
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != errorFd) ::close(fd);
        ::execve(launcher, argv, envp);
        error = errno;
    }
    // errorFd is close-on-exec: the parent reads EOF when the launcher started, else the error.
    if (::write(errorFd, &error, sizeof error) < 0) {
    }
    ::_exit(127);
}

}  // namespace

LinkOpenPlan PlanLinkOpen(const LinkOpenEnvironment& environment, const LinkUserLookup& lookup) {
    LinkOpenPlan plan;
    if (environment.euid != 0) {
        plan.kind = LinkOpenKind::Here;
        return plan;
    }
    uid_t uid = 0;
    if (!ParseUid(environment.pkexecUid, &uid) || uid == 0) return plan;
    std::optional<LinkUser> user = lookup ? lookup(uid) : std::nullopt;
    if (!user || user->uid != uid || user->home.empty() || user->home.front() != '/') return plan;
    struct stat st {};
    if (environment.launcher.empty() || environment.launcher.front() != '/' ||
        ::stat(environment.launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(environment.launcher.c_str(), X_OK) != 0)
        return plan;
    plan.kind = LinkOpenKind::AsUser;
    plan.user = std::move(*user);
    return plan;
}

std::optional<LinkUser> LookupLinkUser(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    LinkUser user;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name ? pw.pw_name : "";
    user.home = pw.pw_dir ? pw.pw_dir : "";
    user.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    int count = 32;
    user.groups.resize(count);
    while (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0) {
        if (count <= static_cast<int>(user.groups.size())) return std::nullopt;
        user.groups.resize(count);
    }
    user.groups.resize(count);
    return user;
}

bool OpenLinkAsUser(const LinkUser& user, const std::string& launcher, const std::string& address) {
    // Everything the child needs, made before fork.
    std::vector<std::string> variables = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                          "SHELL=" + user.shell, kPath};
    for (const char* name : kPassedVariables)
        if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (IsUsersOwnFolder(runtime, user.uid)) {
        variables.push_back("XDG_RUNTIME_DIR=" + runtime);
        struct stat st {};
        const std::string bus = runtime + "/bus";
        if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == user.uid)
            variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string launcherArg = launcher, addressArg = address;
    char* argv[] = {launcherArg.data(), addressArg.data(), nullptr};

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        // The browser must not stay our child: a second fork hands it to init, and the first
        // child ends at once, so there is nothing to wait for later.
        ::close(pipeFds[0]);
        ::setsid();
        // _Fork, not fork: no fork handlers, whose locks may be held by threads the first fork
        // left behind.
        const pid_t grandchild = ::_Fork();
        if (grandchild == 0) BecomeUserAndRun(user, launcher.c_str(), argv, envp.data(), pipeFds[1]);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

LinkOpenEnvironment CurrentLinkOpenEnvironment() {
    LinkOpenEnvironment environment;
    environment.euid = ::geteuid();
    if (const char* uid = std::getenv("PKEXEC_UID")) environment.pkexecUid = uid;
    return environment;
}

LinkOpenEnvironment LinkOpenEnvironmentInUse() {
    std::lock_guard<std::mutex> lock(g_environmentMutex);
    return EnvironmentSlot();
}

void SetLinkOpenEnvironment(const LinkOpenEnvironment& environment) {
    std::lock_guard<std::mutex> lock(g_environmentMutex);
    EnvironmentSlot() = environment;
}

}  // namespace qv
