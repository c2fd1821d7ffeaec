#include "MailProviderIMAP/PostlynIMAPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Core/BrokenPipe.h"
#include "Core/Text.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/ModifiedUTF7.h"
#include "MailProviderIMAP/PostlynIMAPSession.h"

namespace qh {

using namespace detail;

void ResponseMeter::reset() {
    counted_ = 0;
    literalLeft_ = 0;
    lineTail_.clear();
    lineHead_.clear();
    continuation_ = false;
    lastTagged_.clear();
}

bool ResponseMeter::consume(std::string_view bytes) {
    // Whole stretches at a time: this sees every byte of every answer.
    constexpr size_t tailSize = 32;
    constexpr size_t headSize = 32;
    while (!bytes.empty()) {
        if (literalLeft_ > 0) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(literalLeft_, bytes.size()));
            literalLeft_ -= n;
            bytes.remove_prefix(n);
            continue;
        }
        const size_t newline = bytes.find('\n');
        const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
        if (take > limit_ - std::min(limit_, counted_)) {
            counted_ = limit_ + 1;
            return false;
        }
        counted_ += take;
        const std::string_view text = bytes.substr(0, newline == std::string_view::npos ? take : newline);
        bytes.remove_prefix(take);
        if (text.size() >= tailSize) {
            lineTail_.assign(text.substr(text.size() - tailSize));
        } else {
            lineTail_.append(text);
            if (lineTail_.size() > tailSize) lineTail_.erase(0, lineTail_.size() - tailSize);
        }
        if (!continuation_ && lineHead_.size() < headSize)
            lineHead_.append(text.substr(0, headSize - lineHead_.size()));
        if (newline == std::string_view::npos) break;
        if (lineHead_.ends_with('\r')) lineHead_.pop_back();
        if (!continuation_ && !lineHead_.empty() && !lineHead_.starts_with('*') && !lineHead_.starts_with('+'))
            lastTagged_ = lineHead_;
        lineHead_.clear();
        continuation_ = false;
        // A line ending in "{n}" (or "{n+}") announces n bytes of literal.
        std::string_view tail(lineTail_);
        if (tail.ends_with('\r')) tail.remove_suffix(1);
        if (tail.ends_with('}')) {
            tail.remove_suffix(1);
            if (tail.ends_with('+')) tail.remove_suffix(1);
            const auto open = tail.rfind('{');
            if (open != std::string_view::npos && open + 1 < tail.size() && tail.size() - open - 1 <= 19) {
                uint64_t n = 0;
                bool digits = true;
                for (char d : tail.substr(open + 1)) {
                    if (d < '0' || d > '9') digits = false;
                    else n = n * 10 + static_cast<uint64_t>(d - '0');
                }
                if (digits) {
                    literalLeft_ = n;
                    continuation_ = true;
                }
            }
        }
        lineTail_.clear();
    }
    return true;
}

