// Small file operations the update client's pieces share: names of paths, whole writes and copies
// that reach the disk, and names reserved beside a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qv::update {

// The folder of a path ("." for a bare name, "/" for a file in the root) and its last name.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Writes all bytes to fd, going on after a partial write or a signal.
bool WriteAll(int fd, const char* data, size_t bytes);
// Copies src into the open file fd in blocks, then flushes it to the disk.
bool CopyInto(const std::string& src, int fd);
// Flushes a folder, so that a name made, renamed or removed in it is on the disk.
void SyncFolder(const std::string& folder);
// A name in folder that nothing uses yet, "<folder>/.<name>.<tag>-XXXXXX", reserved by creating
// an empty file with mode 0600; empty when none can be made.
std::string ReserveName(const std::string& folder, const std::string& name, const char* tag);

}  // namespace qv::update
