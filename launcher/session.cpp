/*
 * Both halves of passing the desktop's display to the root window. On the user side,
 * ReadSessionDisplay reads the socket, X display, authority file and working folder from the
 * environment, and RootSideArguments turns them into option and value pairs followed by "--". On
 * the root side, ParseRootArguments reverses that. ParseUid, ConnectWaylandSocket, CheckX11Display
 * and ReadXAuthority each return a refusal text from the table below, or an empty string to
 * accept. PrepareRuntimeFolder and WindowEnvironment then build the folder and environment for the
 * window; the functions share no state.
 */
#include "launcher/session.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

namespace qv::launch {

namespace {

// Refusals, as the root side prints them after the value they concern.
const char kNotAbsolute[] = "not an absolute path";
const char kDotComponent[] = "the path has a \".\" or \"..\" component";
const char kNotSocket[] = "not a socket";
const char kNotUsersSocket[] = "the socket does not belong to the user who started the program";
const char kFolderNotUsers[] = "the socket's folder belongs to someone else";
const char kFolderWritable[] = "other users can write to the socket's folder";
const char kNoCompositor[] = "no compositor answers on the socket";
const char kCompositorNotUsers[] = "the compositor on the socket runs as another user";
const char kPathTooLong[] = "the path is too long for a socket address";
const char kBadDisplay[] = "not an X11 display name such as :0 or localhost:10.0";
const char kNotRegular[] = "not a regular file";
const char kNotUsersFile[] = "the file does not belong to the user who started the program";
const char kTooLarge[] = "the file is too large for an X authority file";
const char kBadUid[] = "not a user id";
const char kRuntimeNotPrivate[] = "is not a folder that only root can use";

// An X authority file holds a few entries of a few dozen bytes each.
constexpr off_t kMaxXAuthorityBytes = 1 << 20;

// Reads errno when called, so it must come straight after the failing call; Errno("lstat") after a
// missing file gives "lstat: No such file or directory".
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Walks the path's elements, so "/run/user/1000/../0/wayland-0" is caught by its ".." while a name
// such as "..x" is not.
bool HasDotComponent(const std::string& path) {
    for (const auto& part : std::filesystem::path(path))
        if (part == "." || part == "..") return true;
    return false;
}

// A bare name such as "wayland-0" has an empty parent and is treated as being in "/";
// "/run/user/1000/wayland-0" gives "/run/user/1000".
std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "/" : folder;
}

// lstat refuses a symbolic link even when it points at a good folder; mode 0700 passes, while 0711
// or 0750 fail on the 077 mask.
bool IsPrivateFolderOf(const std::string& folder, uid_t owner) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & 077) == 0;
}

// WindowEnvironment drops inherited entries with these names, so only the checked values added
// afterwards reach the window.
const char* const kDisplayVariables[] = {
    "DISPLAY",         "XAUTHORITY",       "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "QT_WAYLAND_DISABLE_WINDOWDECORATION"};

}  // namespace

