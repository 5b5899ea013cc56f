// quorvane-cli update [--base URL] [--yes]
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "update/updatecommand.h"

int CmdUpdate(const std::vector<std::string>& args) {
    return RunUpdateCommand(args, CAutoUpdater::Options{}, std::cin, std::cout, std::cerr);
}
