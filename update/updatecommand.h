// The command line's "update [--base URL] [--yes]": the same run as the About box's button,
// with the question asked on the terminal.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "autoupdater.h"

namespace qv {

// args are the words after "update". options carries everything but the question, which this
// function asks on in/out itself; the command line passes the defaults, tests their own copy
// of a program. The publisher key is never taken from the command line.
// Returns the exit status: 0 for results 0, 6 and 7, 1 for the other results, 2 for a usage error.
int RunUpdateCommand(const std::vector<std::string>& args, CAutoUpdater::Options options, std::istream& in,
                     std::ostream& out, std::ostream& err);

}  // namespace qv