// Only checks that the names exist with the right file type; ownership is judged later by the root
// side.
SessionDisplay ReadSessionDisplay(const GetEnv& getenv, const std::string& workingFolder) {
    SessionDisplay display;
    display.workingFolder = workingFolder;
    auto value = [&](const char* name) {
        const char* v = getenv(name);
        return std::string(v ? v : "");
    };
    // WAYLAND_DISPLAY names a socket in XDG_RUNTIME_DIR unless it is an absolute path itself.
    std::string wayland = value("WAYLAND_DISPLAY");
    // A relative name such as "wayland-0" with XDG_RUNTIME_DIR "/run/user/1000" becomes
    // "/run/user/1000/wayland-0"; without a runtime folder it becomes empty, so no socket is
    // passed.
    if (!wayland.empty() && wayland[0] != '/') {
        const std::string runtime = value("XDG_RUNTIME_DIR");
        wayland = runtime.empty() ? std::string() : runtime + "/" + wayland;
    }
    struct stat st {};
    // stat follows symbolic links here; the root side checks the name again with lstat.
    if (!wayland.empty() && ::stat(wayland.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        display.waylandSocket = wayland;

    display.x11Display = value("DISPLAY");
    if (!display.x11Display.empty()) {
        std::string xauthority = value("XAUTHORITY");
        // The HOME fallback is tried only when XAUTHORITY is unset or empty, and only when there
        // is an X display at all.
        if (xauthority.empty() && !value("HOME").empty()) xauthority = value("HOME") + "/.Xauthority";
        if (!xauthority.empty() && ::stat(xauthority.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            display.xauthority = xauthority;
    }
    return display;
}

// Empty fields are left out rather than passed as empty values, which ParseRootArguments would
// refuse; the "--" is always added, so window arguments that begin with "--" are never read as
// options.
std::vector<std::string> RootSideArguments(const SessionDisplay& display,
                                           const std::vector<std::string>& windowArgs) {
    std::vector<std::string> args;
    auto add = [&](const char* option, const std::string& value) {
        if (value.empty()) return;
        args.push_back(option);
        args.push_back(value);
    };
    add("--wayland", display.waylandSocket);
    add("--x11", display.x11Display);
    add("--xauthority", display.xauthority);
    add("--cwd", display.workingFolder);
    args.push_back("--");
    args.insert(args.end(), windowArgs.begin(), windowArgs.end());
    return args;
}

// The first unknown option or missing value ends parsing with an error; a repeated option keeps
// its last value, and with no "--" the window gets no arguments.
RootArguments ParseRootArguments(const std::vector<std::string>& args) {
    RootArguments parsed;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        const std::string& option = args[i];
        std::string* target = option == "--wayland"      ? &parsed.display.waylandSocket
                              : option == "--x11"        ? &parsed.display.x11Display
                              : option == "--xauthority" ? &parsed.display.xauthority
                              : option == "--cwd"        ? &parsed.display.workingFolder
                                                         : nullptr;
        if (!target) {
            parsed.error = "unknown option " + option;
            return parsed;
        }
        // An empty value is refused because an empty field means "absent" throughout
        // SessionDisplay.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            parsed.error = option + " needs a value";
            return parsed;
        }
        *target = args[++i];
    }
    // The + 1 skips the "--" itself.
    if (i < args.size()) parsed.windowArgs.assign(args.begin() + long(i) + 1, args.end());
    return parsed;
}

// At most ten digits, so the 64-bit sum stays below 10^10 and cannot overflow; leading zeros are
// accepted, "007" giving 7.
std::string ParseUid(const char* text, uid_t* uid) {
    if (!text || !*text || std::strlen(text) > 10) return kBadUid;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return kBadUid;
        v = v * 10 + uint64_t(*p - '0');
    }
    // (uid_t)-1 means "no user" to the system calls that take one.
    if (v >= uint64_t(uid_t(-1))) return kBadUid;
    *uid = uid_t(v);
    return {};
}

// The connection is set to -1 first, so every refusal leaves the caller with no descriptor.
std::string ConnectWaylandSocket(const std::string& path, uid_t user, int* connection) {
    *connection = -1;
    if (path.empty() || path[0] != '/') return kNotAbsolute;
    if (HasDotComponent(path)) return kDotComponent;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Errno("lstat");
    if (!S_ISSOCK(st.st_mode)) return kNotSocket;
    if (st.st_uid != user) return kNotUsersSocket;
    // Only the user (or root) may be able to put another socket under this name before the
    // window connects to it.
    struct stat folder {};
    if (::lstat(FolderOf(path).c_str(), &folder) != 0) return Errno("lstat");
    // The folder must belong to the user or root, and the 022 mask refuses any group or other
    // write bit: 0755 passes, 0775 does not.
    if (!S_ISDIR(folder.st_mode) || (folder.st_uid != user && folder.st_uid != 0)) return kFolderNotUsers;
    if (folder.st_mode & 022) return kFolderWritable;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the path and its terminating NUL, so a path exactly as long as
    // sun_path is refused.
    if (path.size() >= sizeof address.sun_path) return kPathTooLong;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the descriptor from leaking into other programs; the caller clears the
    // flag in the child that runs the window.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errno("socket");
    std::string why;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        why = kNoCompositor;
    else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        why = Errno("SO_PEERCRED");
    else if (peer.uid != user)
        why = kCompositorNotUsers;
    // The caller owns the descriptor only on success; on every refusal it is closed here.
    if (why.empty())
        *connection = fd;
    else
        ::close(fd);
    return why;
}

// Matches the whole string: ":0", ":1.0" and "localhost:10.0" pass, while "-display", "/tmp/x" and
// ":123456" fail because of the first character or the digit limit.
std::string CheckX11Display(const std::string& display) {
    static const std::regex kDisplay(
        "[A-Za-z0-9_][A-Za-z0-9._-]*:[0-9]{1,5}(\\.[0-9]{1,3})?|:[0-9]{1,5}(\\.[0-9]{1,3})?");
    return std::regex_match(display, kDisplay) ? std::string() : kBadDisplay;
}

std::string ReadXAuthority(const std::string& path, uid_t user, std::string* bytes) {
    if (path.empty() || path[0] != '/') return kNotAbsolute;
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start.
    const uid_t previous = ::geteuid() == 0 ? uid_t(::setfsuid(user)) : ::geteuid();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // errno is saved before setfsuid can change it, so Errno("open") reports the open's own
    // failure.
    const int openError = errno;
    if (::geteuid() == 0) ::setfsuid(previous);
    errno = openError;
    if (fd < 0) return Errno("open");
    std::string why;
    struct stat st {};
    // fstat on the open descriptor judges the file actually opened, not whatever the name points
    // to later.
    if (::fstat(fd, &st) != 0) {
        why = Errno("fstat");
    } else if (!S_ISREG(st.st_mode)) {
        why = kNotRegular;
    } else if (st.st_uid != user) {
        why = kNotUsersFile;
    } else if (st.st_size > kMaxXAuthorityBytes) {
        why = kTooLarge;
    } else {
        bytes->clear();
        char block[4096];
        for (;;) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 is end of file and ends the loop without an error; a negative read other
            // than EINTR records the error first.
            if (n < 0) why = Errno("read");
            if (n <= 0) break;
            bytes->append(block, size_t(n));
            if (bytes->size() > size_t(kMaxXAuthorityBytes)) {
                why = kTooLarge;
                break;
            }
        }
    }
    ::close(fd);
    return why;
}