namespace {

// Sees every byte the server sends; once one operation's answer passes the limit, the stream is
// cancelled so that the read in progress fails instead of buffering on.
void meterResponse(mailimap* imap, int logType, const char* bytes, size_t size, void* context) {
    if (logType != MAILSTREAM_LOG_TYPE_DATA_RECEIVED || !bytes) return;
    auto* session = static_cast<IMAPSession*>(context);
    if (session->overflowed || session->meter.consume(std::string_view(bytes, size))) return;
    session->overflowed = true;
    if (imap && imap->imap_stream) mailstream_cancel(imap->imap_stream);
}

std::string reasonText(int rc) {
    switch (rc) {
        case MAILIMAP_ERROR_STREAM: return "connection lost: channel closed or timed out";
        case MAILIMAP_ERROR_FATAL: return "connection lost: channel closed by the server";
        case MAILIMAP_ERROR_PARSE: return "unparsable server response";
        // The server's BAD to the command (or a tagged answer to another one).
        case MAILIMAP_ERROR_PROTOCOL: return "BAD";
        case MAILIMAP_ERROR_CONNECTION_REFUSED: return "connection refused";
        case MAILIMAP_ERROR_BAD_STATE: return "not logged in or no mailbox selected (bad state)";
        case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION: return "server does not accept the connection";
        case MAILIMAP_ERROR_SSL: return "TLS handshake failed";
        case MAILIMAP_ERROR_STARTTLS: return "STARTTLS failed";
        case MAILIMAP_ERROR_MEMORY: return "out of memory";
        case MAILIMAP_ERROR_LOGIN: return "NO";
        default: return "NO (error " + std::to_string(rc) + ")";
    }
}

// What a libetpan failure tells of its cause. The command codes (MAILIMAP_ERROR_UID_MOVE and the
// like) stand for the server's NO or BAD: a lost stream or an unreadable answer has codes of its own.
MailboxFailureKind failureKindOf(int rc) {
    switch (rc) {
        case MAILIMAP_ERROR_STREAM:
        case MAILIMAP_ERROR_FATAL:
        case MAILIMAP_ERROR_CONNECTION_REFUSED:
        case MAILIMAP_ERROR_BAD_STATE: return MailboxFailureKind::connection;
        case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION: return MailboxFailureKind::greeting;
        case MAILIMAP_ERROR_SSL:
        case MAILIMAP_ERROR_STARTTLS: return MailboxFailureKind::tls;
        case MAILIMAP_ERROR_LOGIN:
        case MAILIMAP_ERROR_SASL: return MailboxFailureKind::signIn;
        case MAILIMAP_ERROR_PARSE:
        case MAILIMAP_ERROR_PROTOCOL: return MailboxFailureKind::badResponse;
        case MAILIMAP_ERROR_MEMORY:
        case MAILIMAP_ERROR_INVAL: return MailboxFailureKind::local;
        default: return MailboxFailureKind::refused;
    }
}

bool streamFailure(int rc) {
    return rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_FATAL || rc == MAILIMAP_ERROR_PARSE;
}

}  // namespace

namespace detail {

// Failures that libetpan raises without a server answer; the last response would be stale.
bool localFailure(int rc) {
    return streamFailure(rc) || rc == MAILIMAP_ERROR_BAD_STATE || rc == MAILIMAP_ERROR_CONNECTION_REFUSED ||
           rc == MAILIMAP_ERROR_MEMORY || rc == MAILIMAP_ERROR_SSL || rc == MAILIMAP_ERROR_INVAL ||
           rc == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION;
}

}  // namespace detail

