#include "autoupdater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "update/buildidentity.h"
#include "update/updateconfig.h"
#include "update/updatemessages.h"

namespace qv {

namespace {

// Transfers and the single read of "update.txt" go through blocks of this size.
constexpr size_t kBlockBytes = 4096;
constexpr const char* kBackupSuffix = ".bak";
constexpr const char* kReadmeName = "readme.txt";
// A text for the user, not a program: far below this.
constexpr uint64_t kMaxReadmeBytes = 1ull << 20;
// An Ed25519 signature is always exactly this long.
constexpr size_t kSignatureBytes = 64;
// How long the transfer loop sleeps at most before it looks at the clock and the abort flag
// again; Abort wakes it at once in any case.
constexpr int kPollMilliseconds = 1000;

enum FetchStatus {
    FETCH_OK,         // the server answered and the whole body went to the sink
    FETCH_NO_ANSWER,  // nothing came back: refused, unreachable, or closed without a reply
    FETCH_BROKEN,     // the answer broke off, stalled, was refused a redirect, or the sink refused a block
    FETCH_TOO_LARGE,  // the body is longer than the caller allows
    FETCH_ABORTED,    // Abort() stopped it
};

struct FetchContext {
    const std::function<bool(const char*, size_t)>* sink;
    uint64_t maxBytes = 0;  // 0: no limit
    uint64_t received = 0;
    bool sinkRefused = false;
    bool tooLarge = false;
};

size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<FetchContext*>(user);
    const size_t bytes = size * count;
    // A server that sent no length, or a wrong one, is held to the limit here.
    if (ctx->maxBytes && bytes > ctx->maxBytes - ctx->received) {
        ctx->tooLarge = true;
        return 0;
    }
    ctx->received += bytes;
    // libcurl hands over at most CURLOPT_BUFFERSIZE bytes per call; keep to our block size even
    // if it ever delivers more, so the sink sees the same blocks on every libcurl version.
    for (size_t done = 0; done < bytes; done += kBlockBytes) {
        const size_t n = std::min(kBlockBytes, bytes - done);
        if (!(*ctx->sink)(data + done, n)) {
            ctx->sinkRefused = true;
            return 0;  // makes libcurl stop the transfer with CURLE_WRITE_ERROR
        }
    }
    return bytes;
}

// Remote file names go into the address escaped: a name with a blank, "#" or "?" must still
// name the file and not change what the address means.
std::string EscapeName(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool IsHttps(const std::string& address) {
    return address.size() >= 8 && strncasecmp(address.c_str(), "https://", 8) == 0;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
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
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// Copies src into the open file fd in blocks, then flushes it to the disk.
bool CopyInto(const std::string& src, int fd) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char block[kBlockBytes];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(fd, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok && ::fsync(fd) == 0;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A name in folder that nothing uses yet, "<folder>/.<name>.<tag>-XXXXXX", reserved by creating
// an empty file with mode 0600; empty when none can be made.
std::string ReserveName(const std::string& folder, const std::string& name, const char* tag) {
    std::string path = folder + "/." + name + "." + tag + "-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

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

// One executable of the program as a run handles it.
struct CAutoUpdater::ProgramFile {
    std::string releaseName;  // its name on the server and in the temporary folder
    std::string name;         // the installed file's name
    std::string path;         // where it is installed
    std::string downloaded;   // the verified new file in the private temporary folder
    std::string staged;       // the new file beside the installed one, ready to be renamed over it
    std::string old;          // a second name for the installed file, kept until the switch is done
    mode_t mode = 0;          // the installed file's permissions, which the new one takes over
};

CAutoUpdater::CAutoUpdater() : CAutoUpdater(Options{}) {}

CAutoUpdater::CAutoUpdater(Options options) : m_options(std::move(options)) {
    static std::once_flag globalInit;
    static bool globalOk = false;
    std::call_once(globalInit, [] { globalOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    // A failure is not reported here: the run then ends as offline.
    if (globalOk) {
        m_hSession = curl_easy_init();
        m_hMulti = curl_multi_init();
    }
    if (!m_options.rename)
        m_options.rename = [](const char* from, const char* to) { return ::rename(from, to); };
}

CAutoUpdater::~CAutoUpdater() {
    if (m_hMulti) curl_multi_cleanup(static_cast<CURLM*>(m_hMulti));
    if (m_hSession) curl_easy_cleanup(static_cast<CURL*>(m_hSession));
}

void CAutoUpdater::Abort() {
    m_bAbort.store(true);
    if (m_hMulti) curl_multi_wakeup(static_cast<CURLM*>(m_hMulti));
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
    if (!m_hSession || !m_hMulti) return false;
    return m_options.connected ? m_options.connected() : IsPlatformConnected();
}

int CAutoUpdater::Fetch(const std::string& address, uint64_t maxBytes,
                        const std::function<bool(const char*, size_t)>& sink) {
    if (m_bAbort.load()) return FETCH_ABORTED;
    CURL* curl = static_cast<CURL*>(m_hSession);
    CURLM* multi = static_cast<CURLM*>(m_hMulti);
    curl_easy_reset(curl);
    FetchContext ctx{&sink, maxBytes};
    // Every file comes from the server itself, never from a cache on the way.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "AutoUpdateAgent");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only web addresses: a redirect must not turn the download into a local file read. An
    // https address stays https all the way: "readme.txt" carries no signature, and even the
    // signed files should not be handed to whoever sits on a plain connection.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(address) ? "https" : "http,https");
    if (!m_options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.caFile.c_str());
    // A server that never answers must not hold the run, and with it the window, for good.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_options.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_options.stallSeconds);
    // A server that announces a longer body is refused before any of it arrives.
    if (maxBytes) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    // The proxy comes from the environment (http_proxy, https_proxy, no_proxy), libcurl's default.

    // The transfer runs through the multi interface so that Abort can wake it from any thread,
    // also while it waits for a connection or for a name to resolve.
    CURLcode rc = CURLE_FAILED_INIT;
    bool aborted = false;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        int running = 1;
        while (running) {
            if (m_bAbort.load()) {
                aborted = true;
                break;
            }
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running && curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
        curl_multi_remove_handle(multi, curl);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Whether the connection was made in full: for https, the handshake finished too.
    curl_off_t connectMicroseconds = 0;
    curl_easy_getinfo(curl, IsHttps(address) ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connectMicroseconds);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (aborted) return FETCH_ABORTED;
    if (ctx.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return FETCH_TOO_LARGE;
    if (ctx.sinkRefused) return FETCH_BROKEN;
    // A server that took the connection and then went silent has answered the open; it stalled,
    // which the caller counts as a failed transfer, not as a server out of reach.
    if (status == 0 && rc == CURLE_OPERATION_TIMEDOUT && connectMicroseconds > 0) return FETCH_BROKEN;
    if (status == 0) return FETCH_NO_ANSWER;
    // The body of the answer is the file, whatever the status: an error page is taken as it is
    // and then fails as a version text or as a signed executable.
    return rc == CURLE_OK ? FETCH_OK : FETCH_BROKEN;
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

// Returns 0 when the file arrived in full, UPDATE_OPEN_FAILED when the server did not answer,
// UPDATE_CANCELLED when the run was aborted, UPDATE_DOWNLOAD_FAILED when the file could not be
// created, the transfer failed or the file is larger than maxBytes. A failed download leaves no
// file behind.
int CAutoUpdater::DownloadToFile(const std::string& address, const std::string& localPath,
                                 uint64_t maxBytes) {
    const int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return UPDATE_DOWNLOAD_FAILED;
    const int status =
        Fetch(address, maxBytes, [fd](const char* data, size_t bytes) { return WriteAll(fd, data, bytes); });
    // The file is complete on the disk before anyone moves it into place.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (status == FETCH_OK && synced && closed) return 0;
    ::unlink(localPath.c_str());
    if (status == FETCH_ABORTED) return UPDATE_CANCELLED;
    return status == FETCH_NO_ANSWER ? UPDATE_OPEN_FAILED : UPDATE_DOWNLOAD_FAILED;
}

std::string CAutoUpdater::OwningPackage(const std::string& infoFolder,
                                        const std::vector<std::string>& paths) {
    struct Wanted {
        std::string tail;  // "/<name>": only list lines that end in it can name the file
        dev_t dev;
        ino_t ino;
    };
    std::vector<Wanted> wanted;
    for (const std::string& path : paths) {
        struct stat st {};
        // The tail is built by appending: GCC 12 at -O3 takes "/" + a temporary string for an
        // overlapping copy (a false -Wrestrict).
        std::string tail = "/";
        tail += NameOf(path);
        if (::stat(path.c_str(), &st) == 0) wanted.push_back({std::move(tail), st.st_dev, st.st_ino});
    }
    if (wanted.empty() || infoFolder.empty()) return {};
    DIR* dir = ::opendir(infoFolder.c_str());
    if (!dir) return {};
    std::string owner;
    while (owner.empty()) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string file = entry->d_name;
        constexpr std::string_view kList = ".list";
        if (file.size() <= kList.size() || file.compare(file.size() - kList.size(), kList.size(), kList) != 0)
            continue;
        std::ifstream list(infoFolder + "/" + file);
        for (std::string line; owner.empty() && std::getline(list, line);) {
            for (const Wanted& w : wanted) {
                if (line.size() < w.tail.size() ||
                    line.compare(line.size() - w.tail.size(), w.tail.size(), w.tail) != 0)
                    continue;
                struct stat st {};
                if (::stat(line.c_str(), &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino) {
                    // "<package>.list", or "<package>:<arch>.list" for a package of several
                    // architectures.
                    owner = file.substr(0, file.size() - kList.size());
                    owner = owner.substr(0, owner.find(':'));
                    break;
                }
            }
        }
    }
    ::closedir(dir);
    return owner;
}

// The running executable first, then every other executable of the program in the same
// installation: run from an installation's folder of programs, each where the install puts it;
// run from anywhere else, each beside it under its release name. Only regular files count: a
// symlink is not ours to replace with a file.
std::vector<CAutoUpdater::ProgramFile> CAutoUpdater::FindProgramFiles(const std::string& runningPath) {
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
    if (const int rc =
            DownloadToFile(baseUrl + EscapeName(program.releaseName), local, m_options.maxExecutableBytes);
        rc != 0)
        return rc;
    std::string signature;
    const int status = Fetch(baseUrl + EscapeName(program.releaseName + ".sig"), kSignatureBytes + 1,
                             [&signature](const char* data, size_t bytes) {
                                 signature.append(data, bytes);
                                 return true;
                             });
    if (status == FETCH_ABORTED) return UPDATE_CANCELLED;
    if (status != FETCH_OK || signature.size() != kSignatureBytes) return UPDATE_DOWNLOAD_FAILED;
    if (!VerifyDownloadedExecutable(local, signature, versionText)) return UPDATE_DOWNLOAD_FAILED;
    program.downloaded = local;
    return 0;
}

// The publisher signs the published version text followed by the executable's bytes with its
// Ed25519 key and puts the 64-byte signature beside the executable as "<name>.sig". Binding
// the version into the signature keeps an older signed executable from being served under a
// newer version number.
//
// Pure Ed25519 has no streaming form: the message must lie in memory as one piece. The file is
// mapped read-only right behind a page that holds the version text, so the message is
// contiguous without copying the executable onto the heap; its pages stay the page cache's,
// which the kernel can drop again, however large the file.
bool CAutoUpdater::VerifyDownloadedExecutable(const std::string& filePath, const std::string& signature,
                                              const std::string& versionText) {
    const std::string pem = ReadPublicKey(m_options);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;

    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const size_t fileBytes = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t head = (versionText.size() / page + 1) * page;  // room for the text, page-aligned
    void* area =
        ::mmap(nullptr, head + fileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool mapped = area != MAP_FAILED;
    char* base = static_cast<char*>(area);
    if (mapped && fileBytes > 0)
        mapped = ::mmap(base + head, fileBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
    ::close(fd);
    bool ok = false;
    if (mapped) {
        char* message = base + head - versionText.size();
        std::memcpy(message, versionText.data(), versionText.size());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
             EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(message),
                              versionText.size() + fileBytes) == 1;
    }
    if (area != MAP_FAILED) ::munmap(area, head + fileBytes);
    return ok;
}

// Switches every program for its verified new file, keeping each old one as "<name>.bak".
// No path ever stands empty: each new file is first made complete beside its program and each
// old one gets a second name, and only then does one rename per program put the new file in
// place. When one of those renames fails, the programs switched before it get their old files
// back, so the folder holds the old release or, once every rename went through, the new one.
// A crash between two renames can leave some programs new and some old, each one whole.
bool CAutoUpdater::ReplaceExecutables(std::vector<ProgramFile>& programs) {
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
        if (ok && m_options.rename(p.downloaded.c_str(), p.staged.c_str()) != 0) {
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
        if (m_options.rename(programs[i].staged.c_str(), programs[i].path.c_str()) == 0) {
            programs[i].staged.clear();
            continue;
        }
        // Put back what was switched already, newest first. One that cannot go back keeps its
        // old file as the backup, for the user to put back by hand.
        for (size_t j = i; j-- > 0;) {
            ProgramFile& p = programs[j];
            const std::string backup = FolderOf(p.path) + "/" + p.name + kBackupSuffix;
            if (m_options.rename(p.old.c_str(), p.path.c_str()) == 0 ||
                m_options.rename(p.old.c_str(), backup.c_str()) == 0)
                p.old.clear();
        }
        discard();
        for (const ProgramFile& p : programs) SyncFolder(FolderOf(p.path));
        return false;
    }

    // Every program is new: the second names become the backups, replacing an earlier update's.
    for (ProgramFile& p : programs) {
        const std::string backup = FolderOf(p.path) + "/" + p.name + kBackupSuffix;
        if (m_options.rename(p.old.c_str(), backup.c_str()) == 0) p.old.clear();
    }
    discard();
    for (const ProgramFile& p : programs) SyncFolder(FolderOf(p.path));
    return true;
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
    char buffer[kBlockBytes] = {};
    size_t read = 0;
    const int status = Fetch(baseUrl + "update.txt", 0, [&](const char* data, size_t bytes) {
        const size_t n = std::min(bytes, sizeof buffer - read);
        std::memcpy(buffer + read, data, n);
        read += n;
        return read < sizeof buffer;  // one block at most: the rest of a longer answer is not read
    });
    if (status == FETCH_ABORTED) return UPDATE_CANCELLED;
    if (status == FETCH_NO_ANSWER) return UPDATE_OPEN_FAILED;
    // A text that broke off or stalled before its block was full is not the published version.
    const bool cutByUs = read == sizeof buffer;
    if (read == 0 || (status != FETCH_OK && !cutByUs)) return UPDATE_CONFIG_FAILED;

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
    if (!ReplaceExecutables(programs)) return UPDATE_SWITCH_FAILED;

    // "readme.txt" arrives in the private folder first, so a failed download never leaves a
    // partial text in the program folder; then it replaces any earlier one in one rename.
    const std::string readmeTemp = removeTemp.path + "/" + kReadmeName;
    if (const int rc = DownloadToFile(baseUrl + kReadmeName, readmeTemp, kMaxReadmeBytes); rc != 0) return rc;
    const std::string folder = FolderOf(executable);
    const std::string readmeFile = folder + "/" + kReadmeName;
    if (::rename(readmeTemp.c_str(), readmeFile.c_str()) != 0) {
        if (errno != EXDEV) return UPDATE_DOWNLOAD_FAILED;
        const std::string staged = ReserveName(folder, kReadmeName, "new");
        const int fd = staged.empty() ? -1 : ::open(staged.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool copied = fd >= 0 && CopyInto(readmeTemp, fd) && ::fchmod(fd, 0644) == 0;
        if (fd >= 0) ::close(fd);
        if (!copied || ::rename(staged.c_str(), readmeFile.c_str()) != 0) {
            if (!staged.empty()) ::unlink(staged.c_str());
            return UPDATE_DOWNLOAD_FAILED;
        }
    } else {
        ::chmod(readmeFile.c_str(), 0644);
    }
    SyncFolder(folder);
    return UPDATE_DONE;
}

bool IsPlatformConnected() {
    // Interfaces that are up and running, loopback left out.
    std::set<std::string> up;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        const unsigned flags = it->ifa_flags;
        if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) up.insert(it->ifa_name);
    }
    ::freeifaddrs(list);
    if (up.empty()) return false;

    // An IPv4 route through one of them.
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);  // the header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flagsHex;
        if (!(fields >> iface >> dest >> gateway >> flagsHex)) continue;
        if (up.count(iface) && (std::strtoul(flagsHex.c_str(), nullptr, 16) & RTF_UP)) return true;
    }
    // An IPv6 route through one of them, other than the link-local and multicast routes every
    // interface carries.
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string dest, destLen, src, srcLen, nextHop, metric, refCount, use, flagsHex, iface;
        if (!(fields >> dest >> destLen >> src >> srcLen >> nextHop >> metric >> refCount >> use >>
              flagsHex >> iface))
            continue;
        if (dest.rfind("fe80", 0) == 0 || dest.rfind("ff", 0) == 0) continue;
        if (up.count(iface) && (std::strtoul(flagsHex.c_str(), nullptr, 16) & RTF_UP)) return true;
    }
    return false;
}

}  // namespace qv
