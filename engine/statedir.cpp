/*
 * Keeps the program's state folder open by descriptor and reaches each file through it with the
 * at-calls, so a file is found in the folder that was checked. Open must succeed first: Has, Read,
 * Write, Remove and Sync all return false while the descriptor is -1. Write replaces a file
 * through a temporary name and a rename, then flushes the folder.
 */
#include "engine/statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/device/error.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

constexpr const char* kDefaultStateDir = "/var/lib/quorvane";

// write may take fewer bytes than asked, so the loop advances until all n are written; an
// interrupted call is retried.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// A file of ours as the folder's readers trust it.
bool Trusted(const struct stat& st) {
    // The mask 077 demands that no group or other permission bit is set.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string StateDirPath() {
    const char* env = std::getenv("QUORVANE_STATE_DIR");
    // An empty variable counts as unset and falls back to the default folder.
    return env && *env ? env : kDefaultStateDir;
}

StateDir::~StateDir() {
    if (m_fd >= 0) close(m_fd);
}

bool StateDir::Open(bool create) {
    m_error.clear();
    m_path = StateDirPath();
    if (m_fd >= 0) return true;
    // EEXIST is no failure: an existing folder is checked below like any other.
    if (create && mkdir(m_path.c_str(), 0700) != 0 && errno != EEXIST) {
        m_error = Format(Tr("Cannot create the folder %1: %2"), m_path, dev::SystemErrorText(errno));
        return false;
    }
    // O_NOFOLLOW: a symbolic link in place of the folder could point anywhere.
    const int fd = open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing folder without create returns false with Error() left empty.
        if (errno == ENOENT && !create) return false;
        m_error = Format(Tr("Cannot open the folder %1: %2"), m_path, dev::SystemErrorText(errno));
        return false;
    }
    struct stat st {};
    // The folder must belong to the effective user, and neither group nor others may write it
    // (022); read bits are allowed.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        close(fd);
        m_error = Format(Tr("The folder %1 is not used: it must belong to the user running this program and "
                            "be writable by "
                            "nobody else"),
                         m_path);
        return false;
    }
    m_fd = fd;
    return true;
}

bool StateDir::Has(const std::string& name) const {
    struct stat st {};
    return m_fd >= 0 && fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Trusted(st);
}

bool StateDir::Read(const std::string& name, std::string* contents) const {
    contents->clear();
    if (m_fd < 0) return false;
    const int fd = openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && Trusted(st);
    char buf[4096];
    while (ok) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        contents->append(buf, size_t(r));
    }
    close(fd);
    return ok;
}

bool StateDir::Write(const std::string& name, const std::string& contents) {
    if (m_fd < 0) return false;
    const std::string temp = "." + name + ".new";
    // A temporary file left by an earlier failed write is removed first, so the O_EXCL create can
    // succeed.
    unlinkat(m_fd, temp.c_str(), 0);
    const int fd = openat(m_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data is flushed before the rename, so the name never points at a file whose bytes were
    // not yet on disk.
    const bool written = WriteAll(fd, contents.data(), contents.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || renameat(m_fd, temp.c_str(), m_fd, name.c_str()) != 0) {
        // errno is kept across the unlinkat so the caller sees why the write or rename failed.
        const int e = errno;
        unlinkat(m_fd, temp.c_str(), 0);
        errno = e;
        return false;
    }
    return Sync();
}

bool StateDir::Remove(const std::string& name) {
    if (m_fd < 0) return false;
    // A name that is already absent counts as removed, without a folder flush.
    if (unlinkat(m_fd, name.c_str(), 0) != 0) return errno == ENOENT;
    return Sync();
}

bool StateDir::Sync() {
    return m_fd >= 0 && fsync(m_fd) == 0;
}

}  // namespace qv
