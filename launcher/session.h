// The session's display, handed from the user's desktop to the window that runs as root.
//
// pkexec starts its program with a clean environment: DISPLAY and XAUTHORITY survive only for
// actions that allow a GUI, and WAYLAND_DISPLAY and XDG_RUNTIME_DIR never do, so a Qt window
// started through it finds no Wayland compositor. The launcher (bin/quorvane) therefore reads
// the display from the user's environment and passes it to the root side (quorvane-root) as
// arguments; the root side accepts a socket or an authority file only when it belongs to the
// user pkexec names in PKEXEC_UID, and gives the window a runtime folder of root's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::launch {

struct SessionDisplay {
    std::string waylandSocket;  // absolute path of the compositor's socket, or empty
    std::string x11Display;     // the X11 display name (":0", "localhost:10.0"), or empty
    std::string xauthority;     // the X authority file for that display, or empty
    std::string workingFolder;  // the folder the user started the program in (image paths are relative to it)
};

using GetEnv = std::function<const char*(const char*)>;

// User side: the display of the session the launcher runs in. A Wayland socket is named only
// when it exists as a socket; the X authority file only when there is an X display.
SessionDisplay ReadSessionDisplay(const GetEnv& getenv, const std::string& workingFolder);

// The root side's command line for a session and the window's own arguments.
std::vector<std::string> RootSideArguments(const SessionDisplay& display,
                                           const std::vector<std::string>& windowArgs);

struct RootArguments {
    SessionDisplay display;
    std::vector<std::string> windowArgs;
    std::string error;  // empty when the command line was understood
};
RootArguments ParseRootArguments(const std::vector<std::string>& args);

// Root side checks. Each returns why the value is refused, or an empty string when it may be used.
// PKEXEC_UID as a user id.
std::string ParseUid(const char* text, uid_t* uid);
// The Wayland socket: an absolute path to a socket owned by the user, in a folder owned by the
// user (or root) that nobody else can write to, with the user's compositor listening on it.
// On success *connection is a connection to that compositor, which the window takes over
// (WAYLAND_SOCKET), so the name cannot be pointed elsewhere between the check and the window's
// start.
std::string ConnectWaylandSocket(const std::string& path, uid_t user, int* connection);
// The X11 display name: [host]:display[.screen], nothing that could be read as an option or path.
std::string CheckX11Display(const std::string& display);
// Reads the X authority file into bytes: a regular file of the user's, opened with the user's
// file-system rights and without following a symbolic link, so the window never reads a file
// the user could not have read (and a home folder that root cannot read still works).
std::string ReadXAuthority(const std::string& path, uid_t user, std::string* bytes);
// A runtime folder for the root window: preferred (root's own session folder) when it exists
// as a folder of root's that only root can enter, otherwise fallback, made so when missing.
std::string PrepareRuntimeFolder(const std::string& preferred, const std::string& fallback,
                                 std::string* folder);

// The environment the window runs in: base without any display variables, then the checked
// display (with the descriptor of the compositor connection, or -1), the authority copy and the
// runtime folder.
std::vector<std::string> WindowEnvironment(const std::vector<std::string>& base,
                                           const SessionDisplay& display, int waylandConnection,
                                           const std::string& xauthorityCopy,
                                           const std::string& runtimeFolder);

// The folder of the running program and the file of another program relative to it.
std::string OwnFolder();
std::string Beside(const std::string& folder, const std::string& relative, const std::string& name);

}  // namespace qv::launch
