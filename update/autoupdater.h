// The self-update client: brings the installed program up to the version that the maker
// publishes on its download server. One object serves exactly one run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qv {

// Result codes of CAutoUpdater::RunUpdate. The numbers are what the front ends switch on.
enum UpdateResult : int {
    UPDATE_DONE = 0,             // executable switched and "readme.txt" copied
    UPDATE_OFFLINE = 1,          // no session, or the machine has no network connection
    UPDATE_OPEN_FAILED = 2,      // the server did not answer for one of the three addresses
    UPDATE_CONFIG_FAILED = 3,    // "update.txt" answered, but its first read delivered no byte
    UPDATE_DOWNLOAD_FAILED = 4,  // a download failed, or the executable failed its signature check
    UPDATE_NO_VERSION = 5,       // the running executable's version could not be read
    UPDATE_ALREADY_LATEST = 6,   // the published version is not higher, or it is unreadable
    UPDATE_DECLINED = 7,         // the user answered No
    UPDATE_SWITCH_FAILED = 8,    // switching the executable failed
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
    };

    CAutoUpdater();
    explicit CAutoUpdater(Options options);
    virtual ~CAutoUpdater();
    CAutoUpdater(const CAutoUpdater&) = delete;
    CAutoUpdater& operator=(const CAutoUpdater&) = delete;

    // One complete run against the folder at baseUrl (an absolute http or https address ending
    // in "/"). Returns an UpdateResult. The only thing it shows itself is the question.
    int RunUpdate(const std::string& baseUrl);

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

  private:
    struct Request;

    bool IsConnected();
    // Fetches address; the answer's body goes to sink block by block (at most 4096 bytes each).
    // Returns 0 when the server answered and the body was delivered in full, 1 when the server
    // did not answer at all ("open failed"), 2 when the answer broke off or the sink refused.
    int Fetch(const std::string& address, const std::function<bool(const char*, size_t)>& sink);
    bool ReadBlock(const std::string& address, char* buffer, size_t size, size_t& read, bool& answered);
    int DownloadToFile(const std::string& address, const std::string& localPath);
    std::string GetExecutablePath();
    std::string GetFileVersionString(const std::string& path);
    bool VerifyDownloadedExecutable(const std::string& filePath, const std::string& baseUrl,
                                    const std::string& fileName, const std::string& versionText);
    bool ReplaceExecutable(const std::string& executable, const std::string& newFile);
    std::string MakePrivateTempFolder();

    void* m_hSession = nullptr;  // the transfer handle; null when it could not be made
    Options m_options;
};

// Whether the machine has a network connection: an interface other than loopback that is up
// and carries a route. Reads the kernel's routing tables.
bool IsPlatformConnected();

}  // namespace qv
