// The update client's transfers: one address fetched over http or https into a sink, or into a
// new file, and whether the machine has a network to fetch over at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::update {

// Transfers and the single read of "update.txt" go through blocks of this size.
constexpr size_t kBlockBytes = 4096;

enum FetchStatus {
    FETCH_OK,         // the server answered and the whole body went to the sink
    FETCH_NO_ANSWER,  // nothing came back: refused, unreachable, or closed without a reply
    FETCH_BROKEN,     // the answer broke off, stalled, was refused a redirect, or the sink refused a block
    FETCH_TOO_LARGE,  // the body is longer than the caller allows
    FETCH_ABORTED,    // the abort flag stopped it
};

// How long a transfer may wait, and whom it trusts.
struct TransferLimits {
    long connectTimeoutSeconds = 30;  // to accept the connection (with TLS, to finish the handshake)
    long stallSeconds = 60;           // below one byte a second for this long: stalled
    std::string caFile;               // certificates to trust for https instead of the system's
};

// One transfer handle, used for one fetch after another. The abort flag is the run's: once it is
// set, a fetch under way stops at once (Wake makes it look) and no further one starts.
class Transfer {
  public:
    explicit Transfer(const std::atomic<bool>& abort);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Whether the handles could be made; without them every fetch fails and the run is offline.
    bool Ready() const { return m_easy && m_multi; }
    // Makes a fetch under way on another thread look at the abort flag now. Safe from any thread.
    void Wake();

    // Fetches address; the answer's body goes to sink block by block (at most kBlockBytes each).
    // maxBytes (0: no limit) bounds the body.
    using Sink = std::function<bool(const char*, size_t)>;
    FetchStatus Fetch(const std::string& address, uint64_t maxBytes, const Sink& sink,
                      const TransferLimits& limits);
    // Fetches address into a new file at localPath (mode 0600, never an existing name), flushed
    // before it returns FETCH_OK. A file that cannot be made or flushed counts as FETCH_BROKEN; a
    // failed download leaves no file behind.
    FetchStatus FetchToFile(const std::string& address, const std::string& localPath, uint64_t maxBytes,
                            const TransferLimits& limits);

  private:
    const std::atomic<bool>& m_abort;
    void* m_easy = nullptr;   // the transfer handle; null when it could not be made
    void* m_multi = nullptr;  // drives the transfer so that Wake can interrupt it at once
};

// A remote file name escaped for an address: a name with a blank, "#" or "?" must still name the
// file and not change what the address means.
std::string EscapeName(const std::string& name);

}  // namespace qv::update

namespace qv {

// Whether the machine has a network connection: an interface other than loopback that is up
// and carries a route. Reads the kernel's routing tables.
bool IsPlatformConnected();

}  // namespace qv
