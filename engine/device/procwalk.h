// The processes of this machine that hold a device, from one walk over /proc: the in-use checks
// ask who has a block device open, unmounting asks who uses the files of a file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::dev {

struct ProcessUse {
    int pid = 0;
    std::string comm;
};

// The processes that have the block device devno open, through any node, from /proc/*/fd.
// Sorted by pid.
std::vector<ProcessUse> ProcessesWithOpen(dev_t devno);

// The processes that use files of the file system on devno: an open descriptor, the working or
// root folder, the program itself, or a mapped file. Sorted by pid.
std::vector<ProcessUse> ProcessesUsing(dev_t devno);

// The first line of a small file (a process's comm), without its line end and trailing blanks.
std::string ReadFirstLine(const std::string& path);

}  // namespace qv::dev
