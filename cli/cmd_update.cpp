// quorvane-cli update [--base URL] [--yes]
#include "update/updatecommand.h"

#include <iostream>
#include <string>
#include <vector>

int CmdUpdate(const std::vector<std::string>& args) {
    return RunUpdateCommand(args, CAutoUpdater::Options{}, std::cin, std::cout, std::cerr);
}
