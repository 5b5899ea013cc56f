// The update client against a real download server on 127.0.0.1, with real files and signatures.
#include "update/autoupdater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "engine/text/tr.h"
#include "update/updatecommand.h"
#include "update/updatemessages.h"
#include "updatefixture.h"

using namespace updatetest;
using namespace qv;

namespace {

struct VersionCase {
    const char* first;
    const char* second;
    int expect;
};

const VersionCase kVersionCases[] = {
    {"1.1.0.0", "1.1.0.0", 0},
    {"1.2", "1.1.0.0", 1},  // missing components are 0
    {"1.1", "1.1.0.0", 0},
    {"01.01.0.1", "1.1.0.0", 1},  // leading zeros are allowed
    {"1.0.9.9", "1.1.0.0", -1},
    {"2..0", "2.0.0.0", 0},         // a run of dots is one separator
    {".1.2.", "1.2.0.0", 0},        // and dots at either end vanish
    {"1.70000", "1.65535.0.0", 1},  // compared by value, not in 16 bits
    {"1.1.0.1\n", "1.1.0.0", -21},  // a line end is not part of a version
    {"1.1.0.0.1", "1.1.0.0", -21},  // five components
    {"1.x", "1.1.0.0", -21},
    {"-1", "0", -21},
    {" 1", "1", -21},
    {"...", "1.1.0.0", -21},  // dots only: no component at all
    {"", "1.1.0.0", -21},
    {"1.1.0.0", "", -22},
    {"1.1.0.0", "1.1.x", -22},
    {"x", "y", -21},  // the first is looked at first
    {"2147483647", "2147483646", 1},
    {"2147483648", "1", -21},      // beyond 32 bits signed: unreadable, not a wrapped number
    {"1.4294967297", "1.2", -21},  // would wrap to 1.1 and count as older
    {"1.1\0"
     "9",
     "1.1", 0},  // the text ends at the first NUL
};

TEST(CompareVersions, FollowsTheTable) {
    for (const auto& c : kVersionCases)
        EXPECT_EQ(CAutoUpdater::CompareVersions(c.first, c.second), c.expect)
            << '"' << c.first << "\" vs \"" << c.second << '"';
}

TEST(CompareVersions, ProgramVersionComesFromTheBuild) {
    EXPECT_EQ(CAutoUpdater::ProgramVersion(), "1.1.0.0");
}

const std::string kNewProgram = "#!/bin/sh\necho new program 1.2\n";

// The program folder after a run that must not have changed anything: every program as it was,
// nothing beside them, nothing left in the temporary folder.
void ExpectProgramUntouched(const UpdateWorld& world) {
    std::map<fs::path, std::set<std::string>> folders;
    for (const std::string& name : world.Programs()) {
        const fs::path path = world.ProgramPath(name);
        EXPECT_EQ(ReadFile(path), world.ProgramText(name, UpdateWorld::kOldProgram)) << name;
        folders[path.parent_path()].insert(path.filename().string());
    }
    for (const auto& [folder, names] : folders) EXPECT_EQ(Listing(folder), names) << folder;
    EXPECT_TRUE(fs::is_empty(world.TempFolder())) << "the run left files in the temporary folder";
}

// Runs that end before anything is downloaded: what the server publishes, and what the run asks.
struct EarlyCase {
    const char* what;
    const char* published;  // nullptr: no update.txt (the server sends its error page)
    bool dropUpdateTxt;     // the server does not answer at all
    bool connected;
    bool answer;
    int expect;
    int expectRequests;
    int expectQuestions;
};

// A version text longer than the one block that is read: what is read says 1.1, what follows
// would have made it 1.1.5.
const std::string kLongVersion = "1.1" + std::string(4093, '.') + "5";

const EarlyCase kEarlyCases[] = {
    {"offline", "1.2", false, false, true, UPDATE_OFFLINE, 0, 0},
    {"server does not answer", "1.2", true, true, true, UPDATE_OPEN_FAILED, 1, 0},
    {"empty update.txt", "", false, true, true, UPDATE_CONFIG_FAILED, 1, 0},
    {"same version", "1.1.0.0", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"same version, short", "1.1", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"older", "1.0.9", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"line end", "1.1.0.1\n", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"five components", "1.1.0.0.1", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"letter", "1.x", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"dots only", "...", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"error page", nullptr, false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"wrapping component", "1.4294967297", false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"longer than a block", kLongVersion.c_str(), false, true, true, UPDATE_ALREADY_LATEST, 1, 0},
    {"declined", "1.2", false, true, false, UPDATE_DECLINED, 1, 1},
};

TEST(RunUpdate, EndsBeforeDownloadingWithTheRightCode) {
    // None of these runs changes the world, so one serves them all; each starts with a clean server.
    UpdateWorld world;
    for (const auto& c : kEarlyCases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"update.txt", ".drop", ".requests"}) fs::remove(world.ServerFolder() / name);
        world.questions.clear();
        if (c.published) world.Publish(c.published);
        if (c.dropUpdateTxt) world.Server().Drop("update.txt");
        auto options = world.Options(c.answer);
        options.connected = [&c] { return c.connected; };
        CAutoUpdater updater(options);
        EXPECT_EQ(updater.RunUpdate(world.Server().Base()), c.expect);
        EXPECT_EQ(world.Server().Requests().size(), static_cast<size_t>(c.expectRequests));
        ASSERT_EQ(world.questions.size(), static_cast<size_t>(c.expectQuestions));
        if (c.expectQuestions) {
            EXPECT_EQ(world.questions[0], "最新バージョンにUpdateしますか?");
        }
        ExpectProgramUntouched(world);
    }
}

