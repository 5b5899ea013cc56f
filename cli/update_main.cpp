// quorvane-cli-update: the update command of quorvane-cli, which runs it from here.
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
    return CmdUpdate(std::vector<std::string>(argv + 1, argv + argc));
}