std::string PrepareRuntimeFolder(const std::string& preferred, const std::string& fallback,
                                 std::string* folder) {
    const uid_t self = ::geteuid();
    // An empty preferred name skips straight to the fallback.
    if (!preferred.empty() && IsPrivateFolderOf(preferred, self)) {
        *folder = preferred;
        return {};
    }
    // EEXIST is accepted, but the folder found there must still pass IsPrivateFolderOf, so a
    // fallback made by someone else or left open is refused.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + fallback);
    if (!IsPrivateFolderOf(fallback, self)) return fallback + " " + kRuntimeNotPrivate;
    *folder = fallback;
    return {};
}

std::vector<std::string> WindowEnvironment(const std::vector<std::string>& base,
                                           const SessionDisplay& display, int waylandConnection,
                                           const std::string& xauthorityCopy,
                                           const std::string& runtimeFolder) {
    std::vector<std::string> env;
    for (const std::string& entry : base) {
        // An entry without '=' has find return npos, so the whole entry is its name; "DISPLAY=:0"
        // is dropped, "DISPLAYX=1" is kept.
        const std::string name = entry.substr(0, entry.find('='));
        bool isDisplayVariable = false;
        for (const char* v : kDisplayVariables) isDisplayVariable = isDisplayVariable || name == v;
        if (!isDisplayVariable) env.push_back(entry);
    }
    // Always set, even with no display, so the window never inherits the user's runtime folder.
    env.push_back("XDG_RUNTIME_DIR=" + runtimeFolder);
    const bool wayland = !display.waylandSocket.empty(), x11 = !display.x11Display.empty();
    if (wayland) {
        // libwayland takes the checked connection first; an absolute WAYLAND_DISPLAY (a path,
        // not a name in XDG_RUNTIME_DIR, which is root's folder here) serves anything that
        // connects a second time.
        if (waylandConnection >= 0) env.push_back("WAYLAND_SOCKET=" + std::to_string(waylandConnection));
        env.push_back("WAYLAND_DISPLAY=" + display.waylandSocket);
        env.push_back("XDG_SESSION_TYPE=wayland");
    }
    if (x11) {
        env.push_back("DISPLAY=" + display.x11Display);
        if (!xauthorityCopy.empty()) env.push_back("XAUTHORITY=" + xauthorityCopy);
    }
    // The session's own compositor first; its X server (XWayland) when Qt's Wayland platform
    // plugin is not installed.
    if (wayland || x11)
        env.push_back(std::string("QT_QPA_PLATFORM=") + (wayland && x11 ? "wayland;xcb"
                                                         : wayland      ? "wayland"
                                                                        : "xcb"));
    return env;
}

// If /proc/self/exe cannot be read, "." is used, so Beside resolves against the current working
// folder.
std::string OwnFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

// Purely lexical, without touching the disk: ("/usr/bin", "../lib/quorvane", "quorvane") gives
// "/usr/lib/quorvane/quorvane".
std::string Beside(const std::string& folder, const std::string& relative, const std::string& name) {
    return (std::filesystem::path(folder) / relative / name).lexically_normal().string();
}

}  // namespace qv::launch
