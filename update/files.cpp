/*
 * Shared file helpers: names split at the last "/", writes that retry after a signal, copies that
 * end in fsync, folder flushes, and names reserved with mkstemp. CopyInto builds on WriteAll, and
 * a reserved name stays taken until its caller renames over it or unlinks it.
 */
#include "update/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::update {

namespace {

constexpr size_t kCopyBlockBytes = 4096;

}  // namespace

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A file in the root, such as "/x", has "/" as its folder, not an empty text.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const char* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::write(fd, data, bytes);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes fails rather than looping forever.
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool CopyInto(const std::string& src, int fd) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char block[kCopyBlockBytes];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is end of file; an error other than EINTR also ends the copy, as a failure.
        if (n <= 0) break;
        if (!WriteAll(fd, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // Flushed once, after the last block; a failed fsync fails the copy.
    return ok && ::fsync(fd) == 0;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string ReserveName(const std::string& folder, const std::string& name, const char* tag) {
    std::string path = folder + "/." + name + "." + tag + "-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

}  // namespace qv::update