namespace {

bool isIPAddress(const std::string& host) {
    // A NUL would hide the rest of the name from inet_pton.
    if (host.find('\0') != std::string::npos) return false;
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void setServerName(mailstream_ssl_context* context, void* data) {
    const auto* host = static_cast<const std::string*>(data);
    if (!isIPAddress(*host)) mailstream_ssl_set_server_name(context, const_cast<char*>(host->c_str()));
}

std::string openSSLError() {
    unsigned long e = ERR_get_error();
    if (!e) return "unknown";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Checks the server's chain against the trust store and the host name, as libetpan's GnuTLS
// build checks nothing itself.
void verifyPeer(mailimap* imap, const std::string& host, const std::string& caFile) {
    carray* chain = mailstream_get_certificate_chain(imap->imap_stream);
    if (!chain || carray_count(chain) == 0) {
        if (chain) mailstream_certificate_chain_free(chain);
        throw IMAPLibraryError(MailboxFailureKind::tls, "connect",
                               "certificate verification failed: the server sent no certificate");
    }
    std::vector<std::string> ders;
    for (unsigned i = 0; i < carray_count(chain); ++i) {
        auto* der = static_cast<MMAPString*>(carray_get(chain, i));
        ders.push_back(der && der->str ? std::string(der->str, der->len) : std::string());
    }
    mailstream_certificate_chain_free(chain);
    verifyCertificateChain(ders, host, caFile);
}

}  // namespace

void verifyCertificateChain(const std::vector<std::string>& chain, const std::string& host, const std::string& caFile) {
    // Every entry must read whole: skipping one would let another certificate stand in for the leaf.
    std::vector<X509*> certs;
    bool unreadable = chain.empty();
    for (size_t i = 0; i < chain.size() && !unreadable; ++i) {
        const auto* start = reinterpret_cast<const unsigned char*>(chain[i].data());
        const unsigned char* p = start;
        X509* cert = chain[i].empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
        if (cert) certs.push_back(cert);
        if (!cert || static_cast<size_t>(p - start) != chain[i].size()) unreadable = true;
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    std::string failure;
    if (certs.empty() || unreadable) {
        failure = "the server's certificate chain cannot be read";
    } else if (caFile.empty() ? X509_STORE_set_default_paths(store) != 1
                              : X509_STORE_load_file(store, caFile.c_str()) != 1) {
        failure = "cannot load the trusted certificates: " + openSSLError();
    } else if (X509_STORE_CTX_init(context, store, certs[0], untrusted) != 1) {
        failure = "cannot start the verification: " + openSSLError();
    } else {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        const int hostSet = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (hostSet != 1) {
            failure = "the host name cannot be checked";
        } else if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1) {
            failure = "cannot require a server certificate: " + openSSLError();
        } else if (X509_verify_cert(context) != 1) {
            failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        }
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
    for (X509* cert : certs) X509_free(cert);
    if (!failure.empty()) {
        throw IMAPLibraryError(MailboxFailureKind::tls, "connect",
                               "certificate verification failed for " + host + ": " + failure);
    }
}

namespace {

std::vector<std::string> attributes(const mailimap_mbx_list_flags* flags) {
    std::vector<std::string> out;
    if (!flags) return out;
    if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
        switch (flags->mbf_sflag) {
            case MAILIMAP_MBX_LIST_SFLAG_MARKED: out.push_back("\\Marked"); break;
            case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: out.push_back("\\Noselect"); break;
            case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: out.push_back("\\Unmarked"); break;
            default: break;
        }
    }
    forEach<mailimap_mbx_list_oflag>(flags->mbf_oflags, [&](mailimap_mbx_list_oflag* flag) {
        if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) out.push_back("\\Noinferiors");
        else if (flag->of_flag_ext) out.push_back(std::string("\\") + flag->of_flag_ext);
    });
    return out;
}

bool isInbox(const std::string& name) { return lowercased(name) == "inbox"; }

}  // namespace

PostlynIMAPClient::PostlynIMAPClient(std::string host, int64_t port, IMAPConnectionOptions options)
    : host_(std::move(host)), port_(port), options_(std::move(options)), server_(std::make_unique<IMAPSession>()) {
    if (options_.stop.stop_possible()) onStop_.emplace(options_.stop, [this] { cancel(); });
}

PostlynIMAPClient::~PostlynIMAPClient() {
    onStop_.reset();
    // Closing TLS writes to the peer, which may be gone.
    BrokenPipeGuard noSigpipe;
    server_.reset();
}

namespace {

// A connection cut under the call fails it with the reason, whatever the library made of it.
void throwIfCut(IMAPSession& session, const char* operation) {
    // A timeout of the library's own that ends the attempt when its limit is up counts as the limit.
    if (session.attemptEnds && std::chrono::steady_clock::now() >= *session.attemptEnds)
        session.socket.cut(SessionSocket::Cut::timedOut);
    switch (session.socket.reason()) {
        case SessionSocket::Cut::none: return;
        case SessionSocket::Cut::cancelled:
            session.close();
            // Worded as a lost connection, which it is: what the call asked of the server is found out later.
            throw IMAPLibraryError(MailboxFailureKind::connection, operation,
                                   "cancelled: channel closed under the call");
        case SessionSocket::Cut::timedOut:
            session.close();
            session.lastTimeout = std::chrono::steady_clock::now();
            throw IMAPLibraryError(MailboxFailureKind::timeout, operation,
                                   "the server gave no complete answer within " +
                                       std::to_string(session.limitSeconds) + " s while connecting and logging in");
    }
}

}  // namespace

namespace detail {

// Runs one libetpan call and turns a failure into an error with the server's response code
// and text. A broken stream leaves the session unusable until the next connect.
void check(IMAPSession& session, const char* operation, int rc) {
    if (rc == MAILIMAP_NO_ERROR || rc == MAILIMAP_NO_ERROR_AUTHENTICATED || rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
        return;
    throwIfCut(session, operation);
    std::string code;
    std::string text;
    mailimap* imap = session.imap;
    if (!localFailure(rc) && imap) {
        if (imap->imap_response_info) {
            if (imap->imap_response_info->rsp_trycreate) code = "TRYCREATE";
            else if (imap->imap_response_info->rsp_atom) code = imap->imap_response_info->rsp_atom;
        }
        if (imap->imap_response) text = imap->imap_response;
    }
    const bool overflowed = session.overflowed;
    if ((streamFailure(rc) || overflowed) && imap) session.close();
    if (overflowed) {
        throw IMAPLibraryError(MailboxFailureKind::badResponse, operation, "the server's response exceeded " +
                                              std::to_string(session.meter.counted() >> 20) +
                                              " MiB besides its literals; the session was closed");
    }
    throw IMAPLibraryError(failureKindOf(rc), operation, reasonText(rc), std::move(code), std::move(text));
}

mailimap& live(IMAPSession& session, const char* operation) {
    throwIfCut(session, operation);
    if (!session.imap || !session.imap->imap_stream) {
        throw IMAPLibraryError(MailboxFailureKind::connection, operation, "not logged in: the connection is closed");
    }
    return *session.imap;
}

}  // namespace detail

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connects to the first of the host's addresses that answers before `deadline`. The socket is the
// session's from its creation on, so that a cancel or the time limit also ends this wait.
void openConnection(IMAPSession& session, const std::string& host, uint16_t port, SteadyClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        check(session, "connect", MAILIMAP_ERROR_CONNECTION_REFUSED);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) continue;
        session.socket.attach(fd);
        bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            // In slices, so that a cut is seen even where the kernel does not wake the wait for it.
            while (session.socket.reason() == SessionSocket::Cut::none && SteadyClock::now() < deadline) {
                pollfd writable{fd, POLLOUT, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
                const int ready = ::poll(&writable, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 100)));
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) continue;
                int failure = 0;
                socklen_t length = sizeof failure;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
                break;
            }
        }
        throwIfCut(session, "connect");
        // The library expects a blocking descriptor.
        if (connected && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return;
        session.socket.release();
    }
    check(session, "connect", MAILIMAP_ERROR_CONNECTION_REFUSED);
}

}  // namespace

