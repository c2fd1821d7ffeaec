#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "Core/Concurrency.h"

namespace qh {

std::optional<std::string> processEnvironment(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

TrustAnchors TrustAnchors::fromEnvironment(const EnvironmentLookup& lookup) {
    auto read = [&](const char* name) {
        auto value = lookup(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    return TrustAnchors{read("SSL_CERT_FILE"), read("SSL_CERT_DIR")};
}

const TrustAnchors& TrustAnchors::process() {
    static const TrustAnchors anchors = fromEnvironment();
    return anchors;
}

void setSafeTransferOptions(void* curlHandle, const std::string& url, const std::optional<std::string>& caFile,
                            bool loopback, const TrustAnchors& trust) {
    CURL* h = static_cast<CURL*>(curlHandle);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads neither variable itself, so without this a CA that IMAP trusts would fail here.
    if (const auto& file = caFile ? caFile : trust.file) curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    if (trust.directory) curl_easy_setopt(h, CURLOPT_CAPATH, trust.directory->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

URLError::URLError(int code, std::string message) : Error(std::move(message)), code_(code) {}

MailboxFailureKind URLError::failureKind() const {
    switch (code_) {
        case badServerResponse:
        case dataLengthExceedsMaximum: return MailboxFailureKind::badResponse;
        case unsupportedURL:
        case cannotOpenFile:
        case cannotWriteToFile: return MailboxFailureKind::local;
        default: break;
    }
    switch (static_cast<CURLcode>(code_)) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR: return MailboxFailureKind::connection;
        case CURLE_OPERATION_TIMEDOUT: return MailboxFailureKind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return MailboxFailureKind::tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_FILESIZE_EXCEEDED: return MailboxFailureKind::badResponse;
        default: return MailboxFailureKind::local;
    }
}

const URLSession& URLSession::shared() {
    static const URLSession session;
    return session;
}

namespace {

struct Parsed {
    std::string scheme;
    std::string host;
};

std::optional<Parsed> parseSchemeAndHost(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Parsed p;
    for (char c : url.substr(0, sep)) p.scheme += detail::asciiLower(c);
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt; // no user info in our URLs
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        p.host = std::string(authority.substr(1, close - 1));
    } else {
        p.host = std::string(authority.substr(0, authority.find(':')));
    }
    for (auto& c : p.host) c = detail::asciiLower(c);
    if (p.host.empty()) return std::nullopt;
    return p;
}

// Every address of 127.0.0.0/8 is this machine's own, not only 127.0.0.1. Only the dotted
// four-part form counts: inet_pton reads no other.
bool isLoopbackHost(const std::string& host) {
    if (host == "::1" || host == "localhost") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The sockets that one pooled handle's transfers opened, newest last; its kept-alive connections
// are among them. Used only by the thread of the handle's transfer.
struct OpenedSockets {
    static constexpr size_t kept = 8;
    std::array<curl_socket_t, kept> sockets{};
    size_t count = 0;

    void add(curl_socket_t socket) {
        sockets[count % kept] = socket;
        ++count;
    }
    // The one whose local port is `port`, newest first; its number may since be another's.
    std::optional<curl_socket_t> find(long port) const {
        for (size_t i = count; i > 0 && i + kept > count; --i) {
            const curl_socket_t socket = sockets[(i - 1) % kept];
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
            long bound = -1;
            if (address.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
            if (address.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
            if (bound == port) return socket;
        }
        return std::nullopt;
    }
};

int noteOpenedSocket(void* user, curl_socket_t socket, curlsocktype purpose) noexcept {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<OpenedSockets*>(user)->add(socket);
    return CURL_SOCKOPT_OK;
}

// What the callbacks write into. An exception must not cross libcurl's C frames, so the callbacks
// keep it here and answer 0, which ends the transfer; send() rethrows it afterwards.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    // The floor is judged over the last this many idle limits of the time a body moved.
    static constexpr int floorWindowIdleLimits = 4;

    CURL* handle;
    HTTPResult* result;
    size_t maximumBodyBytes;
    // The request's timeout limits the time without any byte moving, not the whole transfer, so a
    // large answer that keeps arriving is never cut off.
    std::optional<Clock::duration> idleLimit;
    // Where a success answer's body goes instead of `result`, with its own limit.
    std::optional<int> bodyFile;
    size_t maximumFileBytes = 0;
    size_t fileBytes = 0;
    // The floor in bytes a second, over the window above; 0: none.
    size_t minimumBytesPerSecond = 0;
    // The file the request body is read from, and where the next read starts.
    std::optional<int> requestBodyFile = std::nullopt;
    curl_off_t requestBodyAt = 0;
    // The sockets of the handle, to find the one the request body goes through.
    const OpenedSockets* sockets = nullptr;
    Clock::time_point lastActivity = Clock::now();
    // Bytes of the request body that the peer has taken.
    curl_off_t sent = 0;
    // Bytes of the answer's head, which libcurl's counts leave out.
    curl_off_t headBytes = 0;
    // The time a body has moved so far, when it was last counted, and the bytes moved by then, a
    // few times per window, oldest first.
    Clock::duration movingTime{};
    Clock::time_point lastCounted = lastActivity;
    std::deque<std::pair<Clock::duration, curl_off_t>> moves{};
    bool bodyTooLong = false;
    bool errorBodyCut = false;
    bool idleTimedOut = false;
    // The idle limit ran out while the answer was awaited after the whole request body had left.
    std::optional<Clock::duration> unansweredAfter = std::nullopt;
    bool tooSlow = false;
    std::stop_token stop = {};
    bool stopped = false;
    std::exception_ptr failure = nullptr;
};

// The request body's bytes that the peer has taken. libcurl counts those handed to the socket, and
// on a slow link (a tunnel, a proxy) megabytes of them wait in its send buffer for as long as the
// link needs to carry them: what the peer has not acknowledged yet is taken off.
curl_off_t bytesTaken(const Transfer& transfer, curl_off_t uploaded) {
    if (uploaded <= transfer.sent || transfer.headBytes > 0 || !transfer.sockets) return std::max(uploaded, transfer.sent);
    long port = 0;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return uploaded;
    const std::optional<curl_socket_t> socket = transfer.sockets->find(port);
    int waiting = 0;
    if (!socket || ::ioctl(*socket, SIOCOUTQ, &waiting) != 0 || waiting < 0) return uploaded;
    return std::max(transfer.sent, uploaded - std::min<curl_off_t>(waiting, uploaded));
}

// Whether the bytes moved over the last window of moving time fall below the floor. The floor holds
// while the request body goes out and from the answer's first byte on; the server's time to answer
// in between is bound by the idle limit alone. The window is a few idle limits long: a trickle
// still ends, while one pause shorter than the idle limit on a link well above the floor does not.
bool belowFloor(Transfer& transfer, Transfer::Clock::time_point now, curl_off_t downloaded,
                curl_off_t uploadTotal, curl_off_t uploaded) {
    const bool moving = transfer.headBytes > 0 || (uploaded > 0 && transfer.sent < uploadTotal);
    if (moving) transfer.movingTime += now - transfer.lastCounted;
    transfer.lastCounted = now;
    if (!moving || !transfer.idleLimit) return false;
    const auto window = Transfer::floorWindowIdleLimits * *transfer.idleLimit;
    const curl_off_t moved = transfer.sent + transfer.headBytes + downloaded;
    auto& moves = transfer.moves;
    if (moves.empty() || transfer.movingTime - moves.back().first >= window / 8)
        moves.emplace_back(transfer.movingTime, moved);
    // The oldest move kept lies a window back, or a little more.
    while (moves.size() > 1 && transfer.movingTime - moves[1].first >= window) moves.pop_front();
    const auto [since, movedThen] = moves.front();
    if (transfer.movingTime - since < window) return false;
    const double seconds = std::chrono::duration<double>(transfer.movingTime - since).count();
    return static_cast<double>(moved - movedThen) < seconds * static_cast<double>(transfer.minimumBytesPerSecond);
}

// How long the transfer may go without a byte moving. Once the peer has taken the whole request
// body, that may be a proxy that took it at once and passes it on over a slow link: the answer is
// then awaited for as long as the body needs to cross a link at the floor, beyond the idle limit.
Transfer::Clock::duration idleAllowed(const Transfer& transfer, curl_off_t uploadTotal) {
    const bool bodyLeft = uploadTotal > 0 && transfer.sent >= uploadTotal && transfer.headBytes == 0;
    if (!bodyLeft || transfer.minimumBytesPerSecond == 0) return *transfer.idleLimit;
    const double crossing =
        static_cast<double>(uploadTotal) / static_cast<double>(transfer.minimumBytesPerSecond);
    return *transfer.idleLimit +
           std::chrono::duration_cast<Transfer::Clock::duration>(std::chrono::duration<double>(crossing));
}

// Called by libcurl at least about once a second, also while nothing arrives.
int checkProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t uploadTotal,
                  curl_off_t uploaded) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) {
        transfer->stopped = true;
        return 1;
    }
    const auto now = Transfer::Clock::now();
    const curl_off_t taken = bytesTaken(*transfer, uploaded);
    if (taken != transfer->sent) {
        transfer->sent = taken;
        transfer->lastActivity = now;
    } else if (transfer->idleLimit) {
        const auto allowed = idleAllowed(*transfer, uploadTotal);
        if (now - transfer->lastActivity > allowed) {
            transfer->idleTimedOut = true;
            if (allowed != *transfer->idleLimit) transfer->unansweredAfter = allowed;
            return 1;
        }
    }
    try {
        if (transfer->minimumBytesPerSecond > 0 && belowFloor(*transfer, now, downloaded, uploadTotal, uploaded)) {
            transfer->tooSlow = true;
            return 1;
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 1;
    }
    return 0;
}

bool isSuccess(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

// A success answer's body for the request's file, written as it arrives.
size_t writeBodyToFile(Transfer& transfer, const char* data, size_t bytes, curl_off_t announced) {
    const size_t limit = transfer.maximumFileBytes;
    if ((announced > 0 && static_cast<size_t>(announced) > limit) || bytes > limit - transfer.fileBytes) {
        transfer.bodyTooLong = true;
        return 0;
    }
    for (size_t written = 0; written < bytes;) {
        const ssize_t done = ::write(*transfer.bodyFile, data + written, bytes - written);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0)
            throw URLError(URLError::cannotWriteToFile,
                           "cannot write the answer to its file: " + std::generic_category().message(errno));
        written += static_cast<size_t>(done);
    }
    transfer.fileBytes += bytes;
    return bytes;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = Transfer::Clock::now();
    try {
        std::string& body = transfer->result->body;
        size_t bytes = size * count;
        const size_t limit = transfer->maximumBodyBytes;
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (transfer->bodyFile && isSuccess(transfer->handle))
            return writeBodyToFile(*transfer, data, bytes, announced);
        const bool announcedTooLong = announced > 0 && static_cast<size_t>(announced) > limit;
        if (announcedTooLong || bytes > limit - body.size()) {
            if (isSuccess(transfer->handle)) {
                transfer->bodyTooLong = true;
                return 0;
            }
            // Of an error answer the status and the head are worth keeping; the rest is not read.
            const size_t arrived = body.size() + bytes;
            const size_t kept = std::min(bytes, limit - body.size());
            if (body.capacity() < limit) body.reserve(limit);
            body.append(data, kept);
            if (kept == bytes && body.size() < limit) return bytes;
            transfer->result->wholeBodyBytes = announced > 0 ? static_cast<size_t>(announced) : arrived;
            transfer->errorBodyCut = true;
            return 0;
        }
        // Room for an announced length at once; otherwise growth that never passes the limit, where
        // doubling could hold twice the body.
        if (body.size() + bytes > body.capacity())
            body.reserve(announced > 0 ? static_cast<size_t>(announced)
                                       : std::min(limit, std::max(body.size() + bytes, body.capacity() / 2 * 3)));
        body.append(data, bytes);
        return bytes;
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
}

// The request body from its file, a piece at a time as libcurl sends it.
size_t readRequestBody(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    for (;;) {
        const ssize_t got = ::pread(*transfer->requestBodyFile, buffer, size * count, transfer->requestBodyAt);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            try {
                throw URLError(URLError::cannotOpenFile, "cannot read the request body from its file: " +
                                                             std::generic_category().message(error));
            } catch (...) {
                transfer->failure = std::current_exception();
            }
            return CURL_READFUNC_ABORT;
        }
        transfer->requestBodyAt += got;
        return static_cast<size_t>(got);
    }
}

// libcurl starts the body again when it sends the request again on a fresh connection.
int seekRequestBody(void* user, curl_off_t offset, int origin) noexcept {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Transfer*>(user)->requestBodyAt = offset;
    return CURL_SEEKFUNC_OK;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = Transfer::Clock::now();
    transfer->headBytes += static_cast<curl_off_t>(size * count);
    try {
        HTTPHeaderFields& headers = transfer->result->response.headers;
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            headers = HTTPHeaderFields(); // a new response (after 1xx) starts over
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            headers.add(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
}

} // namespace

// Transfers reuse idle easy handles, each with the connections it keeps alive, so a run of requests
// to one host pays for one TCP and TLS handshake. A handle serves one transfer at a time: libcurl
// does not support one connection cache used by several threads at once. The handles share TLS
// sessions and DNS answers, so a further connection resumes the TLS session. The pool belongs to
// one client and its copies, and its connections close with the last of them.
class URLSessionHTTPClient::ConnectionPool {
public:
    // More than the Gmail provider's concurrent fetches, so a parallel listing keeps its connections.
    static constexpr size_t maximumIdleHandles = 8;

    // libcurl is set up by the first transfer, not by making a client: start-up makes clients
    // that may never send.
    ConnectionPool() = default;
    ~ConnectionPool() {
        for (CURL* handle : idle_) curl_easy_cleanup(handle);
        if (share_) curl_share_cleanup(share_);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A handle taken from the pool for one transfer.
    class Lease {
    public:
        explicit Lease(ConnectionPool& pool) : pool_(pool), handle_(pool.take()) {
            if (handle_) sockets_ = &pool.openedBy(handle_);
        }
        ~Lease() {
            if (handle_) pool_.give(handle_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURL* get() const { return handle_; }
        // The sockets the handle's transfers opened, its kept-alive connections' among them.
        OpenedSockets* sockets() const { return sockets_; }

    private:
        ConnectionPool& pool_;
        CURL* handle_;
        OpenedSockets* sockets_ = nullptr;
    };

private:
    CURL* take() {
        CURLSH* share = nullptr;
        {
            std::lock_guard guard(mutex_);
            if (!idle_.empty()) {
                CURL* handle = idle_.back();
                idle_.pop_back();
                return handle;
            }
            if (!shareMade_) {
                shareMade_ = true;
                URLSessionHTTPClient::initializeGlobally();
                share_ = makeShare();
            }
            share = share_;
        }
        CURL* handle = curl_easy_init();
        if (handle && share) curl_easy_setopt(handle, CURLOPT_SHARE, share);
        return handle;
    }

    CURLSH* makeShare() {
        CURLSH* share = curl_share_init();
        if (!share) return nullptr;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return share;
    }

    OpenedSockets& openedBy(CURL* handle) {
        std::lock_guard guard(mutex_);
        auto& opened = opened_[handle];
        if (!opened) opened = std::make_unique<OpenedSockets>();
        return *opened;
    }

    // Options go back to their defaults; the connections, TLS sessions and share stay.
    void give(CURL* handle) {
        curl_easy_reset(handle);
        {
            std::lock_guard guard(mutex_);
            if (idle_.size() < maximumIdleHandles) {
                idle_.push_back(handle);
                return;
            }
            opened_.erase(handle);
        }
        curl_easy_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionPool*>(user)->shareLocks_.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionPool*>(user)->shareLocks_.at(static_cast<size_t>(data)).unlock();
    }

    CURLSH* share_ = nullptr;
    bool shareMade_ = false;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
    std::unordered_map<CURL*, std::unique_ptr<OpenedSockets>> opened_;
};

bool isLoopbackURL(std::string_view url) {
    auto p = parseSchemeAndHost(url);
    return p && (p->scheme == "http" || p->scheme == "https") && isLoopbackHost(p->host);
}

void URLSessionHTTPClient::initializeGlobally() {
    // Any thread may come first: this libcurl's global set-up is thread-safe (CURL_VERSION_THREADSAFE).
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

URLSessionHTTPClient::URLSessionHTTPClient(URLSession session)
    : session_(std::move(session)), connections_(std::make_shared<ConnectionPool>()) {}

HTTPResult URLSessionHTTPClient::send(const HTTPRequest& request) {
    auto parsed = parseSchemeAndHost(request.url);
    if (!parsed) throw URLError(URLError::unsupportedURL, "unsupported URL");
    bool allowed = parsed->scheme == "https" || (parsed->scheme == "http" && isLoopbackHost(parsed->host));
    if (!allowed) throw URLError(URLError::unsupportedURL, "only https URLs are allowed (http only to loopback)");

    ConnectionPool::Lease curl(*connections_);
    if (!curl.get()) throw URLError(-1, "could not create a transfer");
    CURL* h = curl.get();

    HTTPResult result;
    setSafeTransferOptions(h, request.url, session_.caFile, isLoopbackHost(parsed->host), session_.trust);
    const size_t maximumBodyBytes =
        std::min(session_.maximumBodyBytes, request.maximumBodyBytes.value_or(std::numeric_limits<size_t>::max()));
    Transfer transfer{h,
                      &result,
                      maximumBodyBytes,
                      std::nullopt,
                      request.bodyFile,
                      request.maximumBodyBytes.value_or(session_.maximumBodyBytes)};
    transfer.stop = request.stop;
    double connectTimeout = session_.connectTimeoutSeconds;
    if (request.timeoutSeconds > 0) {
        connectTimeout = std::min(connectTimeout, request.timeoutSeconds);
        transfer.idleLimit = std::chrono::duration_cast<Transfer::Clock::duration>(
            std::chrono::duration<double>(request.timeoutSeconds));
        transfer.minimumBytesPerSecond = request.minimumBytesPerSecond;
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(connectTimeout * 1000)));
    if (request.deadlineSeconds > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(request.deadlineSeconds * 1000)));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (OpenedSockets* sockets = curl.sockets()) {
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, noteOpenedSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, sockets);
        transfer.sockets = sockets;
    }

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.requestBodyFile) {
        struct stat status {};
        if (::fstat(*request.requestBodyFile, &status) != 0)
            throw URLError(URLError::cannotOpenFile,
                           "cannot read the request body's file: " + std::generic_category().message(errno));
        transfer.requestBodyFile = request.requestBodyFile;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, readRequestBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekRequestBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(status.st_size));
    } else if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers.all()) {
        std::string line = name + ": " + value;
        raw = curl_slist_append(raw, line.c_str());
    }
    raw = curl_slist_append(raw, "Expect:"); // no 100-continue round trip
    if (!request.headers.value("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
    std::unique_ptr<curl_slist, CurlSlistDeleter> headerList(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);

    CURLcode rc = curl_easy_perform(h);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stopped) throw OperationStopped();
    if (transfer.unansweredAfter)
        throw URLError(static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                       "transport error: no answer " +
                           std::to_string(static_cast<long long>(
                               std::chrono::duration<double>(*transfer.unansweredAfter).count())) +
                           " s after the whole request body of " + std::to_string(transfer.sent) +
                           " bytes had left; it may still have reached the server");
    if (transfer.idleTimedOut) rc = CURLE_OPERATION_TIMEDOUT;
    if (transfer.tooSlow)
        throw URLError(static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                       "transport error: slower than " + std::to_string(transfer.minimumBytesPerSecond) +
                           " bytes a second");
    if (transfer.errorBodyCut) rc = CURLE_OK;
    if (transfer.bodyTooLong)
        throw URLError(URLError::dataLengthExceedsMaximum,
                       "response body exceeds the limit of " +
                           std::to_string(transfer.bodyFile ? transfer.maximumFileBytes : maximumBodyBytes) +
                           " bytes");
    if (rc != CURLE_OK) throw URLError(static_cast<int>(rc), std::string("transport error: ") + curl_easy_strerror(rc));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw URLError(URLError::badServerResponse, "bad server response");
    result.response.statusCode = static_cast<int>(status);
    return result;
}

} // namespace qh