TEST(RunUpdate, UnreadableProgramGivesNoVersion) {
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    auto options = world.Options();
    options.executablePath = (world.ProgramFolder() / "missing").string();
    CAutoUpdater updater(options);
    EXPECT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_NO_VERSION);
    EXPECT_TRUE(world.questions.empty());
}

TEST(RunUpdate, SwitchesTheProgramKeepsABackupAndCopiesTheReadme) {
    UpdateWorld world;
    world.Publish("1.2.0.0", kNewProgram, "what is new in 1.2\n");
    {
        CAutoUpdater updater(world.Options());
        ASSERT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_DONE);
    }
    EXPECT_EQ(world.Server().Requests(),
              (std::vector<std::string>{"/download/Quorvane/update.txt", "/download/Quorvane/quorvane",
                                        "/download/Quorvane/quorvane.sig", "/download/Quorvane/readme.txt"}));
    EXPECT_EQ(ReadFile(world.Executable()), kNewProgram);
    struct stat st {};
    ASSERT_EQ(::stat(world.Executable().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the new program keeps the old one's permissions";
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "quorvane.bak"), UpdateWorld::kOldProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "what is new in 1.2\n");
    EXPECT_EQ(Listing(world.ProgramFolder()),
              (std::set<std::string>{"quorvane", "quorvane.bak", "readme.txt"}));
    EXPECT_TRUE(fs::is_empty(world.TempFolder()));

    // A second update replaces the first one's backup and readme.
    const std::string newer = "#!/bin/sh\necho newer program 1.3\n";
    world.Publish("1.3", newer, "what is new in 1.3\n");
    CAutoUpdater second(world.Options());
    ASSERT_EQ(second.RunUpdate(world.Server().Base()), UPDATE_DONE);
    EXPECT_EQ(ReadFile(world.Executable()), newer);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "quorvane.bak"), kNewProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "what is new in 1.3\n");
    EXPECT_EQ(world.questions.size(), 2u);
}

TEST(RunUpdate, RenamedProgramFetchesAndKeepsItsOwnName) {
    UpdateWorld world("my quorvane");
    world.Publish("1.2", kNewProgram);
    CAutoUpdater updater(world.Options());
    ASSERT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_DONE);
    EXPECT_EQ(world.Server().Requests().at(1), "/download/Quorvane/my%20quorvane");
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "my quorvane"), kNewProgram);
}

// The running program updates itself twice in one session: after the first switch the kernel
// names the running image "<path> (deleted)", and the second run must still find the program.
TEST(RunUpdate, SecondUpdateInTheSameProcessFindsTheProgram) {
    UpdateWorld world("selfupdate");
    fs::copy_file(SELFUPDATE_DRIVER, world.Executable(), fs::copy_options::overwrite_existing);
    const std::string release12 = "release 1.2\n", release13 = "release 1.3\n";
    world.Publish("1.2", release12);
    const fs::path folder2 = world.ServerFolder().parent_path() / "server2";
    fs::create_directories(folder2);
    WriteFile(folder2 / "update.txt", "1.3");
    WriteFile(folder2 / "selfupdate", release13);
    WriteFile(folder2 / "readme.txt", "1.3\n");
    Sign(world.Keys(), folder2 / "update.txt", folder2 / "selfupdate", folder2 / "selfupdate.sig");
    UpdateServer server2(folder2);

    const fs::path out = world.TempFolder().parent_path() / "driver.out";
    updatetest::Run("'" + world.Executable().string() + "' " + world.Server().Base() + " " + server2.Base() +
                    " '" + world.Keys().publicKey.string() + "' '" + world.TempFolder().string() + "' > '" +
                    out.string() + "'");
    EXPECT_EQ(ReadFile(out), "0\n0\n");
    // Compared without printing: on failure these may hold the driver's own binary.
    EXPECT_TRUE(ReadFile(world.Executable()) == release13);
    EXPECT_TRUE(ReadFile(world.ProgramFolder() / "selfupdate.bak") == release12);
}

