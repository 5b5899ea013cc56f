// The update client's run: what is installed, what the server publishes, the question, then the
// downloads and the switch. The transfer (transfer.cpp), the signature check (signature.cpp), the
// switching of files (fileswitch.cpp) and the look into the package manager's lists
// (ownership.cpp) each live in a file of their own.
#include "autoupdater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "update/buildidentity.h"
#include "update/files.h"
#include "update/fileswitch.h"
#include "update/ownership.h"
#include "update/signature.h"
#include "update/updateconfig.h"
#include "update/updatemessages.h"

namespace qv {

using update::FolderOf;
using update::NameOf;
using update::ProgramFile;

namespace {

constexpr const char* kReadmeName = "readme.txt";
// A text for the user, not a program: far below this.
constexpr uint64_t kMaxReadmeBytes = 1ull << 20;

// Parses a version text into components, index 3 the most significant. False when the text is
// unreadable: no component at all, a fifth component, a character other than a digit, or a
// component beyond what a 32-bit signed integer holds (which must not wrap into a small number).
bool ParseVersion(std::string text, int32_t out[4]) {
    text.resize(std::strlen(text.c_str()));
    for (int i = 0; i < 4; ++i) out[i] = 0;
    int index = 3;
    bool anyToken = false;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') {
            ++pos;
            continue;
        }
        const size_t end = text.find('.', pos);
        const std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end;
        anyToken = true;
        if (index < 0) return false;
        if (!CAutoUpdater::IsNumeric(token)) return false;
        int64_t value = 0;
        for (char c : token) {
            value = value * 10 + (c - '0');
            if (value > INT32_MAX) return false;
        }
        out[index--] = static_cast<int32_t>(value);
    }
    return anyToken;
}

// The program's path as it was when the process started. Once an update has replaced the file,
// the kernel names the running image "<path> (deleted)", and a second update in the same session
// must still find the program under its own name.
std::string ReadOwnPath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}
const std::string g_strStartupExecutable = ReadOwnPath();

std::string ReadPublicKey(const CAutoUpdater::Options& options) {
    return options.publicKeyPem.empty() ? std::string(BuildUpdatePublicKeyPem()) : options.publicKeyPem;
}

// Splits a list of the build's ("a;b;c", or "a:b:c").
std::vector<std::string> SplitList(const std::string& list, char separator = ';') {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, separator);)
        if (!item.empty()) items.push_back(item);
    return items;
}

