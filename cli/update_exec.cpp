// The update command runs in its own executable beside this one: the download stack (libcurl and
// what it pulls in) costs tens of milliseconds at every start, which the disk commands should not
// pay.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"

int CmdUpdate(const std::vector<std::string>& args) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string helper = (ec ? std::filesystem::path(".") : self.parent_path()) / "quorvane-cli-update";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(helper.c_str(), argv.data());
    std::cerr << "Unable to run " << helper << ": " << std::strerror(errno) << "\n";
    return qv::cli::kExitFailure;
}