// Downloads that must never reach the program folder.
TEST(RunUpdate, RejectsDownloadsThatAreNotTheSignedRelease) {
    struct Case {
        const char* what;
        void (*spoil)(UpdateWorld&);
        int expect;
    };
    const Case cases[] = {
        {"executable missing on the server",
         [](UpdateWorld& w) { fs::remove(w.ServerFolder() / "quorvane"); }, UPDATE_DOWNLOAD_FAILED},
        {"executable not answered", [](UpdateWorld& w) { w.Server().Drop("quorvane"); }, UPDATE_OPEN_FAILED},
        {"signature missing", [](UpdateWorld& w) { fs::remove(w.ServerFolder() / "quorvane.sig"); },
         UPDATE_DOWNLOAD_FAILED},
        {"signature not answered", [](UpdateWorld& w) { w.Server().Drop("quorvane.sig"); },
         UPDATE_DOWNLOAD_FAILED},
        {"signed by another key",
         [](UpdateWorld& w) {
             KeyPair other(w.ServerFolder().parent_path());
             Sign(other, w.ServerFolder() / "update.txt", w.ServerFolder() / "quorvane",
                  w.ServerFolder() / "quorvane.sig");
         },
         UPDATE_DOWNLOAD_FAILED},
        {"executable changed after signing",
         [](UpdateWorld& w) { WriteFile(w.ServerFolder() / "quorvane", kNewProgram + "# tampered\n"); },
         UPDATE_DOWNLOAD_FAILED},
        {"older release served under a newer version",
         [](UpdateWorld& w) {
             WriteFile(w.ServerFolder() / "update.txt", "1.1.5");
             Sign(w.Keys(), w.ServerFolder() / "update.txt", w.ServerFolder() / "quorvane",
                  w.ServerFolder() / "quorvane.sig");
             WriteFile(w.ServerFolder() / "update.txt", "1.9");
         },
         UPDATE_DOWNLOAD_FAILED},
        {"temporary folder missing", [](UpdateWorld& w) { fs::remove(w.TempFolder()); },
         UPDATE_DOWNLOAD_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        world.Publish("1.2", kNewProgram);
        c.spoil(world);
        const bool tempMissing = !fs::exists(world.TempFolder());
        CAutoUpdater updater(world.Options());
        EXPECT_EQ(updater.RunUpdate(world.Server().Base()), c.expect);
        if (tempMissing) {
            // Nothing is downloaded without a place to put it.
            EXPECT_EQ(world.Server().Requests().size(), 1u);
            fs::create_directories(world.TempFolder());
        }
        ExpectProgramUntouched(world);
    }
}

TEST(RunUpdate, ReadOnlyProgramFolderLeavesTheProgramInPlace) {
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    ASSERT_TRUE(world.SetFolderReadOnly(true)) << "cannot make the program folder read-only here";
    CAutoUpdater updater(world.Options());
    EXPECT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_SWITCH_FAILED);
    world.SetFolderReadOnly(false);
    ExpectProgramUntouched(world);
}

TEST(RunUpdate, FailedFinalRenameRollsBackToTheOldProgram) {
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    auto options = world.Options();
    const std::string executable = world.Executable().string();
    options.rename = [executable](const char* from, const char* to) {
        if (executable == to) {
            errno = EIO;
            return -1;
        }
        return ::rename(from, to);
    };
    CAutoUpdater updater(options);
    EXPECT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_SWITCH_FAILED);
    ExpectProgramUntouched(world);
}

TEST(RunUpdate, UnansweredReadmeAfterTheSwitchIsReported) {
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    WriteFile(world.ProgramFolder() / "readme.txt", "the old readme\n");
    world.Server().Drop("readme.txt");
    CAutoUpdater updater(world.Options());
    EXPECT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_OPEN_FAILED);
    EXPECT_EQ(ReadFile(world.Executable()), kNewProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "quorvane.bak"), UpdateWorld::kOldProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "the old readme\n");
    EXPECT_TRUE(fs::is_empty(world.TempFolder()));
}

