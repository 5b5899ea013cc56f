// quorvane-cli update [--base URL] [--yes]
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "update/updatecommand.h"

int CmdUpdate(const std::vector<std::string>& args) {
    // Default updater options and the standard streams go to the update command, whose status is
    // returned unchanged.
    return qv::RunUpdateCommand(args, qv::CAutoUpdater::Options{}, std::cin, std::cout, std::cerr);
}
