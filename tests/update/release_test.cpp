// The installed programs as a user runs them: their versions, and quorvane-cli update replacing
// every program of a copied install folder with a release built and signed at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "updatefixture.h"

using namespace updatetest;

namespace {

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
        EXPECT_EQ(Output("'" + path + "' --version", &status), name + " " + QV_PROJECT_VERSION + "\n");
        EXPECT_EQ(status, 0) << name;
    }
}

// What a user of an installed copy meets: quorvane-cli update runs in its helper, which
// replaces the command line, itself and the window beside them, and afterwards each reports the
// new version; the next update runs in the new helper and finds nothing newer. The install is a
// copied folder; the release is built at test time and signed with the test key.
TEST(CommandLineUpdate, ReplacesEveryProgramOfTheInstall) {
    ScratchFolder root;
    const fs::path install = root.path() / "bin";
    const fs::path release = root.path() / "release";
    fs::create_directories(install);
    fs::create_directories(release);
    // The window is a large Qt program; a script that answers --version as it does stands in
    // for it, which is all the switch looks at.
    auto window = [](const std::string& version) { return "#!/bin/sh\necho quorvane " + version + "\n"; };

    fs::copy_file(QV_CLI, install / "quorvane-cli");
    fs::copy_file(QV_TEST_INSTALLED_CLI_UPDATE, install / "quorvane-cli-update");
    WriteFile(install / "quorvane", window(QV_PROJECT_VERSION));
    ::chmod((install / "quorvane").c_str(), 0755);

    WriteFile(release / "update.txt", "1.2.0.0");
    fs::copy_file(QV_TEST_RELEASE_CLI, release / "quorvane-cli");
    fs::copy_file(QV_TEST_RELEASE_CLI_UPDATE, release / "quorvane-cli-update");
    WriteFile(release / "quorvane", window("1.2.0.0"));
    WriteFile(release / "readme.txt", "Quorvane 1.2\n");
    for (const char* name : {"quorvane-cli", "quorvane-cli-update", "quorvane"})
        Sign(QV_TEST_RELEASE_KEY, release / "update.txt", release / name,
             release / (std::string(name) + ".sig"));
    UpdateServer server(release);

    const std::string cli = "'" + (install / "quorvane-cli").string() + "'";
    int status = -1;
    const std::string first = Output(cli + " update --yes --base " + server.Base() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << first;
    EXPECT_NE(first.find("Update完了!"), std::string::npos) << first;

    for (const char* name : {"quorvane-cli", "quorvane-cli-update", "quorvane"}) {
        EXPECT_EQ(Output("'" + (install / name).string() + "' --version"), std::string(name) + " 1.2.0.0\n");
        EXPECT_EQ(Output("'" + (install / (std::string(name) + ".bak")).string() + "' --version"),
                  std::string(name) + " " + QV_PROJECT_VERSION + "\n");
    }
    EXPECT_EQ(ReadFile(install / "readme.txt"), "Quorvane 1.2\n");

    // The helper that runs now is the new one: it knows it is 1.2 and fetches nothing more.
    server.ClearRequests();
    const std::string second = Output(cli + " update --yes --base " + server.Base() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << second;
    EXPECT_NE(second.find("既に最新バージョンです"), std::string::npos) << second;
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"/download/Quorvane/update.txt"});
}

}  // namespace