void PostlynIMAPClient::connect() {
    Serialised lock(mutex_, *server_, Serialised::Step::connecting);
    IMAPSecurity security = options_.security;
    if (security == IMAPSecurity::automatic) {
        if (port_ == 993) security = IMAPSecurity::tls;
        else if (port_ == 143) security = IMAPSecurity::startTLS;
        else
            throw IMAPLibraryError(MailboxFailureKind::local, "connect", "port " + std::to_string(port_) +
                                                  " needs an explicit choice of TLS or STARTTLS");
    }
    if (port_ <= 0 || port_ > 65535)
        throw IMAPLibraryError(MailboxFailureKind::local, "connect", "invalid port " + std::to_string(port_));
    server_->endAttempt();
    server_->close();
    server_->socket.startAttempt();
    throwIfCut(*server_, "connect");
    // Connect, TLS and login together get one limit, whatever each read's timeout would allow.
    const auto limit = std::chrono::seconds(options_.timeoutSeconds);
    server_->limitSeconds = options_.timeoutSeconds;
    if (server_->lastTimeout && SteadyClock::now() - *server_->lastTimeout < limit) {
        throw IMAPLibraryError(MailboxFailureKind::timeout, "connect", "the server gave no complete answer within " +
                                              std::to_string(options_.timeoutSeconds) +
                                              " s while connecting and logging in, a moment ago");
    }
    server_->attemptEnds = SteadyClock::now() + limit;
    server_->deadline.emplace(server_->socket, limit);
    server_->imap = mailimap_new(0, nullptr);
    mailimap* imap = server_->imap;
    mailimap_set_timeout(imap, options_.timeoutSeconds);
    server_->meter = ResponseMeter(options_.maxResponseBytes);
    mailimap_set_logger(imap, meterResponse, server_.get());
    const auto port = static_cast<uint16_t>(port_);
    try {
        openConnection(*server_, host_, port, *server_->attemptEnds);
        // The library gets a duplicate, which it closes when it is done with it.
        const int fd = ::fcntl(server_->socket.descriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) check(*server_, "connect", MAILIMAP_ERROR_CONNECTION_REFUSED);
        mailstream* stream = security == IMAPSecurity::tls
                                 ? mailstream_ssl_open_with_callback_timeout(fd, options_.timeoutSeconds,
                                                                             setServerName, &host_)
                                 : mailstream_socket_open_timeout(fd, options_.timeoutSeconds);
        if (!stream) {
            ::close(fd);
            check(*server_, "connect", security == IMAPSecurity::tls ? MAILIMAP_ERROR_SSL : MAILIMAP_ERROR_MEMORY);
        }
        const int greeting = mailimap_connect(imap, stream);
        check(*server_, "connect", greeting);
        if (security == IMAPSecurity::startTLS) {
            // A session already authenticated in plain text could be anyone's; never carry on.
            if (greeting == MAILIMAP_NO_ERROR_AUTHENTICATED) {
                throw IMAPLibraryError(MailboxFailureKind::tls, "connect",
                                       "the server greeted with PREAUTH before TLS; refusing the connection");
            }
            if (!mailimap_has_extension(imap, const_cast<char*>("STARTTLS"))) {
                mailimap_capability_data* caps = nullptr;
                check(*server_, "capability", mailimap_capability(imap, &caps));
                if (caps) mailimap_capability_data_free(caps);
            }
            if (!mailimap_has_extension(imap, const_cast<char*>("STARTTLS"))) {
                throw IMAPLibraryError(MailboxFailureKind::tls, "connect",
                                       "the server offers no STARTTLS; refusing to log in without TLS");
            }
            check(*server_, "starttls", mailimap_socket_starttls_with_callback(imap, setServerName, &host_));
        }
        verifyPeer(imap, host_, options_.caFile);
        // Capabilities seen before TLS cannot be trusted; ask again.
        mailimap_capability_data* caps = nullptr;
        check(*server_, "capability", mailimap_capability(imap, &caps));
        if (caps) mailimap_capability_data_free(caps);
    } catch (...) {
        server_->endAttempt();
        server_->close();
        throw;
    }
}

