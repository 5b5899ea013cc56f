#include "autoupdater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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
#include <vector>

#include "update/buildidentity.h"
#include "update/updateconfig.h"

namespace qv {

namespace {

// Transfers and the single read of "update.txt" go through blocks of this size.
constexpr size_t kBlockBytes = 4096;
constexpr const char* kQuestion = "最新バージョンにUpdateしますか?";
constexpr const char* kBackupName = "OldExecutable.bak";
constexpr const char* kReadmeName = "readme.txt";
// An Ed25519 signature is always exactly this long.
constexpr size_t kSignatureBytes = 64;

enum FetchStatus {
    FETCH_OK,         // the server answered and the whole body went to the sink
    FETCH_NO_ANSWER,  // nothing came back: refused, unreachable, or closed without a reply
    FETCH_BROKEN,     // the answer broke off, or the sink refused a block
};

struct FetchContext {
    const std::function<bool(const char*, size_t)>* sink;
    bool sinkRefused = false;
};

size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<FetchContext*>(user);
    const size_t bytes = size * count;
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

}  // namespace

CAutoUpdater::CAutoUpdater() : CAutoUpdater(Options{}) {}

CAutoUpdater::CAutoUpdater(Options options) : m_options(std::move(options)) {
    static std::once_flag globalInit;
    static bool globalOk = false;
    std::call_once(globalInit, [] { globalOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    // A failure is not reported here: the run then ends as offline.
    if (globalOk) m_hSession = curl_easy_init();
    if (!m_options.rename)
        m_options.rename = [](const char* from, const char* to) { return ::rename(from, to); };
}

CAutoUpdater::~CAutoUpdater() {
    if (m_hSession) curl_easy_cleanup(static_cast<CURL*>(m_hSession));
}

std::string CAutoUpdater::ProgramVersion() {
    return BuildVersion();
}

std::string CAutoUpdater::DefaultBaseUrl() {
    return QUORVANE_UPDATE_BASE_URL;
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
    if (!m_hSession) return false;
    return m_options.connected ? m_options.connected() : IsPlatformConnected();
}

int CAutoUpdater::Fetch(const std::string& address, const std::function<bool(const char*, size_t)>& sink) {
    CURL* curl = static_cast<CURL*>(m_hSession);
    curl_easy_reset(curl);
    FetchContext ctx{&sink};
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
    // Only web addresses: a redirect must not turn the download into a local file read.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    // The proxy comes from the environment (http_proxy, https_proxy, no_proxy), libcurl's default.
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (ctx.sinkRefused) return FETCH_BROKEN;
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
// UPDATE_DOWNLOAD_FAILED when the file could not be created or the transfer failed. A failed
// download leaves no file behind.
int CAutoUpdater::DownloadToFile(const std::string& address, const std::string& localPath) {
    const int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return UPDATE_DOWNLOAD_FAILED;
    const int status =
        Fetch(address, [fd](const char* data, size_t bytes) { return WriteAll(fd, data, bytes); });
    // The file is complete on the disk before anyone moves it into place.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (status == FETCH_OK && synced && closed) return 0;
    ::unlink(localPath.c_str());
    return status == FETCH_NO_ANSWER ? UPDATE_OPEN_FAILED : UPDATE_DOWNLOAD_FAILED;
}

// The publisher signs the published version text followed by the executable's bytes with its
// Ed25519 key and puts the 64-byte signature beside the executable as "<name>.sig". Binding
// the version into the signature keeps an older signed executable from being served under a
// newer version number.
bool CAutoUpdater::VerifyDownloadedExecutable(const std::string& filePath, const std::string& baseUrl,
                                              const std::string& fileName, const std::string& versionText) {
    std::string signature;
    const int status =
        Fetch(baseUrl + EscapeName(fileName + ".sig"), [&signature](const char* data, size_t bytes) {
            if (signature.size() + bytes > kSignatureBytes) return false;
            signature.append(data, bytes);
            return true;
        });
    if (status != FETCH_OK || signature.size() != kSignatureBytes) return false;

    // Pure Ed25519 has no streaming form, so the message is assembled whole.
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return false;
    std::string message = versionText;
    message.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;

    const std::string pem = ReadPublicKey(m_options);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Switches the program at executable for newFile, keeping the old one as "OldExecutable.bak".
// The executable's path never stands empty: the new file is first made complete beside the
// program, the backup is a second name for the old program, and one rename then puts the new
// program in place. A crash at any point leaves either the old or the new program there.
bool CAutoUpdater::ReplaceExecutable(const std::string& executable, const std::string& newFile) {
    const std::string folder = FolderOf(executable);
    const std::string backupFile = folder + "/" + kBackupName;
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0) return false;

    // A missing backup is the normal case; an earlier update's backup is replaced.
    ::unlink(backupFile.c_str());

    // Stage the new program in the program's folder under a name nobody else uses, so the final
    // step is a rename within one file system.
    std::string staged = folder + "/." + NameOf(executable) + ".new-XXXXXX";
    const int fd = ::mkstemp(staged.data());
    if (fd < 0) return false;
    bool ok;
    if (m_options.rename(newFile.c_str(), staged.c_str()) == 0) {
        ok = true;  // the download flushed the file before it got here
    } else {
        // Another file system: copy it over and flush it.
        ok = errno == EXDEV && CopyInto(newFile, fd);
    }
    ::close(fd);
    // The new program runs with the same permissions as the one it replaces.
    ok = ok && ::chmod(staged.c_str(), st.st_mode & 07777) == 0;
    if (!ok) {
        ::unlink(staged.c_str());
        return false;
    }

    // The backup: a hard link where the file system has them, otherwise a flushed copy.
    if (::link(executable.c_str(), backupFile.c_str()) != 0) {
        const int bfd = ::open(backupFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               st.st_mode & 0777);
        const bool copied = bfd >= 0 && CopyInto(executable, bfd);
        if (bfd >= 0) ::close(bfd);
        if (!copied) {
            if (bfd >= 0) ::unlink(backupFile.c_str());
            ::unlink(staged.c_str());
            return false;
        }
    }

    if (m_options.rename(staged.c_str(), executable.c_str()) != 0) {
        // The old program never left its path; undo the backup so the folder is as it was.
        ::unlink(staged.c_str());
        ::unlink(backupFile.c_str());
        return false;
    }
    SyncFolder(folder);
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
    if (!IsConnected()) return UPDATE_OFFLINE;

    // The published version: one read of at most one block.
    char buffer[kBlockBytes] = {};
    size_t read = 0;
    const int status = Fetch(baseUrl + "update.txt", [&](const char* data, size_t bytes) {
        const size_t n = std::min(bytes, sizeof buffer - read);
        std::memcpy(buffer + read, data, n);
        read += n;
        return read < sizeof buffer;  // one block at most: the rest of a longer answer is not read
    });
    if (status == FETCH_NO_ANSWER) return UPDATE_OPEN_FAILED;
    if (read == 0) return UPDATE_CONFIG_FAILED;

    const std::string executable = GetExecutablePath();
    const std::string fileVersion = GetFileVersionString(executable);
    if (fileVersion.empty()) return UPDATE_NO_VERSION;

    const std::string updateVersion(buffer, ::strnlen(buffer, read));
    if (CompareVersions(updateVersion, fileVersion) != 1) return UPDATE_ALREADY_LATEST;

    if (!m_options.question || !m_options.question(kQuestion)) return UPDATE_DECLINED;

    const std::string tempFolder = MakePrivateTempFolder();
    if (tempFolder.empty()) return UPDATE_DOWNLOAD_FAILED;
    // Whatever happens below, nothing downloaded stays in the temporary folder.
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeTemp{tempFolder};

    const std::string fileName = NameOf(executable);
    const std::string updateFileLocation = tempFolder + "/" + fileName;
    if (const int rc = DownloadToFile(baseUrl + EscapeName(fileName), updateFileLocation); rc != 0) return rc;

    if (!VerifyDownloadedExecutable(updateFileLocation, baseUrl, fileName, updateVersion))
        return UPDATE_DOWNLOAD_FAILED;

    if (!ReplaceExecutable(executable, updateFileLocation)) return UPDATE_SWITCH_FAILED;

    // "readme.txt" arrives in the private folder first, so a failed download never leaves a
    // partial text in the program folder; then it replaces any earlier one in one rename.
    const std::string readmeTemp = tempFolder + "/" + kReadmeName;
    if (const int rc = DownloadToFile(baseUrl + kReadmeName, readmeTemp); rc != 0) return rc;
    const std::string folder = FolderOf(executable);
    const std::string readmeFile = folder + "/" + kReadmeName;
    if (::rename(readmeTemp.c_str(), readmeFile.c_str()) != 0) {
        if (errno != EXDEV) return UPDATE_DOWNLOAD_FAILED;
        std::string staged = folder + "/.readme.txt.new-XXXXXX";
        const int fd = ::mkstemp(staged.data());
        if (fd < 0) return UPDATE_DOWNLOAD_FAILED;
        const bool copied = CopyInto(readmeTemp, fd) && ::fchmod(fd, 0644) == 0;
        ::close(fd);
        if (!copied || ::rename(staged.c_str(), readmeFile.c_str()) != 0) {
            ::unlink(staged.c_str());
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
