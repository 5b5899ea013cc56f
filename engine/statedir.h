// The program's own folder for what must outlive one command: blocks a capacity check saved
// before overwriting them, what a check found about a drive. Root-only, since what it holds is
// copied from raw drives and decides what is later written to them.
#pragma once

#include <string>

namespace qv {

// /var/lib/quorvane, or the folder the environment variable QUORVANE_STATE_DIR names.
std::string StateDirPath();

// The folder, opened by descriptor so that every file in it is reached through the folder that
// was checked, never through a path that could be swapped meanwhile. A folder that is a symbolic
// link, not ours, or writable by anyone else is refused: its files would decide what is written
// to a drive.
class StateDir {
  public:
    StateDir() = default;
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;

    // Opens the folder; with create, makes it first (mode 0700) when it is missing. False with
    // Error() set; also false, with Error() empty, when the folder is missing and create is off.
    bool Open(bool create);
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }
    int Fd() const { return m_fd; }

    // Whether a file of ours is there: a regular file, owned by us, that nobody else can read or
    // write. Anything else under the name is treated as absent.
    bool Has(const std::string& name) const;
    // A whole file of ours (as Has accepts it); false when there is none or it cannot be read.
    bool Read(const std::string& name, std::string* contents) const;
    // Replaces a file whole: written to a temporary file (mode 0600), flushed, renamed over the
    // name, and the folder flushed, so that a crash leaves the old file or the new one.
    bool Write(const std::string& name, const std::string& contents);
    // Removes a file and flushes the folder, so that it does not come back after a crash.
    bool Remove(const std::string& name);
    // Flushes the folder itself: a new or removed name is durable only then.
    bool Sync();

  private:
    std::string m_path;
    std::string m_error;
    int m_fd = -1;
};

}  // namespace qv
