// The installed programs as a user runs them: their versions, and quorvane-cli update replacing
// every program of an installation made by cmake --install with a release built and signed at
// test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updatefixture.h"

using namespace updatetest;

namespace {

// A path quoted for the shell. Built by appending: GCC 12 at -O3 takes "'" + a temporary string
// for an overlapping copy (a false -Wrestrict).
std::string Quoted(const std::string& path) {
    std::string quoted = "'";
    quoted += path;
    quoted += "'";
    return quoted;
}

// What a program prints on stdout for the given arguments, and its exit status.
std::string Output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(Programs, PrintTheVersionOfTheBuild) {
    std::vector<std::pair<std::string, std::string>> programs = {{QV_CLI, "quorvane-cli"},
                                                                 {QV_CLI_UPDATE, "quorvane-cli-update"}};
#ifdef QV_GUI
    programs.push_back({QV_GUI, "quorvane"});
#endif
    for (const auto& [path, name] : programs) {
        int status = -1;
        EXPECT_EQ(Output(Quoted(path) + " --version", &status), name + " " + QV_PROJECT_VERSION + "\n");
        EXPECT_EQ(status, 0) << name;
    }
}

// Bytes added to a release's copy of a program that has no version of its own to report (the
// launcher, the root side), so that the test can tell the new file from the old; a program
// loader ignores what follows the file's last segment.
const std::string kReleaseMark = "\nrelease 1.2.0.0 of this program\n";

// What a user of an installation made by cmake --install meets: quorvane-cli update runs in its
// helper, which replaces every executable of the installation in both of its folders (bin and
// the folder of programs, each holding a program installed as quorvane), and afterwards each
// reports the new version; the next update runs in the new helper and finds nothing newer. The
// installation is this build's, installed into a temporary prefix, but for its helper, which is
// linked to trust the test key; the release is built at test time and signed with it.
TEST(CommandLineUpdate, ReplacesEveryProgramOfTheInstallation) {
    const fs::path programFolder = qv::CAutoUpdater::InstalledProgramFolder();
    if (programFolder.is_absolute()) GTEST_SKIP() << "the programs are installed outside the prefix";
    ScratchFolder root;
    const fs::path prefix = root.path() / "prefix";
    const fs::path release = root.path() / "release";
    fs::create_directories(release);
    updatetest::Run("'" QV_CMAKE "' --install '" QV_BUILD_DIR "' --prefix '" + prefix.string() + "' > '" +
                    (root.path() / "install.log").string() + "'");

    // Each installed executable by its release name, where this build installs it.
    std::map<std::string, fs::path> installed;
    for (const auto& p : qv::CAutoUpdater::ProgramExecutables()) {
        const fs::path path = (prefix / programFolder / p.folder / p.installedName).lexically_normal();
        if (fs::exists(path)) installed[p.releaseName] = path;
    }
    std::map<std::string, std::string> releaseFiles = {{"quorvane-cli", QV_TEST_RELEASE_CLI},
                                                       {"quorvane-cli-update", QV_TEST_RELEASE_CLI_UPDATE}};
    // What --version prints, by release name; the root side has no version to print.
    std::map<std::string, std::string> reports = {{"quorvane-cli", "quorvane-cli"},
                                                  {"quorvane-cli-update", "quorvane-cli-update"}};
#ifdef QV_GUI
    releaseFiles.insert({{"quorvane", QV_TEST_RELEASE_WINDOW},
                         {"quorvane-launcher", QV_LAUNCHER},
                         {"quorvane-root", QV_ROOT_SIDE}});
    // The launcher prints the version of the window it starts.
    reports.insert({{"quorvane", "quorvane"}, {"quorvane-launcher", "quorvane"}});
#endif
    std::set<std::string> names;
    for (const auto& [name, file] : releaseFiles) names.insert(name);
    std::set<std::string> installedNames;
    for (const auto& [name, path] : installed) installedNames.insert(name);
    ASSERT_EQ(installedNames, names) << "the installation does not hold every program of this build";
    EXPECT_EQ(installed["quorvane-cli"].parent_path(), prefix / "bin");

    fs::copy_file(QV_TEST_INSTALLED_CLI_UPDATE, installed["quorvane-cli-update"],
                  fs::copy_options::overwrite_existing);
    std::map<std::string, std::string> before;
    for (const auto& [name, path] : installed) before[name] = ReadFile(path);
    for (const auto& [name, program] : reports)
        EXPECT_EQ(Output(Quoted(installed[name]) + " --version"), program + " " + QV_PROJECT_VERSION + "\n")
            << name;

    WriteFile(release / "update.txt", "1.2.0.0");
    for (const auto& [name, file] : releaseFiles) {
        fs::copy_file(file, release / name);
        if (name == "quorvane-launcher" || name == "quorvane-root")
            WriteFile(release / name, ReadFile(file) + kReleaseMark);
        Sign(QV_TEST_RELEASE_KEY, release / "update.txt", release / name, release / (name + ".sig"));
    }
    WriteFile(release / "readme.txt", "Quorvane 1.2\n");
    UpdateServer server(release);

    const std::string cli = Quoted(installed["quorvane-cli"]);
    int status = -1;
    const std::string first = Output(cli + " update --yes --base " + server.Base() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << first;
    EXPECT_NE(first.find("Update完了!"), std::string::npos) << first;

    std::vector<std::string> expectRequests, requests = server.Requests();
    for (const std::string& name : names) {
        // Compared without printing: these are whole executables.
        EXPECT_TRUE(ReadFile(installed[name]) == ReadFile(release / name)) << name << " was not switched";
        EXPECT_TRUE(ReadFile(installed[name].string() + ".bak") == before[name]) << name << "'s backup";
        expectRequests.push_back("/download/Quorvane/" + name);
        expectRequests.push_back("/download/Quorvane/" + name + ".sig");
    }
    for (const auto& [name, program] : reports)
        EXPECT_EQ(Output(Quoted(installed[name]) + " --version"), program + " 1.2.0.0\n") << name;
    EXPECT_EQ(ReadFile(installed["quorvane-cli-update"].parent_path() / "readme.txt"), "Quorvane 1.2\n");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front(), "/download/Quorvane/update.txt");
    EXPECT_EQ(requests.back(), "/download/Quorvane/readme.txt");
    requests = {requests.begin() + 1, requests.end() - 1};
    std::sort(requests.begin(), requests.end());
    std::sort(expectRequests.begin(), expectRequests.end());
    EXPECT_EQ(requests, expectRequests);

    // The helper that runs now is the new one: it knows it is 1.2 and fetches nothing more.
    server.ClearRequests();
    const std::string second = Output(cli + " update --yes --base " + server.Base() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << second;
    EXPECT_NE(second.find("既に最新バージョンです"), std::string::npos) << second;
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/download/Quorvane/update.txt"});
}

}  // namespace
