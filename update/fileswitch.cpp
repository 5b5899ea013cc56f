#include "update/fileswitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "update/files.h"

namespace qv::update {

namespace {

constexpr const char* kBackupSuffix = ".bak";

// A second name, in the same folder, for the file at path: a hard link where the file system
// has them, otherwise a flushed copy. Returns the new name, or empty.
std::string KeepOldFile(const std::string& path, mode_t mode) {
    const std::string folder = FolderOf(path), name = NameOf(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // link() will not replace a file, so the reserved name is freed just before it; another
        // process taking it in between only makes this try again.
        const std::string old = ReserveName(folder, name, "old");
        if (old.empty()) return {};
        ::unlink(old.c_str());
        if (::link(path.c_str(), old.c_str()) == 0) return old;
        if (errno == EEXIST) continue;
        const int fd = ::open(old.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (fd < 0) return {};
        const bool copied = CopyInto(path, fd);
        ::close(fd);
        if (copied) return old;
        ::unlink(old.c_str());
        return {};
    }
    return {};
}

}  // namespace

// No path ever stands empty: each new file is first made complete beside its program and each
// old one gets a second name, and only then does one rename per program put the new file in
// place. When one of those renames fails, the programs switched before it get their old files
// back, so the folder holds the old release or, once every rename went through, the new one.
// A crash between two renames can leave some programs new and some old, each one whole.
bool ReplaceExecutables(std::vector<ProgramFile>& programs, const RenameFunction& rename) {
    auto discard = [&programs] {
        for (ProgramFile& p : programs) {
            if (!p.staged.empty()) ::unlink(p.staged.c_str());
            if (!p.old.empty()) ::unlink(p.old.c_str());
            p.staged.clear();
            p.old.clear();
        }
    };

    for (ProgramFile& p : programs) {
        struct stat st {};
        bool ok = ::stat(p.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        p.mode = st.st_mode & 07777;
        // Staged in the program's own folder under a name nobody else uses, so that the switch
        // is a rename within one file system.
        if (ok) p.staged = ReserveName(FolderOf(p.path), p.name, "new");
        ok = ok && !p.staged.empty();
        if (ok && rename(p.downloaded.c_str(), p.staged.c_str()) != 0) {
            // Another file system: copy it over and flush it. (The download flushed the file
            // before it got here, so a rename needs nothing more.)
            const int fd = errno == EXDEV ? ::open(p.staged.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
            ok = fd >= 0 && CopyInto(p.downloaded, fd);
            if (fd >= 0) ::close(fd);
        }
        // The new program runs with the same permissions as the one it replaces.
        ok = ok && ::chmod(p.staged.c_str(), p.mode) == 0;
        if (ok) p.old = KeepOldFile(p.path, p.mode);
        if (!ok || p.old.empty()) {
            discard();
            return false;
        }
    }

    for (size_t i = 0; i < programs.size(); ++i) {
        if (rename(programs[i].staged.c_str(), programs[i].path.c_str()) == 0) {
            programs[i].staged.clear();
            continue;
        }
        // Put back what was switched already, newest first. One that cannot go back keeps its
        // old file as the backup, for the user to put back by hand.
        for (size_t j = i; j-- > 0;) {
            ProgramFile& p = programs[j];
            const std::string backup = FolderOf(p.path) + "/" + p.name + kBackupSuffix;
            if (rename(p.old.c_str(), p.path.c_str()) == 0 || rename(p.old.c_str(), backup.c_str()) == 0)
                p.old.clear();
        }
        discard();
        for (const ProgramFile& p : programs) SyncFolder(FolderOf(p.path));
        return false;
    }

    // Every program is new: the second names become the backups, replacing an earlier update's.
    for (ProgramFile& p : programs) {
        const std::string backup = FolderOf(p.path) + "/" + p.name + kBackupSuffix;
        if (rename(p.old.c_str(), backup.c_str()) == 0) p.old.clear();
    }
    discard();
    for (const ProgramFile& p : programs) SyncFolder(FolderOf(p.path));
    return true;
}

bool PutInPlace(const std::string& from, const std::string& folder, const std::string& name) {
    const std::string target = folder + "/" + name;
    if (::rename(from.c_str(), target.c_str()) != 0) {
        if (errno != EXDEV) return false;
        const std::string staged = ReserveName(folder, name, "new");
        const int fd = staged.empty() ? -1 : ::open(staged.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool copied = fd >= 0 && CopyInto(from, fd) && ::fchmod(fd, 0644) == 0;
        if (fd >= 0) ::close(fd);
        if (!copied || ::rename(staged.c_str(), target.c_str()) != 0) {
            if (!staged.empty()) ::unlink(staged.c_str());
            return false;
        }
    } else {
        ::chmod(target.c_str(), 0644);
    }
    SyncFolder(folder);
    return true;
}

}  // namespace qv::update