// A path with its "." and ".." resolved by text and no "/" at the end.
std::string NormalPath(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Whether folder is the folder of programs of an installation: the install's own, or a folder
// that ends in its path below the prefix, so that an install under any prefix is one.
bool IsInstalledProgramFolder(const std::string& folder) {
    const std::string installed = NormalPath(CAutoUpdater::InstalledProgramFolder());
    const std::string here = NormalPath(folder);
    if (installed.empty() || installed == ".") return false;
    if (installed.front() == '/') return here == installed;
    return here.size() > installed.size() &&
           here.compare(here.size() - installed.size(), installed.size(), installed) == 0 &&
           here[here.size() - installed.size() - 1] == '/';
}

// Removes the folder and everything in it when the run ends, whatever the way.
struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

CAutoUpdater::CAutoUpdater() : CAutoUpdater(Options{}) {}

CAutoUpdater::CAutoUpdater(Options options) : m_options(std::move(options)) {
    if (!m_options.rename)
        m_options.rename = [](const char* from, const char* to) { return ::rename(from, to); };
}

CAutoUpdater::~CAutoUpdater() = default;

void CAutoUpdater::Abort() {
    m_bAbort.store(true);
    m_transfer.Wake();
}

std::string CAutoUpdater::ProgramVersion() {
    return BuildVersion();
}

std::string CAutoUpdater::DefaultBaseUrl() {
    return QUORVANE_UPDATE_BASE_URL;
}

std::vector<CAutoUpdater::ProgramExecutable> CAutoUpdater::ProgramExecutables() {
    std::vector<ProgramExecutable> programs;
    for (const std::string& entry : SplitList(QUORVANE_PROGRAM_EXECUTABLES)) {
        const std::vector<std::string> fields = SplitList(entry, ':');
        if (fields.size() == 3) programs.push_back({fields[0], fields[1], fields[2]});
    }
    return programs;
}

std::string CAutoUpdater::InstalledProgramFolder() {
    return QUORVANE_PROGRAM_FOLDER;
}

std::string CAutoUpdater::OwningPackage(const std::string& infoFolder,
                                        const std::vector<std::string>& paths) {
    return update::OwningPackage(infoFolder, paths);
}

bool CAutoUpdater::IsNumeric(std::string text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int CAutoUpdater::CompareVersions(std::string first, std::string second) {
    int32_t a[4], b[4];
    if (!ParseVersion(std::move(first), a)) return -21;
    if (!ParseVersion(std::move(second), b)) return -22;
    for (int i = 3; i >= 0; --i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

bool CAutoUpdater::IsConnected() {
    if (!m_transfer.Ready()) return false;
    return m_options.connected ? m_options.connected() : IsPlatformConnected();
}

update::TransferLimits CAutoUpdater::Limits() const {
    return {m_options.connectTimeoutSeconds, m_options.stallSeconds, m_options.caFile};
}

std::string CAutoUpdater::GetExecutablePath() {
    if (!m_options.executablePath.empty()) return m_options.executablePath;
    return g_strStartupExecutable;
}

// The version of the program at path. The build stamps the version into the program itself,
// so what is left to read from the file is whether it is there to be read at all.
std::string CAutoUpdater::GetFileVersionString(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::access(path.c_str(), R_OK) != 0) return {};
    return ProgramVersion();
}

int CAutoUpdater::DownloadToFile(const std::string& address, const std::string& localPath,
                                 uint64_t maxBytes) {
    const update::FetchStatus status = m_transfer.FetchToFile(address, localPath, maxBytes, Limits());
    if (status == update::FETCH_OK) return 0;
    if (status == update::FETCH_ABORTED) return UPDATE_CANCELLED;
    return status == update::FETCH_NO_ANSWER ? UPDATE_OPEN_FAILED : UPDATE_DOWNLOAD_FAILED;
}

// The running executable first, then every other executable of the program in the same
// installation: run from an installation's folder of programs, each where the install puts it;
// run from anywhere else, each beside it under its release name. Only regular files count: a
// symlink is not ours to replace with a file.
std::vector<ProgramFile> CAutoUpdater::FindProgramFiles(const std::string& runningPath) {
    const std::string executable = NormalPath(runningPath);
    const std::string folder = FolderOf(executable);
    const bool installed = IsInstalledProgramFolder(folder);
    const std::vector<ProgramExecutable> known = ProgramExecutables();

    std::vector<ProgramFile> programs;
    auto add = [&programs](const std::string& releaseName, const std::string& path) {
        for (const ProgramFile& p : programs)
            if (p.path == path || p.releaseName == releaseName) return;
        programs.emplace_back();
        programs.back().releaseName = releaseName;
        programs.back().name = NameOf(path);
        programs.back().path = path;
    };
    auto where = [&](const ProgramExecutable& p) {
        if (!installed) return folder + "/" + p.releaseName;
        return NormalPath(folder + "/" + p.folder + "/" + p.installedName);
    };
    // A program the build does not know (a renamed copy) is asked for under its own name.
    std::string running = NameOf(executable);
    for (const ProgramExecutable& p : known)
        if (where(p) == executable) running = p.releaseName;
    add(running, executable);
    for (const ProgramExecutable& p : known) {
        const std::string path = where(p);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(p.releaseName, path);
    }
    return programs;
}

// Downloads one executable and its signature and checks them. Returns 0, or the run's result.
int CAutoUpdater::DownloadProgram(ProgramFile& program, const std::string& baseUrl,
                                  const std::string& tempFolder, const std::string& versionText) {
    const std::string local = tempFolder + "/" + program.releaseName;
    if (const int rc = DownloadToFile(baseUrl + update::EscapeName(program.releaseName), local,
                                      m_options.maxExecutableBytes);
        rc != 0)
        return rc;
    std::string signature;
    const update::FetchStatus status = m_transfer.Fetch(
        baseUrl + update::EscapeName(program.releaseName + ".sig"), update::kSignatureBytes + 1,
        [&signature](const char* data, size_t bytes) {
            signature.append(data, bytes);
            return true;
        },
        Limits());
    if (status == update::FETCH_ABORTED) return UPDATE_CANCELLED;
    if (status != update::FETCH_OK || signature.size() != update::kSignatureBytes)
        return UPDATE_DOWNLOAD_FAILED;
    if (!update::VerifySignedFile(ReadPublicKey(m_options), local, signature, versionText))
        return UPDATE_DOWNLOAD_FAILED;
    program.downloaded = local;
    return 0;
}

// A folder of our own for the download, made fresh for this run inside the system's temporary
// folder. A fixed name there could be made in advance or linked elsewhere by another user.
std::string CAutoUpdater::MakePrivateTempFolder() {
    std::string root = m_options.tempFolder;
    if (root.empty()) {
        const char* env = std::getenv("TMPDIR");
        root = env && *env ? env : "/tmp";
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::string folder = root + "/quorvane-update-XXXXXX";
    if (!::mkdtemp(folder.data())) return {};
    return folder;
}

int CAutoUpdater::RunUpdate(const std::string& baseUrl) {
    const std::string executable = GetExecutablePath();
    std::vector<ProgramFile> programs = FindProgramFiles(executable);

    // A program the package manager installed is the package manager's to update: replacing
    // its files here would leave the package database describing files that are no longer
    // there. Nothing is fetched and nothing changes.
    std::vector<std::string> paths;
    for (const ProgramFile& p : programs) paths.push_back(p.path);
    if (!OwningPackage(m_options.dpkgInfoFolder, paths).empty()) return UPDATE_PACKAGE_MANAGED;

    if (!IsConnected()) return UPDATE_OFFLINE;

    // The published version: one read of at most one block.
    char buffer[update::kBlockBytes] = {};
    size_t read = 0;
    const update::FetchStatus status = m_transfer.Fetch(
        baseUrl + "update.txt", 0,
        [&](const char* data, size_t bytes) {
            const size_t n = std::min(bytes, sizeof buffer - read);
            std::memcpy(buffer + read, data, n);
            read += n;
            return read < sizeof buffer;  // one block at most: the rest of a longer answer is not read
        },
        Limits());
    if (status == update::FETCH_ABORTED) return UPDATE_CANCELLED;
    if (status == update::FETCH_NO_ANSWER) return UPDATE_OPEN_FAILED;
    // A text that broke off or stalled before its block was full is not the published version.
    const bool cutByUs = read == sizeof buffer;
    if (read == 0 || (status != update::FETCH_OK && !cutByUs)) return UPDATE_CONFIG_FAILED;

    const std::string fileVersion = GetFileVersionString(executable);
    if (fileVersion.empty()) return UPDATE_NO_VERSION;

    const std::string updateVersion(buffer, ::strnlen(buffer, read));
    if (CompareVersions(updateVersion, fileVersion) != 1) return UPDATE_ALREADY_LATEST;

    const bool yes = m_options.question && m_options.question(UpdateQuestionText());
    if (m_bAbort.load()) return UPDATE_CANCELLED;
    if (!yes) return UPDATE_DECLINED;

    RemoveFolder removeTemp{MakePrivateTempFolder()};
    if (removeTemp.path.empty()) return UPDATE_DOWNLOAD_FAILED;

    // Every program is downloaded and verified before any is switched: a release with one bad
    // file changes nothing.
    for (ProgramFile& p : programs)
        if (const int rc = DownloadProgram(p, baseUrl, removeTemp.path, updateVersion); rc != 0) return rc;

    // The last point at which a run can stop without leaving anything half done.
    if (m_bAbort.load()) return UPDATE_CANCELLED;
    if (!update::ReplaceExecutables(programs, m_options.rename)) return UPDATE_SWITCH_FAILED;

    // "readme.txt" arrives in the private folder first, so a failed download never leaves a
    // partial text in the program folder; then it replaces any earlier one in one rename.
    const std::string readmeTemp = removeTemp.path + "/" + kReadmeName;
    if (const int rc = DownloadToFile(baseUrl + kReadmeName, readmeTemp, kMaxReadmeBytes); rc != 0) return rc;
    if (!update::PutInPlace(readmeTemp, FolderOf(executable), kReadmeName)) return UPDATE_DOWNLOAD_FAILED;
    return UPDATE_DONE;
}

}  // namespace qv
