// Switching the installed programs for their verified new files, and putting a downloaded text in
// place: every path holds a whole old file or a whole new one at every moment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::update {

// One executable of the program as a run handles it.
struct ProgramFile {
    std::string releaseName;  // its name on the server and in the temporary folder
    std::string name;         // the installed file's name
    std::string path;         // where it is installed
    std::string downloaded;   // the verified new file in the private temporary folder
    std::string staged;       // the new file beside the installed one, ready to be renamed over it
    std::string old;          // a second name for the installed file, kept until the switch is done
    mode_t mode = 0;          // the installed file's permissions, which the new one takes over
};

// Renames a file; the switch goes through it so tests can make a step fail.
using RenameFunction = std::function<int(const char* from, const char* to)>;

// Switches every program for its downloaded file, keeping each old one as "<name>.bak". True
// when every program is new; false when the folders hold the old release (or, where a program
// could not be put back, its old file as the backup).
bool ReplaceExecutables(std::vector<ProgramFile>& programs, const RenameFunction& rename);

// Puts the file at from into folder as name (mode 0644), replacing any earlier one in one rename;
// across file systems through a flushed copy beside it. False when it could not.
bool PutInPlace(const std::string& from, const std::string& folder, const std::string& name);

}  // namespace qv::update
