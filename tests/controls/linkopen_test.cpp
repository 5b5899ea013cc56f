// Links of a window that may run as root: who opens the address, the child that becomes the
// pkexec user, and the box that shows the address when nobody safe can open it. No browser runs:
// the launcher is a script that writes down what it was given.
#include "controls/linkopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "controls/linkstatic.h"
#include "tests/qstring_printer.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

LinkUser Alice() {
    LinkUser user;
    user.uid = 1000;
    user.gid = 1000;
    user.name = "alice";
    user.home = "/home/alice";
    user.shell = "/bin/bash";
    user.groups = {1000, 24};
    return user;
}

std::optional<LinkUser> FakeLookup(uid_t uid) {
    if (uid == 1000) return Alice();
    if (uid == 1001) {  // a user without a home folder
        LinkUser user = Alice();
        user.uid = 1001;
        user.home = "";
        return user;
    }
    if (uid == 1002) {  // a user whose home is no absolute path
        LinkUser user = Alice();
        user.uid = 1002;
        user.home = "home";
        return user;
    }
    return std::nullopt;
}

TEST(LinkOpen, RootOpensOnlyAsATrustworthyPkexecUser) {
    struct Case {
        const char* what;
        uid_t euid;
        const char* pkexecUid;
        const char* launcher;
        LinkOpenKind expect;
    };
    const Case cases[] = {
        {"an ordinary user", 1000, "", "/bin/true", LinkOpenKind::Here},
        {"an ordinary user, PKEXEC_UID ignored", 1000, "0", "/bin/true", LinkOpenKind::Here},
        {"root through pkexec", 0, "1000", "/bin/true", LinkOpenKind::AsUser},
        {"root without pkexec", 0, "", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID root", 0, "0", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID not a number", 0, "alice", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID with a sign", 0, "+1000", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID with trailing text", 0, "1000x", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID the no-user id", 0, "4294967295", "/bin/true", LinkOpenKind::ShowAddress},
        {"PKEXEC_UID beyond 32 bits", 0, "4294968296", "/bin/true", LinkOpenKind::ShowAddress},
        {"an unknown user", 0, "4242", "/bin/true", LinkOpenKind::ShowAddress},
        {"a user without a home", 0, "1001", "/bin/true", LinkOpenKind::ShowAddress},
        {"a home that is no absolute path", 0, "1002", "/bin/true", LinkOpenKind::ShowAddress},
        {"no launcher", 0, "1000", "/nonexistent/xdg-open", LinkOpenKind::ShowAddress},
        {"a launcher given as a relative path", 0, "1000", "xdg-open", LinkOpenKind::ShowAddress},
        {"a launcher that is a folder", 0, "1000", "/bin", LinkOpenKind::ShowAddress},
    };
    for (const auto& c : cases) {
        const LinkOpenPlan plan = PlanLinkOpen({c.euid, c.pkexecUid, c.launcher}, FakeLookup);
        EXPECT_EQ(plan.kind, c.expect) << c.what;
        if (plan.kind == LinkOpenKind::AsUser) {
            EXPECT_EQ(plan.user.uid, 1000u);
            EXPECT_EQ(plan.user.home, "/home/alice");
        }
    }
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A real child becomes another user: as root, the launcher runs as "nobody" with nobody's groups
// and home, only the known environment, and none of the parent's descriptors.
TEST(LinkOpen, LauncherRunsAsThePkexecUserWithAKnownEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::optional<LinkUser> nobody = LookupLinkUser(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534 here";

    char folderTemplate[] = "/tmp/qv-linkopen-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const fs::path folder = folderTemplate;
    ::chmod(folder.c_str(), 0777);
    const fs::path out = folder / "out";
    const fs::path launcher = folder / "launcher";
    {
        std::ofstream script(launcher);
        script << "#!/bin/sh\n"
                  "{ id -u; id -g; id -G; echo \"$1\"; pwd; ls /proc/self/fd | wc -l; env | sort; } > '"
               << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string() << "'\n";
    }
    ::chmod(launcher.c_str(), 0755);
    ::setenv("QV_ROOT_ONLY_SECRET", "must not pass", 1);
    ::setenv("DISPLAY", ":42", 1);
    const int held = ::open("/etc/hostname", O_RDONLY);  // a descriptor of ours, not the child's

    const LinkOpenPlan plan = PlanLinkOpen({0, "65534", launcher.string()}, LookupLinkUser);
    ASSERT_EQ(plan.kind, LinkOpenKind::AsUser);
    ASSERT_TRUE(OpenLinkAsUser(plan.user, launcher.string(), "https://qv.example/?a=1&b=2"));
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (held >= 0) ::close(held);
    ::unsetenv("QV_ROOT_ONLY_SECRET");

    const std::string report = ReadAll(out);
    std::string groups;
    for (gid_t g : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    const std::string home = fs::is_directory(nobody->home) ? nobody->home : "/";
    EXPECT_EQ(report.substr(0, report.find("\n", report.find("\n", report.find("\n") + 1) + 1) + 1),
              std::to_string(nobody->uid) + "\n" + std::to_string(nobody->gid) + "\n" + groups + "\n")
        << report;
    EXPECT_NE(report.find("\nhttps://qv.example/?a=1&b=2\n" + home + "\n"), std::string::npos) << report;
    // The standard three, and the one ls opens to list them.
    EXPECT_NE(report.find("\n4\n"), std::string::npos) << report;
    EXPECT_NE(report.find("HOME=" + nobody->home + "\n"), std::string::npos);
    EXPECT_NE(report.find("USER=" + nobody->name + "\n"), std::string::npos);
    EXPECT_NE(report.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos);
    EXPECT_NE(report.find("DISPLAY=:42\n"), std::string::npos);
    EXPECT_EQ(report.find("QV_ROOT_ONLY_SECRET"), std::string::npos);
    fs::remove_all(folder);

    // A launcher that cannot start is reported, so the caller can show the address instead.
    EXPECT_FALSE(OpenLinkAsUser(plan.user, "/nonexistent/launcher", "https://qv.example/"));
}

// Root without pkexec: the click shows the address in a box, selectable for copying.
TEST(LinkOpen, ClickShowsTheAddressWhenItCannotBeOpenedSafely) {
    SetLinkOpenEnvironment({0, "", "/bin/true"});
    CLinkStatic link(QStringLiteral("https://qv.example/"));
    link.setWindowTitle(QStringLiteral("Quorvane"));
    link.show();
    QString text, title;
    Qt::TextInteractionFlags flags;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        text = box->text();
        title = box->windowTitle();
        flags = box->textInteractionFlags();
        box->accept();
    });
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), link.mapToGlobal(QPointF(2, 2)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&link, &press);
    SetLinkOpenEnvironment(CurrentLinkOpenEnvironment());
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nhttps://qv.example/"))) << text.toStdString();
    EXPECT_EQ(title, QStringLiteral("Quorvane"));
    EXPECT_TRUE(flags & Qt::TextSelectableByMouse);
}

}  // namespace
