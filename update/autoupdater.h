// The self-update client: brings the installed program up to the version that the maker
// publishes on its download server. One object serves exactly one run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/transfer.h"

namespace qv {

namespace update {
struct ProgramFile;
}

// Result codes of CAutoUpdater::RunUpdate. The numbers are what the front ends switch on.
enum UpdateResult : int {
    UPDATE_DONE = 0,             // every program switched and "readme.txt" copied
    UPDATE_OFFLINE = 1,          // no session, or the machine has no network connection
    UPDATE_OPEN_FAILED = 2,      // the server did not answer for one of the addresses
    UPDATE_CONFIG_FAILED = 3,    // "update.txt" delivered no byte: empty, broken off or stalled
    UPDATE_DOWNLOAD_FAILED = 4,  // a download failed, stalled or was too large, or a signature failed
    UPDATE_NO_VERSION = 5,       // the running executable's version could not be read
    UPDATE_ALREADY_LATEST = 6,   // the published version is not higher, or it is unreadable
    UPDATE_DECLINED = 7,         // the user answered No
    UPDATE_SWITCH_FAILED = 8,    // switching the programs failed; the old ones are in place
    UPDATE_PACKAGE_MANAGED = 9,  // a package manager installed the program; nothing was changed
    UPDATE_CANCELLED = 10,       // Abort() ended the run; nobody is left to be told
};

// Asks the user "update to the latest version?"; true means Yes. The GUI shows a message box,
// the command line asks on the terminal, tests answer from a script.
using UpdateQuestion = std::function<bool(const std::string& text)>;

class CAutoUpdater {
  public:
    // Everything a run takes from its surroundings. The defaults are the installed program's:
    // the build's publisher key, the process's own executable, the system's temporary folder
    // and the platform's view of the network. Front ends only supply the question; tests
    // point the other fields at their own key, a copy of a program and an injected answer.
    struct Options {
        std::string publicKeyPem;         // empty: the key the build was configured with
        std::string executablePath;       // empty: /proc/self/exe resolved
        std::string tempFolder;           // empty: $TMPDIR, else /tmp
        std::function<bool()> connected;  // empty: ask the platform (IsPlatformConnected)
        UpdateQuestion question;          // empty: the question is answered No
        // Renames a file; the switch goes through it so tests can make a step fail.
        std::function<int(const char* from, const char* to)> rename;

        // A server that takes longer than this to accept the connection (with TLS, to finish
        // the handshake) counts as not answering.
        long connectTimeoutSeconds = 30;
        // A transfer that moves fewer than one byte a second over this many seconds has stalled
        // and fails; so does a server that accepts and then never answers.
        long stallSeconds = 60;
        // The largest executable a release may carry; a larger one fails as a download.
        uint64_t maxExecutableBytes = 256ull << 20;
        // Certificates to trust for https instead of the system's; tests name their own.
        std::string caFile;
        // Where dpkg keeps its lists of installed files; a program that one of them names is
        // the package manager's to update. Empty: no package manager is asked.
        std::string dpkgInfoFolder = "/var/lib/dpkg/info";
    };

    CAutoUpdater();
    explicit CAutoUpdater(Options options);
    virtual ~CAutoUpdater();
    CAutoUpdater(const CAutoUpdater&) = delete;
    CAutoUpdater& operator=(const CAutoUpdater&) = delete;

    // One complete run against the folder at baseUrl (an absolute http or https address ending
    // in "/"). Returns an UpdateResult. The only thing it shows itself is the question.
    int RunUpdate(const std::string& baseUrl);

    // Ends a run that is under way on another thread as soon as it can: a transfer stops at
    // once, and the run returns UPDATE_CANCELLED before it switches anything. A switch that has
    // begun is finished, since stopping halfway would leave old and new programs mixed.
    // Safe to call from any thread, before or during RunUpdate.
    void Abort();

    // 1 when first is higher, -1 when lower, 0 when equal, -21 when first is unreadable,
    // -22 when second is unreadable. Up to four "."-separated decimal components; runs of
    // "." count as one separator; missing trailing components are 0.
    static int CompareVersions(std::string first, std::string second);
    // True when every character is a decimal digit; an empty text counts as numeric.
    static bool IsNumeric(std::string text);

    // The program's own version as four components ("1.1.0.0"), from the build.
    static std::string ProgramVersion();
    // The download address the build was configured with.
    static std::string DefaultBaseUrl();
    // One executable the program installs.
    struct ProgramExecutable {
        std::string releaseName;    // its file's name in a release: unique among them
        std::string folder;         // where it is installed, relative to the folder of programs
        std::string installedName;  // its file's name there
    };
    // Every executable the program installs. A run switches each one it finds in the running
    // installation, together with the running executable: where that runs from the folder of
    // programs of an installation (InstalledProgramFolder), each where the install put it;
    // anywhere else (the build tree, a folder of copies), each beside it under its release name.
    static std::vector<ProgramExecutable> ProgramExecutables();
    // The folder of programs as the build installs it: relative to the install prefix
    // ("libexec/quorvane"), or absolute.
    static std::string InstalledProgramFolder();
    // The package (dpkg's name for it) whose file list names one of paths, compared as files
    // (device and inode) so that a symlinked folder such as /bin -> /usr/bin still matches;
    // empty when none does or infoFolder cannot be read.
    static std::string OwningPackage(const std::string& infoFolder, const std::vector<std::string>& paths);

  private:
    bool IsConnected();
    update::TransferLimits Limits() const;
    // Fetches address into a new file at localPath. Returns 0, or the run's result
    // (UPDATE_OPEN_FAILED, UPDATE_CANCELLED, UPDATE_DOWNLOAD_FAILED); a failed download leaves no
    // file behind.
    int DownloadToFile(const std::string& address, const std::string& localPath, uint64_t maxBytes);
    std::string GetExecutablePath();
    std::string GetFileVersionString(const std::string& path);
    std::vector<update::ProgramFile> FindProgramFiles(const std::string& executable);
    int DownloadProgram(update::ProgramFile& program, const std::string& baseUrl,
                        const std::string& tempFolder, const std::string& versionText);
    std::string MakePrivateTempFolder();

    std::atomic<bool> m_bAbort{false};
    Options m_options;
    update::Transfer m_transfer{m_bAbort};  // after the flag it reads
};

}  // namespace qv
