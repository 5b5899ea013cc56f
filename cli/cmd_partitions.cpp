// Placeholder for the partition commands until they land; drives lists what sysfs shows.
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/device/sysfs.h"

int CmdDrives(const std::vector<std::string>& words) {
    qv::cli::Args args;
    std::string error;
    if (!qv::cli::ParseArgs(words, {"--image"}, {"--json"}, &args, &error) || !args.positional.empty()) {
        std::cerr << (error.empty() ? "drives takes no DRIVE" : error) << "\n";
        return qv::cli::kExitUsage;
    }
    for (const std::string& d : qv::dev::WholeDiskNodes()) std::cout << d << "\n";
    for (const std::string& i : args.values["--image"]) std::cout << i << "\n";
    return qv::cli::kExitOk;
}

namespace {
int NotYet(const char* what) {
    std::cerr << what << " is not available yet\n";
    return qv::cli::kExitFailure;
}
}  // namespace

int CmdScan(const std::vector<std::string>&) { return NotYet("scan"); }
int CmdCreate(const std::vector<std::string>&) { return NotYet("create"); }
int CmdDelete(const std::vector<std::string>&) { return NotYet("delete"); }
int CmdInit(const std::vector<std::string>&) { return NotYet("init"); }
