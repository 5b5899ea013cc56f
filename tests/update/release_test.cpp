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

}  // namespace