// The program is several executables; a run switches every one that stands beside the running
// one, whichever of them runs it, and leaves other files and symlinks alone.
TEST(RunUpdate, SwitchesEveryProgramBesideTheRunningOne) {
    const std::vector<std::vector<std::string>> installs = {
        {"quorvane", "quorvane-cli", "quorvane-cli-update"},
        {"quorvane-cli-update", "quorvane-cli", "quorvane"},
        {"quorvane-cli-update", "quorvane-cli"},  // built without the window
    };
    for (const auto& install : installs) {
        SCOPED_TRACE(install.front());
        UpdateWorld world(install.front(), {install.begin() + 1, install.end()});
        WriteFile(world.ProgramFolder() / "notes", "mine\n");
        fs::create_symlink("quorvane-cli", world.ProgramFolder() / "qv");
        world.Publish("1.2", kNewProgram);
        CAutoUpdater updater(world.Options());
        ASSERT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_DONE);
        std::set<std::string> expectListing{"notes", "qv", "readme.txt"};
        std::vector<std::string> expectRequests{"/download/Quorvane/update.txt"};
        for (const std::string& name : install) {
            EXPECT_EQ(ReadFile(world.ProgramFolder() / name), world.ProgramText(name, kNewProgram)) << name;
            EXPECT_EQ(ReadFile(world.ProgramFolder() / (name + ".bak")),
                      world.ProgramText(name, UpdateWorld::kOldProgram))
                << name;
            expectListing.insert({name, name + ".bak"});
            expectRequests.push_back("/download/Quorvane/" + name);
            expectRequests.push_back("/download/Quorvane/" + name + ".sig");
        }
        expectRequests.push_back("/download/Quorvane/readme.txt");
        // The order among the programs is the client's own business.
        std::vector<std::string> requests = world.Server().Requests();
        std::sort(requests.begin() + 1, requests.end() - 1);
        std::sort(expectRequests.begin() + 1, expectRequests.end() - 1);
        EXPECT_EQ(requests, expectRequests);
        EXPECT_EQ(Listing(world.ProgramFolder()), expectListing);
        EXPECT_TRUE(fs::is_symlink(world.ProgramFolder() / "qv"));
        EXPECT_EQ(world.questions.size(), 1u) << "one question for the whole program";
    }
}

// Every executable of an installation made by cmake --install, as the build lays it out.
const std::vector<std::string> kInstalledPrograms = {"quorvane", "quorvane-root", "quorvane-cli-update",
                                                     "quorvane-launcher", "quorvane-cli"};

// An installation keeps its programs in two folders, and two of them are installed as quorvane:
// the launcher in bin and the window among the programs. Whichever of the window and the update
// helper runs, every executable of the installation is switched where it lies, fetched under its
// release name and backed up in its own folder; files that merely carry a release name in those
// folders are no part of the installation and stay as they are.
TEST(RunUpdate, SwitchesEveryProgramOfAnInstallationWhereItLies) {
    struct Case {
        const char* running;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"quorvane", kInstalledPrograms},             // the window's UpdateCheck
        {"quorvane-cli-update", kInstalledPrograms},  // quorvane-cli update
        {"quorvane-cli-update", {"quorvane-cli"}},    // built without the window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " with " + std::to_string(c.present.size()) + " programs");
        UpdateWorld world(UpdateWorld::Installed{}, c.running, c.present);
        const fs::path bin = world.ProgramPath("quorvane-cli").parent_path();
        ASSERT_NE(bin, world.ProgramFolder());
        WriteFile(world.ProgramFolder() / "quorvane-cli", "a stray copy\n");
        WriteFile(bin / "quorvane-root", "another stray copy\n");
        world.Publish("1.2", kNewProgram);
        CAutoUpdater updater(world.Options());
        ASSERT_EQ(updater.RunUpdate(world.Server().Base()), UPDATE_DONE);

        std::vector<std::string> expectRequests{"/download/Quorvane/update.txt"};
        for (const std::string& name : world.Programs()) {
            const fs::path path = world.ProgramPath(name);
            EXPECT_EQ(ReadFile(path), world.ProgramText(name, kNewProgram)) << name;
            EXPECT_EQ(ReadFile(path.string() + ".bak"), world.ProgramText(name, UpdateWorld::kOldProgram))
                << name;
            expectRequests.push_back("/download/Quorvane/" + name);
            expectRequests.push_back("/download/Quorvane/" + name + ".sig");
        }
        expectRequests.push_back("/download/Quorvane/readme.txt");
        std::vector<std::string> requests = world.Server().Requests();
        std::sort(requests.begin() + 1, requests.end() - 1);
        std::sort(expectRequests.begin() + 1, expectRequests.end() - 1);
        EXPECT_EQ(requests, expectRequests);
        EXPECT_EQ(ReadFile(world.ProgramFolder() / "quorvane-cli"), "a stray copy\n");
        EXPECT_EQ(ReadFile(bin / "quorvane-root"), "another stray copy\n");
        EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "read me\n");
        EXPECT_TRUE(fs::is_empty(world.TempFolder()));
    }
}

