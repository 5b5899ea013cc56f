// The update client against a real download server on 127.0.0.1, with real files and signatures.
#include "update/autoupdater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "update/updatecommand.h"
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

// The program folder after a run that must not have changed anything.
void ExpectProgramUntouched(const UpdateWorld& world) {
    EXPECT_EQ(ReadFile(world.Executable()), UpdateWorld::kOldProgram);
    EXPECT_EQ(Listing(world.ProgramFolder()), std::set<std::string>{world.Executable().filename().string()});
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
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "OldExecutable.bak"), UpdateWorld::kOldProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "what is new in 1.2\n");
    EXPECT_EQ(Listing(world.ProgramFolder()),
              (std::set<std::string>{"quorvane", "OldExecutable.bak", "readme.txt"}));
    EXPECT_TRUE(fs::is_empty(world.TempFolder()));

    // A second update replaces the first one's backup and readme.
    const std::string newer = "#!/bin/sh\necho newer program 1.3\n";
    world.Publish("1.3", newer, "what is new in 1.3\n");
    CAutoUpdater second(world.Options());
    ASSERT_EQ(second.RunUpdate(world.Server().Base()), UPDATE_DONE);
    EXPECT_EQ(ReadFile(world.Executable()), newer);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "OldExecutable.bak"), kNewProgram);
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
    EXPECT_TRUE(ReadFile(world.ProgramFolder() / "OldExecutable.bak") == release12);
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
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "OldExecutable.bak"), UpdateWorld::kOldProgram);
    EXPECT_EQ(ReadFile(world.ProgramFolder() / "readme.txt"), "the old readme\n");
    EXPECT_TRUE(fs::is_empty(world.TempFolder()));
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
         "インターネット接続失敗! しばらくしてからやり直してください",
         ""},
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
