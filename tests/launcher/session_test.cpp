// The launcher's checks on what the user's session hands to the root side: each refusal with a
// fixture that shows the fault (another user's socket or file, a symbolic link, a writable
// folder, a FIFO), the runtime folder, the window's environment and the round trip of the
// command line. The whole chain through pkexec runs in display_test.sh.
#include "launcher/session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using namespace qv::launch;

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/qvlaunch-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// A listening Unix socket, as a compositor's: connect() succeeds from the backlog without an accept.
class Listener {
  public:
    explicit Listener(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~Listener() { Close(); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const uid_t kMe = ::geteuid();
const uid_t kOther = kMe + 1;
const uid_t kNobody = 65534;

TEST(RootArguments, RoundTripKeepsTheWindowsArgumentsAsTheyAre) {
    SessionDisplay display{"/run/user/1000/wayland-0", ":0", "/home/u/.Xauthority", "/home/u/my images"};
    const std::vector<std::string> windowArgs{"--screenshot", "a b.png", "--", "--wayland", "-"};
    const RootArguments parsed = ParseRootArguments(RootSideArguments(display, windowArgs));
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.display.waylandSocket, display.waylandSocket);
    EXPECT_EQ(parsed.display.x11Display, display.x11Display);
    EXPECT_EQ(parsed.display.xauthority, display.xauthority);
    EXPECT_EQ(parsed.display.workingFolder, display.workingFolder);
    EXPECT_EQ(parsed.windowArgs, windowArgs);

    // Only what the session has is passed on.
    EXPECT_EQ(RootSideArguments(SessionDisplay{"", ":1", "", ""}, {}),
              (std::vector<std::string>{"--x11", ":1", "--"}));
}

TEST(RootArguments, MalformedCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--display", ":0", "--"},  // an option the root side does not know
        {"--x11"},                  // a value missing at the end
        {"--x11", "", "--"},        // an empty value
        {"/usr/bin/xterm"},         // a program: the root side runs nothing but the window
    };
    for (const auto& args : cases) EXPECT_NE(ParseRootArguments(args).error, "") << args[0];
}

TEST(RootChecks, PkexecUid) {
    const std::map<std::string, bool> cases = {
        {"1000", true},         {"0", true},      {"", false},
        {"-1", false},          {"12a", false},   {"4294967295", false},
        {"99999999999", false}, {" 1000", false},
    };
    for (const auto& [text, ok] : cases) {
        uid_t uid = 7;
        EXPECT_EQ(ParseUid(text.c_str(), &uid).empty(), ok) << text;
        if (ok) {
            EXPECT_EQ(uid, uid_t(std::stoul(text)));
        }
    }
    uid_t uid = 0;
    EXPECT_NE(ParseUid(nullptr, &uid), "");
}

TEST(RootChecks, X11DisplayNames) {
    const std::map<std::string, bool> cases = {
        {":0", true},
        {":0.1", true},
        {"localhost:10.0", true},
        {"host-1.example:3", true},
        {"", false},
        {":", false},
        {"0", false},
        {"-display:0", false},
        {"/tmp/x:0", false},
        {":0;id", false},
        {"a b:0", false},
        {":0\n", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(CheckX11Display(name).empty(), ok) << name;
}

struct SocketCase {
    const char* name;
    std::function<std::string(const TempDir&, Listener&)> arrange;  // returns the path to check
    uid_t user;
    const char* refusal;  // part of the reason, or "" when the socket is accepted
};

TEST(RootChecks, WaylandSocket) {
    const std::vector<SocketCase> cases = {
        {"the user's socket in the user's private folder", [](auto& d, auto&) { return d.File("wl"); }, kMe,
         ""},
        {"another user's socket", [](auto& d, auto&) { return d.File("wl"); }, kOther, "does not belong"},
        {"a folder others can write to",
         [](auto& d, auto&) {
             ::chmod(d.Path().c_str(), 0777);
             return d.File("wl");
         },
         kMe, "other users can write"},
        {"a link to the socket",
         [](auto& d, auto&) {
             EXPECT_EQ(::symlink(d.File("wl").c_str(), d.File("link").c_str()), 0);
             return d.File("link");
         },
         kMe, "not a socket"},
        {"a regular file",
         [](auto& d, auto&) {
             WriteFile(d.File("plain"), "x");
             return d.File("plain");
         },
         kMe, "not a socket"},
        {"a socket nobody listens on any more",
         [](auto& d, auto& listener) {
             listener.Close();
             return d.File("wl");
         },
         kMe, "no compositor"},
        {"a relative path", [](auto&, auto&) { return std::string("wayland-0"); }, kMe, "absolute"},
        {"a path through ..", [](auto& d, auto&) { return d.Path() + "/../" + d.File("wl").substr(5); }, kMe,
         "\"..\""},
        {"a missing socket", [](auto& d, auto&) { return d.File("gone"); }, kMe, "lstat"},
    };
    for (const SocketCase& c : cases) {
        TempDir dir;
        ::chmod(dir.Path().c_str(), 0700);
        Listener listener(dir.File("wl"));
        const std::string path = c.arrange(dir, listener);
        int connection = -2;
        const std::string why = ConnectWaylandSocket(path, c.user, &connection);
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.name << ": " << why;
            EXPECT_EQ(connection, -1) << c.name;
        } else {
            EXPECT_EQ(why, "") << c.name;
            // The window gets the very connection that was checked.
            ucred peer{};
            socklen_t length = sizeof peer;
            ASSERT_GE(connection, 0) << c.name;
            EXPECT_EQ(::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
            EXPECT_EQ(peer.pid, ::getpid());
            ::close(connection);
        }
    }
}

// Ownership that only root can arrange: a socket file handed to the user while someone else's
// compositor listens on it, and a folder of a third user.
TEST(RootChecks, WaylandSocketOwnershipNeedsTheUsersCompositorAndFolder) {
    if (kMe != 0) GTEST_SKIP() << "needs root to hand files to another user";
    {
        TempDir dir;
        Listener listener(dir.File("wl"));
        ASSERT_EQ(::chown(dir.File("wl").c_str(), kNobody, kNobody), 0);
        int connection = -2;
        EXPECT_NE(ConnectWaylandSocket(dir.File("wl"), kNobody, &connection).find("runs as another user"),
                  std::string::npos);
    }
    {
        TempDir dir;
        Listener listener(dir.File("wl"));
        ASSERT_EQ(::chown(dir.File("wl").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(dir.Path().c_str(), kNobody - 1, kNobody - 1), 0);
        int connection = -2;
        EXPECT_NE(ConnectWaylandSocket(dir.File("wl"), kNobody, &connection).find("belongs to someone else"),
                  std::string::npos);
    }
}

TEST(RootChecks, XAuthorityFile) {
    TempDir dir;
    // Open to all, so that the owner check is what refuses another user's file.
    ::chmod(dir.Path().c_str(), 0755);
    const std::string cookie(
        "\x01\x00\x00\x04host\x00\x01"
        "0\x00\x12MIT-MAGIC-COOKIE-1\x00\x10"
        "0123456789abcdef",
        46);
    WriteFile(dir.File("auth"), cookie);
    std::string bytes;
    EXPECT_EQ(ReadXAuthority(dir.File("auth"), kMe, &bytes), "");
    EXPECT_EQ(bytes, cookie);

    ASSERT_EQ(::symlink(dir.File("auth").c_str(), dir.File("link").c_str()), 0);
    ::mkfifo(dir.File("fifo").c_str(), 0600);
    WriteFile(dir.File("big"), "");
    std::filesystem::resize_file(dir.File("big"), 2 << 20);
    const std::vector<std::tuple<std::string, uid_t, const char*>> refused = {
        {dir.File("link"), kMe, "open"},  // a link could name any file of root's
        {dir.File("auth"), kOther, "does not belong"},
        {dir.File("fifo"), kMe, "not a regular file"},  // and the start does not hang on it
        {dir.File("big"), kMe, "too large"},
        {"auth", kMe, "absolute"},
    };
    for (const auto& [path, user, refusal] : refused) {
        const std::string why = ReadXAuthority(path, user, &bytes);
        EXPECT_NE(why.find(refusal), std::string::npos) << path << ": " << why;
    }
}

// The file is read with the user's rights: what the user cannot read stays unread, and what
// only the user can read (a home folder root cannot enter, as over NFS) is read.
TEST(RootChecks, XAuthorityFileIsReadWithTheUsersRights) {
    if (kMe != 0) GTEST_SKIP() << "needs root to read as another user";
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::vector<std::tuple<mode_t, mode_t, bool>> cases = {
        // file mode, folder mode, readable by the user
        {0600, 0755, true},
        {0000, 0755, false},  // root could read it, the user cannot
    };
    for (const auto& [fileMode, folderMode, readable] : cases) {
        const std::string folder = dir.File("home");
        std::filesystem::remove_all(folder);
        ::mkdir(folder.c_str(), folderMode);
        ::chmod(folder.c_str(), folderMode);
        WriteFile(folder + "/.Xauthority", "cookie");
        EXPECT_EQ(::chown((folder + "/.Xauthority").c_str(), kNobody, kNobody), 0);
        ::chmod((folder + "/.Xauthority").c_str(), fileMode);
        std::string bytes;
        EXPECT_EQ(ReadXAuthority(folder + "/.Xauthority", kNobody, &bytes).empty(), readable)
            << std::oct << fileMode;
    }
    // A folder the user cannot enter hides the file from the user, and so from the window.
    const std::string folder = dir.File("closed");
    ::mkdir(folder.c_str(), 0700);
    WriteFile(folder + "/.Xauthority", "cookie");
    ASSERT_EQ(::chown((folder + "/.Xauthority").c_str(), kNobody, kNobody), 0);
    std::string bytes;
    EXPECT_NE(ReadXAuthority(folder + "/.Xauthority", kNobody, &bytes), "");
    // Root's own file-system rights are back afterwards: it can still write in that folder.
    WriteFile(folder + "/after", "x");
    EXPECT_TRUE(std::filesystem::exists(folder + "/after"));
}

TEST(RuntimeFolder, PrivateFolderOrOwnFallback) {
    TempDir dir;
    std::string folder;
    // Root's session folder when it is private.
    ::mkdir(dir.File("preferred").c_str(), 0700);
    EXPECT_EQ(PrepareRuntimeFolder(dir.File("preferred"), dir.File("own"), &folder), "");
    EXPECT_EQ(folder, dir.File("preferred"));

    // A folder others can read is passed over; the fallback is made private.
    ::chmod(dir.File("preferred").c_str(), 0755);
    EXPECT_EQ(PrepareRuntimeFolder(dir.File("preferred"), dir.File("own"), &folder), "");
    EXPECT_EQ(folder, dir.File("own"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("own").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(PrepareRuntimeFolder("", dir.File("own"), &folder), "")
        << "an existing private fallback is reused";

    // A fallback that is a link, or open to others, is refused rather than used or repaired.
    ::mkdir(dir.File("target").c_str(), 0700);
    ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("linked").c_str()), 0);
    EXPECT_NE(PrepareRuntimeFolder("", dir.File("linked"), &folder), "");
    ::mkdir(dir.File("open").c_str(), 0755);
    ::chmod(dir.File("open").c_str(), 0755);
    EXPECT_NE(PrepareRuntimeFolder("", dir.File("open"), &folder), "");
}

std::map<std::string, std::string> AsMap(const std::vector<std::string>& env) {
    std::map<std::string, std::string> map;
    for (const std::string& e : env) {
        const auto eq = e.find('=');
        EXPECT_TRUE(map.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "twice: " << e;
    }
    return map;
}

TEST(WindowEnvironment, OnlyTheCheckedDisplayReachesTheWindow) {
    const std::vector<std::string> base = {"LANG=ja_JP.UTF-8",
                                           "PATH=/usr/bin",
                                           "DISPLAY=:9",
                                           "WAYLAND_DISPLAY=w9",
                                           "XAUTHORITY=/tmp/other",
                                           "QT_QPA_PLATFORM=offscreen",
                                           "XDG_RUNTIME_DIR=/run/user/1000",
                                           "WAYLAND_SOCKET=5"};
    struct Case {
        SessionDisplay display;
        int connection;
        std::map<std::string, std::string> expect;  // "" for a variable that must be absent
    };
    const std::vector<Case> cases = {
        {{"/run/user/1000/wayland-0", ":0", "/home/u/.Xauthority", ""},
         7,
         {{"WAYLAND_SOCKET", "7"},
          {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"},
          {"DISPLAY", ":0"},
          {"XAUTHORITY", "/run/quorvane/xauthority-1"},
          {"QT_QPA_PLATFORM", "wayland;xcb"}}},
        {{"/run/user/1000/wayland-0", "", "", ""},
         -1,
         {{"WAYLAND_SOCKET", ""},
          {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"},
          {"DISPLAY", ""},
          {"XAUTHORITY", ""},
          {"QT_QPA_PLATFORM", "wayland"}}},
        {{"", ":0", "", ""},
         -1,
         {{"WAYLAND_SOCKET", ""}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "xcb"}}},
        {{},
         -1,
         {{"WAYLAND_SOCKET", ""},
          {"WAYLAND_DISPLAY", ""},
          {"DISPLAY", ""},
          {"XAUTHORITY", ""},
          {"QT_QPA_PLATFORM", ""}}},
    };
    for (const Case& c : cases) {
        const std::string copy = c.display.xauthority.empty() ? "" : "/run/quorvane/xauthority-1";
        const auto env = AsMap(WindowEnvironment(base, c.display, c.connection, copy, "/run/quorvane"));
        EXPECT_EQ(env.at("LANG"), "ja_JP.UTF-8");
        EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), "/run/quorvane");
        for (const auto& [name, value] : c.expect) {
            if (value.empty()) {
                EXPECT_EQ(env.count(name), 0u) << name;
            } else {
                EXPECT_EQ(env.count(name) ? env.at(name) : "(absent)", value) << name;
            }
        }
    }
}

TEST(SessionDisplay, ReadFromTheUsersEnvironment) {
    TempDir dir;
    Listener listener(dir.File("wayland-1"));
    WriteFile(dir.File(".Xauthority"), "cookie");
    auto read = [&](std::map<std::string, std::string> env) {
        return ReadSessionDisplay(
            [&env](const char* name) { return env.count(name) ? env.at(name).c_str() : nullptr; }, "/cwd");
    };
    SessionDisplay d = read({{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", dir.Path()}});
    EXPECT_EQ(d.waylandSocket, dir.File("wayland-1")) << "a name is looked up in XDG_RUNTIME_DIR";
    EXPECT_EQ(d.workingFolder, "/cwd");
    EXPECT_EQ(read({{"WAYLAND_DISPLAY", dir.File("wayland-1")}}).waylandSocket, dir.File("wayland-1"));
    EXPECT_EQ(read({{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", dir.Path()}}).waylandSocket, "")
        << "a compositor that is not there is not passed on";
    EXPECT_EQ(read({{"WAYLAND_DISPLAY", "wayland-1"}}).waylandSocket, "") << "no runtime folder to look in";

    d = read({{"DISPLAY", ":3"}, {"HOME", dir.Path()}});
    EXPECT_EQ(d.x11Display, ":3");
    EXPECT_EQ(d.xauthority, dir.File(".Xauthority")) << "the default authority file in the home folder";
    EXPECT_EQ(read({{"DISPLAY", ":3"}, {"XAUTHORITY", dir.File("none")}}).xauthority, "");
    EXPECT_EQ(read({{"XAUTHORITY", dir.File(".Xauthority")}}).xauthority, "") << "no display, no authority";
}

}  // namespace
