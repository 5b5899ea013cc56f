// The update command runs in its own executable: the download stack (libcurl and what it pulls in)
// costs tens of milliseconds at every start, which the disk commands should not pay. In the build
// it lies beside this one; installed, in the folder of programs users do not start by name,
// which is looked at first.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/text/tr.h"

int CmdUpdate(const std::vector<std::string>& args) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path folder = ec ? std::filesystem::path(".") : self.parent_path();
    std::string helper = (folder / QV_CLI_TO_PROGRAMS / "quorvane-cli-update").lexically_normal();
    if (!std::filesystem::exists(helper, ec)) helper = folder / "quorvane-cli-update";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(helper.c_str(), argv.data());
    std::cerr << qv::Format(qv::Tr("Unable to run %1: %2"), helper, std::strerror(errno)) << "\n";
    return qv::cli::kExitFailure;
}