// Nothing is switched unless every file of the release verifies, and a switch that fails halfway
// puts back the programs it had switched already.
TEST(RunUpdate, SwitchesAllProgramsOrNone) {
    struct Case {
        const char* what;
        bool installed;  // an installation's two folders; otherwise one folder
        void (*spoil)(UpdateWorld&);
        const char* failRenameTo;  // the switch's rename onto this program fails
        int expect;
    };
    const Case cases[] = {
        {"last program missing on the server", false,
         [](UpdateWorld& w) { fs::remove(w.ServerFolder() / "quorvane-cli-update"); }, nullptr,
         UPDATE_DOWNLOAD_FAILED},
        {"last program's signature made for another file", false,
         [](UpdateWorld& w) {
             fs::copy_file(w.ServerFolder() / "quorvane.sig", w.ServerFolder() / "quorvane-cli-update.sig",
                           fs::copy_options::overwrite_existing);
         },
         nullptr, UPDATE_DOWNLOAD_FAILED},
        {"rename onto the second program fails", false, [](UpdateWorld&) {}, "quorvane-cli",
         UPDATE_SWITCH_FAILED},
        {"rename onto the last program fails", false, [](UpdateWorld&) {}, "quorvane-cli-update",
         UPDATE_SWITCH_FAILED},
        {"installed: the window's file signed as the launcher's", true,
         [](UpdateWorld& w) {
             fs::copy_file(w.ServerFolder() / "quorvane", w.ServerFolder() / "quorvane-launcher",
                           fs::copy_options::overwrite_existing);
         },
         nullptr, UPDATE_DOWNLOAD_FAILED},
        {"installed: rename onto the launcher in bin fails", true, [](UpdateWorld&) {}, "quorvane-launcher",
         UPDATE_SWITCH_FAILED},
        {"installed: rename onto the helper beside the window fails", true, [](UpdateWorld&) {},
         "quorvane-cli-update", UPDATE_SWITCH_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<UpdateWorld> made =
            c.installed
                ? std::make_unique<UpdateWorld>(UpdateWorld::Installed{}, "quorvane", kInstalledPrograms)
                : std::make_unique<UpdateWorld>(
                      "quorvane", std::vector<std::string>{"quorvane-cli", "quorvane-cli-update"});
        UpdateWorld& world = *made;
        world.Publish("1.2", kNewProgram);
        c.spoil(world);
        auto options = world.Options();
        if (c.failRenameTo) {
            const std::string target = world.ProgramPath(c.failRenameTo).string();
            options.rename = [target](const char* from, const char* to) {
                if (target == to && std::string(from).find(".new-") != std::string::npos) {
                    errno = EIO;
                    return -1;
                }
                return ::rename(from, to);
            };
        }
        CAutoUpdater updater(options);
        EXPECT_EQ(updater.RunUpdate(world.Server().Base()), c.expect);
        ExpectProgramUntouched(world);
    }
}

// A server that hangs must not hold the run: a stalled transfer ends by itself, as a failed
// configuration read or download by where it stalled, and nothing is switched before the
// download is whole. The cases run side by side, each in a world of its own, since each waits.
TEST(RunUpdate, StalledServerEndsByItself) {
    struct Case {
        const char* what;
        const char* stall;  // the name whose answer stops halfway; nullptr: a server that never answers
        int expect;
        bool switched;
    };
    const Case cases[] = {
        {"server accepts and never answers", nullptr, UPDATE_CONFIG_FAILED, false},
        {"update.txt stops halfway", "update.txt", UPDATE_CONFIG_FAILED, false},
        {"executable stops halfway", "quorvane", UPDATE_DOWNLOAD_FAILED, false},
        {"readme stops halfway", "readme.txt", UPDATE_DOWNLOAD_FAILED, true},
    };
    constexpr long kStallSeconds = 2;
    UpdateServer silent({}, {"--silent"});
    std::vector<std::thread> runs;
    for (const auto& c : cases) {
        runs.emplace_back([&c, &silent] {
            SCOPED_TRACE(c.what);
            UpdateWorld world;
            world.Publish("1.2.0.0", kNewProgram);
            if (c.stall) world.Server().Set("stall", c.stall);
            auto options = world.Options();
            options.stallSeconds = kStallSeconds;
            CAutoUpdater updater(options);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(updater.RunUpdate(c.stall ? world.Server().Base() : silent.Base()), c.expect);
            // libcurl judges the speed over its last few seconds, so bytes that came before the
            // stall count for a while.
            EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kStallSeconds + 8));
            if (c.switched) {
                EXPECT_EQ(ReadFile(world.Executable()), kNewProgram);
            } else {
                ExpectProgramUntouched(world);
            }
        });
    }
    for (std::thread& run : runs) run.join();
}