void PostlynIMAPClient::cancel() { server_->socket.cut(SessionSocket::Cut::cancelled); }

namespace {

// LOGIN goes out as quoted strings (libetpan has no literal form of it), which can carry neither
// line breaks nor NUL, and 8-bit text in them is not valid IMAP. The texts never name the password.
void checkLoginText(const std::string& value, const char* what) {
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
        throw IMAPLibraryError(MailboxFailureKind::signIn, "login",
                               std::string("the ") + what + " contains a line break or NUL character");
    }
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw IMAPLibraryError(MailboxFailureKind::signIn, "login",
                               std::string("the ") + what + " contains non-ASCII characters, which LOGIN cannot send");
    }
}

}  // namespace

void PostlynIMAPClient::login(const std::string& username, const std::string& password) {
    checkLoginText(username, "user name");
    checkLoginText(password, "password");
    Serialised lock(mutex_, *server_, Serialised::Step::connecting);
    // However the login ends, the connect's time limit ends with it.
    struct EndOfAttempt {
        IMAPSession& session;
        ~EndOfAttempt() { session.endAttempt(); }
    } endOfAttempt{*server_};
    mailimap& imap = live(*server_, "login");
    // libetpan refuses a second LOGIN itself instead of letting the server say "already authenticated".
    if (imap.imap_state == MAILIMAP_STATE_AUTHENTICATED || imap.imap_state == MAILIMAP_STATE_SELECTED) return;
    try {
        check(*server_, "login", mailimap_login(&imap, username.c_str(), password.c_str()));
        // Servers name extensions such as MOVE and UIDPLUS only once logged in.
        mailimap_capability_data* caps = nullptr;
        check(*server_, "capability", mailimap_capability(&imap, &caps));
        if (caps) mailimap_capability_data_free(caps);
        server_->lastTimeout.reset();
    } catch (const IMAPLibraryError& e) {
        const auto text = lowercased(e.description());
        if (text.find("already login") != std::string::npos || text.find("alreadyauthenticated") != std::string::npos ||
            text.find("already authenticated") != std::string::npos)
            return;
        throw;
    }
}

