// Whether a package manager installed the program: its files are then the package manager's to
// replace, never the update client's.
#pragma once

#include <string>
#include <vector>

namespace qv::update {

// The package (dpkg's name for it) whose file list in infoFolder names one of paths, compared as
// files (device and inode) so that a symlinked folder such as /bin -> /usr/bin still matches;
// empty when none does or infoFolder cannot be read.
std::string OwningPackage(const std::string& infoFolder, const std::vector<std::string>& paths);

}  // namespace qv::update