// Abort ends a run from another thread at once, whatever it waits for, and switches nothing.
TEST(RunUpdate, AbortEndsTheRunAtOnce) {
    struct Case {
        const char* what;
        bool silentServer;
        const char* delay;  // a name the server answers only after a long wait
        bool abortInQuestion;
    };
    const Case cases[] = {
        {"waiting for a silent server", true, nullptr, false},
        {"downloading a slow executable", false, "quorvane", false},
        {"while the user is asked", false, nullptr, true},
    };
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    UpdateServer silent({}, {"--silent"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.Server().Reset();
        if (c.delay) world.Server().Set("delay", c.delay, "30");
        auto options = world.Options();
        CAutoUpdater* self = nullptr;
        if (c.abortInQuestion) {
            options.question = [&self](const std::string&) {
                self->Abort();
                return true;
            };
        }
        CAutoUpdater updater(options);
        self = &updater;
        std::thread stopper([&updater, &c] {
            if (c.abortInQuestion) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            updater.Abort();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(updater.RunUpdate(c.silentServer ? silent.Base() : world.Server().Base()),
                  UPDATE_CANCELLED);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        stopper.join();
        EXPECT_LT(ms, 2500);
        ExpectProgramUntouched(world);
    }
}

// No download may grow without bound: an executable above the limit fails as a download,
// whether the server announces its length or not, and so does a readme above its own.
TEST(RunUpdate, DownloadsAreCappedInSize) {
    struct Case {
        const char* what;
        size_t executableBytes;
        bool announceLength;
        size_t readmeBytes;
        int expect;
    };
    constexpr uint64_t kLimit = 64 << 10;
    const Case cases[] = {
        {"announced one byte over", kLimit + 1, true, 10, UPDATE_DOWNLOAD_FAILED},
        {"unannounced one byte over", kLimit + 1, false, 10, UPDATE_DOWNLOAD_FAILED},
        {"far over, unannounced", 8 * kLimit, false, 10, UPDATE_DOWNLOAD_FAILED},
        {"exactly the limit", kLimit, false, 10, UPDATE_DONE},
        {"readme over its limit", 100, true, (1 << 20) + 1, UPDATE_DOWNLOAD_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        const std::string program = "#!/bin/sh\n" + std::string(c.executableBytes - 10, '#');
        world.Publish("1.2", program, std::string(c.readmeBytes, 'r'));
        if (!c.announceLength) world.Server().Set("nolength", "quorvane");
        auto options = world.Options();
        options.maxExecutableBytes = kLimit;
        CAutoUpdater updater(options);
        EXPECT_EQ(updater.RunUpdate(world.Server().Base()), c.expect);
        if (c.readmeBytes > 10) {
            EXPECT_FALSE(fs::exists(world.ProgramFolder() / "readme.txt"));
        } else if (c.expect == UPDATE_DONE) {
            EXPECT_TRUE(ReadFile(world.Executable()) == program);
        } else {
            ExpectProgramUntouched(world);
        }
    }
}

// An https release stays https: a redirect to plain http is refused, for the version, the
// executables and the readme alike, while a redirect within https is followed.
TEST(RunUpdate, RefusesARedirectFromHttpsToHttp) {
    struct Case {
        const char* what;
        const char* name;  // the name the https server redirects
        bool toHttp;       // to the plain server; otherwise to a copy on the https server itself
        int expect;
    };
    const Case cases[] = {
        {"update.txt to http", "update.txt", true, UPDATE_CONFIG_FAILED},
        {"executable to http", "quorvane", true, UPDATE_DOWNLOAD_FAILED},
        {"readme to http", "readme.txt", true, UPDATE_DOWNLOAD_FAILED},
        {"executable to https", "quorvane", false, UPDATE_DONE},
    };
    // One world serves every case: only the last one changes it. The plain server holds the same
    // release in a folder of its own, so that its requests can be told apart.
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    const fs::path root = world.ServerFolder().parent_path();
    TestCertificate certificate(root);
    const fs::path plainFolder = root / "plain";
    fs::copy(world.ServerFolder(), plainFolder);
    UpdateServer plain(plainFolder);
    UpdateServer secure(world.ServerFolder(), {"--tls", certificate.cert.string(), certificate.key.string()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secure.Reset();
        fs::copy_file(world.ServerFolder() / c.name, world.ServerFolder() / (std::string(c.name) + ".mirror"),
                      fs::copy_options::overwrite_existing);
        secure.Set("redirect", c.name,
                   (c.toHttp ? plain.Base() + c.name : secure.Base() + c.name + ".mirror"));
        auto options = world.Options();
        options.caFile = certificate.cert.string();
        CAutoUpdater updater(options);
        EXPECT_EQ(updater.RunUpdate(secure.Base()), c.expect);
        EXPECT_TRUE(plain.Requests().empty()) << "the plain server was asked";
        if (c.expect == UPDATE_DONE) {
            EXPECT_EQ(ReadFile(world.Executable()), kNewProgram);
        } else if (std::string(c.name) == "readme.txt") {
            // The programs are switched before the readme is fetched; put the old ones back.
            EXPECT_FALSE(fs::exists(world.ProgramFolder() / "readme.txt"));
            fs::rename(world.ProgramFolder() / "quorvane.bak", world.Executable());
            ExpectProgramUntouched(world);
        } else {
            ExpectProgramUntouched(world);
        }
    }
}

// A program that dpkg installed is the package manager's to update: the run says so and fetches
// nothing. dpkg's lists name files by the paths it installed them under, which may reach the
// program through a symlinked folder.
TEST(RunUpdate, LeavesAProgramThatAPackageInstalledToThePackageManager) {
    struct Case {
        const char* what;
        const char* listFile;
        const char* listedName;  // the file the list names, through the symlinked folder
        const char* owner;       // the package OwningPackage names, "" for none
        int expect;
    };
    const Case cases[] = {
        {"the running program", "quorvane.list", "quorvane", "quorvane", UPDATE_PACKAGE_MANAGED},
        {"another program beside it", "quorvane:amd64.list", "quorvane-cli", "quorvane",
         UPDATE_PACKAGE_MANAGED},
        {"a file of the same name elsewhere", "other.list", nullptr, "", UPDATE_ALREADY_LATEST},
    };
    // None of the cases changes the program, so one world serves them all.
    UpdateWorld world("quorvane", {"quorvane-cli"});
    world.Publish("1.1.0.0", kNewProgram);
    const fs::path root = world.ServerFolder().parent_path();
    fs::create_directory_symlink(world.ProgramFolder(), root / "usr-bin");
    fs::create_directories(root / "elsewhere");
    WriteFile(root / "elsewhere" / "quorvane", "another program\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.Server().ClearRequests();
        const fs::path info = root / "dpkg-info";
        fs::remove_all(info);
        fs::create_directories(info);
        const std::string listed = c.listedName ? (root / "usr-bin" / c.listedName).string()
                                                : (root / "elsewhere" / "quorvane").string();
        WriteFile(info / c.listFile, "/.\n" + root.string() + "\n" + listed + "\n");
        WriteFile(info / "unrelated.list", "/.\n/usr/bin/quorvane-unrelated\n");
        EXPECT_EQ(
            CAutoUpdater::OwningPackage(info.string(), {world.Executable().string(),
                                                        (world.ProgramFolder() / "quorvane-cli").string()}),
            c.owner);
        auto options = world.Options();
        options.dpkgInfoFolder = info.string();
        CAutoUpdater updater(options);
        EXPECT_EQ(updater.RunUpdate(world.Server().Base()), c.expect);
        EXPECT_EQ(world.Server().Requests().empty(), c.expect == UPDATE_PACKAGE_MANAGED);
        ExpectProgramUntouched(world);
    }
}

// The command line: words, the question on the terminal, messages and exit status.
TEST(UpdateCommand, AsksPrintsAndExits) {
    struct Case {
        const char* what;
        const char* published;
        std::vector<std::string> extraArgs;
        const char* input;
        bool connected;
        int expectExit;
        const char* expectOut;  // a text the output must hold
        const char* expectErr;
    };
    const Case cases[] = {
        {"--yes updates",
         "1.2",
         {"--yes"},
         "",
         true,
         0,
         "Update完了! 新バージョンは次回起動時から有効になります",
         ""},
        {"answered y", "1.2", {}, "y\n", true, 0, "最新バージョンにUpdateしますか? [y/N] ", ""},
        {"answered n", "1.2", {}, "n\n", true, 0, "最新バージョンにUpdateしますか?", ""},
        {"no answer", "1.2", {}, "", true, 0, "最新バージョンにUpdateしますか?", ""},
        {"latest", "1.1.0.0", {}, "", true, 0, "既に最新バージョンです", ""},
        {"offline",
         "1.2",
         {"--yes"},
         "",
         false,
         1,
         "",
         "インターネット接続失敗! しばらくしてからやり直してください"},
        {"bad signature", "1.2", {"--yes"}, "", true, 1, "", "FileDownloadFailure!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        world.Publish(c.published, kNewProgram);
        if (std::string(c.what) == "bad signature") fs::remove(world.ServerFolder() / "quorvane.sig");
        auto options = world.Options();
        options.question = nullptr;  // the command asks on its own terminal
        options.connected = [&c] { return c.connected; };
        // The base without its final "/" still names the folder.
        std::string base = world.Server().Base();
        base.pop_back();
        std::vector<std::string> args{"--base", base};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        std::istringstream in(c.input);
        std::ostringstream out, err;
        EXPECT_EQ(RunUpdateCommand(args, options, in, out, err), c.expectExit);
        EXPECT_NE(out.str().find(c.expectOut), std::string::npos) << out.str();
        EXPECT_NE(err.str().find(c.expectErr), std::string::npos) << err.str();
        const bool updated = std::string(c.input) == "y\n" || (!c.extraArgs.empty() && c.expectExit == 0);
        EXPECT_EQ(ReadFile(world.Executable()), updated ? kNewProgram : UpdateWorld::kOldProgram);
    }
}

// The command speaks the program's language: its question and outcome in Japanese and in English.
TEST(UpdateCommand, SpeaksTheProgramsLanguage) {
    struct Case {
        const char* select;  // as SelectLanguage takes it
        const char* question;
        const char* latest;
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "最新バージョンにUpdateしますか? [y/N] y\n", "既に最新バージョンです\n"},
        {"en_US.UTF-8", "Update to the latest version? [y/N] y\n", "You already have the latest version.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        qv::text::SelectLanguage(c.select);
        for (const char* published : {"1.1.0.0", "1.2"}) {
            UpdateWorld world;
            world.Publish(published, kNewProgram);
            auto options = world.Options();
            options.question = nullptr;
            std::istringstream in;
            std::ostringstream out, err;
            EXPECT_EQ(RunUpdateCommand({"--base", world.Server().Base(), "--yes"}, options, in, out, err), 0);
            EXPECT_EQ(out.str().rfind(std::string(published) == "1.2" ? c.question : c.latest, 0), 0u)
                << out.str();
        }
    }
    qv::text::SelectFromEnvironment();
}

// A packaged install: the command says who updates it, changes nothing and fails.
TEST(UpdateCommand, PackagedInstallIsLeftToThePackageManager) {
    UpdateWorld world;
    world.Publish("1.2", kNewProgram);
    const fs::path info = world.ServerFolder().parent_path() / "dpkg-info";
    fs::create_directories(info);
    WriteFile(info / "quorvane.list", "/.\n" + world.Executable().string() + "\n");
    auto options = world.Options();
    options.question = nullptr;
    options.dpkgInfoFolder = info.string();
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunUpdateCommand({"--base", world.Server().Base(), "--yes"}, options, in, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), UpdateResultMessage(UPDATE_PACKAGE_MANAGED).text + "\n");
    EXPECT_NE(err.str().find("パッケージマネージャー"), std::string::npos);
    EXPECT_TRUE(world.Server().Requests().empty());
    ExpectProgramUntouched(world);
}

TEST(UpdateCommand, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--base"}, {"--base", "file:///etc/"}, {"--base", "ftp://127.0.0.1/"}, {"extra"}};
    for (const auto& args : cases) {
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(RunUpdateCommand(args, CAutoUpdater::Options{}, in, out, err), 2) << args[0];
        EXPECT_NE(err.str().find("usage: quorvane-cli update [--base URL] [--yes]"), std::string::npos);
    }
}

}  // namespace
