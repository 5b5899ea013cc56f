// The commands of quorvane-cli. Each takes the words after its name and returns the exit
// status: 0 success, 1 failure (the failure chain printed to stderr), 2 usage error.
#pragma once

#include <string>
#include <vector>

int CmdDrives(const std::vector<std::string>& args);
int CmdScan(const std::vector<std::string>& args);
int CmdCreate(const std::vector<std::string>& args);
int CmdDelete(const std::vector<std::string>& args);
int CmdInit(const std::vector<std::string>& args);
int CmdFormat(const std::vector<std::string>& args);
int CmdUpdate(const std::vector<std::string>& args);
int CmdCheck(const std::vector<std::string>& args);
int CmdUndo(const std::vector<std::string>& args);