std::vector<MailboxEntry> PostlynIMAPClient::listMailboxes(const std::string& pattern) {
    Serialised lock(mutex_, *server_);
    OwnedList result;
    const auto wirePattern = ModifiedUTF7::encode(pattern);
    check(*server_, "list", mailimap_list(&live(*server_, "list"), "", wirePattern.c_str(), &result.p));
    std::vector<MailboxEntry> entries;
    forEach<mailimap_mailbox_list>(result.p, [&](mailimap_mailbox_list* mb) {
        MailboxEntry entry;
        entry.name = ModifiedUTF7::decode(mb->mb_name);
        entry.attributes = attributes(mb->mb_flag);
        if (mb->mb_delimiter) entry.delimiter = std::string(1, mb->mb_delimiter);
        if (isInbox(entry.name) && !entry.hasAttribute("\\Inbox")) entry.attributes.push_back("\\Inbox");
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<MailboxEntry> PostlynIMAPClient::listAllMailboxes() { return listMailboxes("*"); }

std::vector<MailboxEntry> PostlynIMAPClient::listSpecialUseMailboxes() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> wellKnown = {
        {"\\Junk", {"junk", "spam", "junk e-mail", "junk email", "bulk mail"}},
        {"\\Trash", {"trash", "deleted items", "deleted messages", "deleted", "bin"}},
        {"\\Sent", {"sent", "sent items", "sent messages"}},
        {"\\Drafts", {"drafts"}},
        {"\\Archive", {"archive"}}};
    auto all = listMailboxes("*");
    bool serverAnnounces = false;
    {
        Serialised lock(mutex_, *server_);
        serverAnnounces = server_->imap && mailimap_has_extension(server_->imap, const_cast<char*>("SPECIAL-USE"));
    }
    std::vector<MailboxEntry> special;
    for (auto& entry : all) {
        bool isSpecial = isInbox(entry.name);
        for (const auto& [attribute, names] : wellKnown) {
            if (entry.hasAttribute(attribute)) {
                isSpecial = true;
            } else if (!serverAnnounces) {
                // Without special use, the customary name stands for the role.
                auto pieces = lowercased(entry.name);
                auto slash = pieces.find_last_of("./");
                auto last = slash == std::string::npos ? pieces : pieces.substr(slash + 1);
                if (std::find(names.begin(), names.end(), last) != names.end()) {
                    entry.attributes.push_back(attribute);
                    isSpecial = true;
                }
            }
        }
        if (isSpecial) special.push_back(entry);
    }
    return special;
}

void PostlynIMAPClient::createMailbox(const std::string& name) {
    Serialised lock(mutex_, *server_);
    try {
        const auto wire = ModifiedUTF7::encode(name);
        check(*server_, "create", mailimap_create(&live(*server_, "create"), wire.c_str()));
    } catch (const IMAPLibraryError& e) {
        const auto text = lowercased(e.description());
        if (text.find("already exists") != std::string::npos || text.find("alreadyexists") != std::string::npos) return;
        throw;
    }
}

namespace {

// libetpan keeps the selected mailbox's status up to date from every answer the server sends.
SelectionStatus selectionStatus(const mailimap& imap) {
    SelectionStatus status;
    if (const mailimap_selection_info* info = imap.imap_selection_info) {
        status.messageCount = info->sel_exists;
        status.recentCount = info->sel_recent;
        status.firstUnseen = info->sel_first_unseen;
        status.uidValidity = info->sel_uidvalidity;
        status.uidNext = info->sel_uidnext;
        status.readOnly = info->sel_perm == MAILIMAP_MAILBOX_READONLY;
    }
    return status;
}

}  // namespace

SelectionStatus PostlynIMAPClient::selectMailbox(const std::string& name) {
    Serialised lock(mutex_, *server_);
    const auto wire = ModifiedUTF7::encode(name);
    mailimap& imap = live(*server_, "select");
    check(*server_, "select", mailimap_select(&imap, wire.c_str()));
    return selectionStatus(imap);
}

std::optional<SelectionStatus> PostlynIMAPClient::noop() {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "noop");
    if (imap.imap_state != MAILIMAP_STATE_SELECTED || !imap.imap_selection_info) return std::nullopt;
    // A server that ends the session answers BYE, which fails here as a lost connection.
    check(*server_, "noop", mailimap_noop(&imap));
    return selectionStatus(imap);
}

void PostlynIMAPClient::disconnect() {
    Serialised lock(mutex_, *server_);
    if (!server_->imap) return;
    // A connection that was cut cannot say goodbye.
    if (server_->imap->imap_stream && server_->socket.reason() == SessionSocket::Cut::none)
        mailimap_logout(server_->imap);
    server_->close();
}

}  // namespace qh
