#include "update/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "update/files.h"

namespace qv::update {

namespace {

// How long the transfer loop sleeps at most before it looks at the clock and the abort flag
// again; Wake interrupts it at once in any case.
constexpr int kPollMilliseconds = 1000;

struct FetchContext {
    const Transfer::Sink* sink;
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

bool IsHttps(const std::string& address) {
    return address.size() >= 8 && strncasecmp(address.c_str(), "https://", 8) == 0;
}

}  // namespace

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

Transfer::Transfer(const std::atomic<bool>& abort) : m_abort(abort) {
    static std::once_flag globalInit;
    static bool globalOk = false;
    std::call_once(globalInit, [] { globalOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    // A failure is not reported here: the run then ends as offline.
    if (globalOk) {
        m_easy = curl_easy_init();
        m_multi = curl_multi_init();
    }
}

Transfer::~Transfer() {
    if (m_multi) curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    if (m_easy) curl_easy_cleanup(static_cast<CURL*>(m_easy));
}

void Transfer::Wake() {
    if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

FetchStatus Transfer::Fetch(const std::string& address, uint64_t maxBytes, const Sink& sink,
                            const TransferLimits& limits) {
    if (m_abort.load()) return FETCH_ABORTED;
    CURL* curl = static_cast<CURL*>(m_easy);
    CURLM* multi = static_cast<CURLM*>(m_multi);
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
    if (!limits.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
    // A server that never answers must not hold the run, and with it the window, for good.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // A server that announces a longer body is refused before any of it arrives.
    if (maxBytes) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    // The proxy comes from the environment (http_proxy, https_proxy, no_proxy), libcurl's default.

    // The transfer runs through the multi interface so that Wake can interrupt it from any thread,
    // also while it waits for a connection or for a name to resolve.
    CURLcode rc = CURLE_FAILED_INIT;
    bool aborted = false;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        int running = 1;
        while (running) {
            if (m_abort.load()) {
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

FetchStatus Transfer::FetchToFile(const std::string& address, const std::string& localPath, uint64_t maxBytes,
                                  const TransferLimits& limits) {
    const int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return FETCH_BROKEN;
    const FetchStatus status = Fetch(
        address, maxBytes, [fd](const char* data, size_t bytes) { return WriteAll(fd, data, bytes); },
        limits);
    // The file is complete on the disk before anyone moves it into place.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (status == FETCH_OK && synced && closed) return FETCH_OK;
    ::unlink(localPath.c_str());
    return status == FETCH_OK ? FETCH_BROKEN : status;
}

}  // namespace qv::update

namespace qv {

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
