// quorvane-cli-update: the update command of quorvane-cli, which runs it from here.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "update/buildidentity.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "quorvane-cli-update " << qv::BuildVersion() << "\n";
        return 0;
    }
    return CmdUpdate(std::vector<std::string>(argv + 1, argv + argc));
}
