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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "Core/BrokenPipe.h"
#include "Core/Concurrency.h"
#include "Core/Text.h"
#include "MailProviderIMAP/IMAPMessageMapping.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/MimeText.h"
#include "MailProviderIMAP/ModifiedUTF7.h"

// Commands libetpan has no call for (SEARCHRES) are put together from its own exported parts.
extern "C" {
int mailimap_send_current_tag(mailimap* session);
int mailimap_token_send(mailstream* fd, const char* atom);
int mailimap_space_send(mailstream* fd);
int mailimap_crlf_send(mailstream* fd);
int mailimap_mailbox_send(mailstream* fd, const char* mailbox);
int mailimap_search_key_send(mailstream* fd, struct mailimap_search_key* key);
char* mailimap_read_line(mailimap* session);
int mailimap_parse_response(mailimap* session, struct mailimap_response** result);
}

namespace qh {

namespace {

// The connection under a session, as a descriptor of our own beside the library's: another thread
// may shut it down to end a blocking call at once, and since the library only ever closes its own
// duplicate, a shutdown can never reach a descriptor that was closed and reused meanwhile.
class SessionSocket {
public:
    enum class Cut { none, cancelled, timedOut };

    ~SessionSocket() { release(); }

    // Takes the socket over; one that is cut already is shut down at once.
    void attach(int fd) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        if (cut_ != Cut::none) ::shutdown(fd_, SHUT_RDWR);
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int descriptor() const {
        std::lock_guard lock(mutex_);
        return fd_;
    }
    // A cancel stays for good; a timeout only until the next attempt.
    void cut(Cut why) {
        std::lock_guard lock(mutex_);
        if (cut_ != Cut::cancelled) cut_ = why;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void startAttempt() {
        std::lock_guard lock(mutex_);
        if (cut_ == Cut::timedOut) cut_ = Cut::none;
    }
    Cut reason() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    Cut cut_ = Cut::none;
};

// Cuts the connection once the limit has passed, unless it is ended before.
class AttemptDeadline {
public:
    AttemptDeadline(SessionSocket& socket, std::chrono::seconds limit)
        : thread_([&socket, limit](std::stop_token stop) {
              if (SystemClock().sleepFor(static_cast<double>(limit.count()), std::move(stop)))
                  socket.cut(SessionSocket::Cut::timedOut);
          }) {}

private:
    std::jthread thread_;
};

}  // namespace

struct IMAPSession {
    mailimap* imap = nullptr;
    ResponseMeter meter;
    bool overflowed = false;
    SessionSocket socket;
    int limitSeconds = imapTimeoutSeconds;
    // From the start of a connect until its login has ended.
    std::optional<AttemptDeadline> deadline;
    std::optional<std::chrono::steady_clock::time_point> attemptEnds;
    // When the last attempt ran out of time; calls that queued behind it fail at once until one
    // more limit has passed, so that a stalled server costs them one wait, not one each.
    std::optional<std::chrono::steady_clock::time_point> lastTimeout;

    void endAttempt() {
        deadline.reset();
        attemptEnds.reset();
    }
    void close() {
        if (imap) mailimap_free(imap);
        imap = nullptr;
        socket.release();
    }
    ~IMAPSession() {
        endAttempt();
        close();
    }
};

void ResponseMeter::reset() {
    counted_ = 0;
    literalLeft_ = 0;
    lineTail_.clear();
}

bool ResponseMeter::consume(std::string_view bytes) {
    // Whole stretches at a time: this sees every byte of every answer.
    constexpr size_t tailSize = 32;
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
        if (newline == std::string_view::npos) break;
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
                if (digits) literalLeft_ = n;
            }
        }
        lineTail_.clear();
    }
    return true;
}

namespace {

// One operation at a time on the session; a write to a dropped connection fails with EPIPE
// instead of ending the process, whatever the host did about SIGPIPE. Any operation but the
// connect and its login ends the connect's time limit.
struct Serialised {
    enum class Step { connecting, other };
    Serialised(std::mutex& mutex, IMAPSession& session, Step step = Step::other) : lock(mutex) {
        session.meter.reset();
        session.overflowed = false;
        if (step == Step::other) session.endAttempt();
    }
    std::lock_guard<std::mutex> lock;
    BrokenPipeGuard noSigpipe;
};

// Sees every byte the server sends; once one operation's answer passes the limit, the stream is
// cancelled so that the read in progress fails instead of buffering on.
void meterResponse(mailimap* imap, int logType, const char* bytes, size_t size, void* context) {
    if (logType != MAILSTREAM_LOG_TYPE_DATA_RECEIVED || !bytes) return;
    auto* session = static_cast<IMAPSession*>(context);
    if (session->overflowed || session->meter.consume(std::string_view(bytes, size))) return;
    session->overflowed = true;
    if (imap && imap->imap_stream) mailstream_cancel(imap->imap_stream);
}

// Owners for libetpan results, freed however an operation ends.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* value) : p(value) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
    T* release() {
        T* value = p;
        p = nullptr;
        return value;
    }
};
using OwnedSet = Owned<mailimap_set, mailimap_set_free>;
using OwnedFetchType = Owned<mailimap_fetch_type, mailimap_fetch_type_free>;
using OwnedSearchKey = Owned<mailimap_search_key, mailimap_search_key_free>;
using OwnedList = Owned<clist, mailimap_list_result_free>;
using OwnedFetchList = Owned<clist, mailimap_fetch_list_free>;
using OwnedSearchResult = Owned<clist, mailimap_search_result_free>;
using OwnedStoreAtt = Owned<mailimap_store_att_flags, mailimap_store_att_flags_free>;

template <class T, class F>
void forEach(clist* list, F&& f) {
    if (!list) return;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) f(static_cast<T*>(clist_content(it)));
}

std::string reasonText(int rc) {
    switch (rc) {
        case MAILIMAP_ERROR_STREAM: return "connection lost: channel closed or timed out";
        case MAILIMAP_ERROR_FATAL: return "connection lost: channel closed by the server";
        case MAILIMAP_ERROR_PARSE: return "unparsable server response";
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

bool streamFailure(int rc) {
    return rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_FATAL || rc == MAILIMAP_ERROR_PARSE;
}

// Failures that libetpan raises without a server answer; the last response would be stale.
bool localFailure(int rc) {
    return streamFailure(rc) || rc == MAILIMAP_ERROR_BAD_STATE || rc == MAILIMAP_ERROR_CONNECTION_REFUSED ||
           rc == MAILIMAP_ERROR_MEMORY || rc == MAILIMAP_ERROR_SSL || rc == MAILIMAP_ERROR_INVAL ||
           rc == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION;
}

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
        throw IMAPLibraryError("connect", "certificate verification failed: the server sent no certificate");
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
        throw IMAPLibraryError("connect", "certificate verification failed for " + host + ": " + failure);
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

std::string addressText(const mailimap_address* address) {
    std::optional<std::string> name;
    if (address->ad_personal_name) name = MimeText::decodeHeader(address->ad_personal_name);
    return IMAPMessageMapping::envelopeAddressText(name, address->ad_mailbox_name, address->ad_host_name).value_or("");
}

std::optional<Date> internalDate(const mailimap_date_time* t) {
    if (!t) return std::nullopt;
    std::tm tm{};
    tm.tm_year = t->dt_year - 1900;
    tm.tm_mon = t->dt_month - 1;
    tm.tm_mday = t->dt_day;
    tm.tm_hour = t->dt_hour;
    tm.tm_min = t->dt_min;
    tm.tm_sec = t->dt_sec;
    const int zone = t->dt_zone;  // +hhmm as a decimal number
    const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
    return Date::fromUnix(static_cast<double>(timegm(&tm) - offset));
}

MessageSummary summaryOf(const mailimap_msg_att* att) {
    MessageSummary summary;
    summary.sequenceNumber = att->att_number;
    forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
        const mailimap_msg_att_static* s = item->att_data.att_static;
        switch (s->att_type) {
            case MAILIMAP_MSG_ATT_UID: summary.uid = s->att_data.att_uid; break;
            case MAILIMAP_MSG_ATT_INTERNALDATE: summary.internalDate = internalDate(s->att_data.att_internal_date); break;
            case MAILIMAP_MSG_ATT_ENVELOPE: {
                const mailimap_envelope* env = s->att_data.att_env;
                if (!env) break;
                if (env->env_subject) summary.subject = MimeText::decodeHeader(env->env_subject);
                if (env->env_message_id) summary.messageID = env->env_message_id;
                if (env->env_date) summary.date = MimeText::parseDate(env->env_date);
                if (env->env_from && env->env_from->frm_list && clist_count(env->env_from->frm_list) > 0) {
                    auto text = addressText(static_cast<mailimap_address*>(clist_content(clist_begin(env->env_from->frm_list))));
                    if (!text.empty()) summary.sender = std::move(text);
                }
                if (env->env_to) {
                    forEach<mailimap_address>(env->env_to->to_list, [&](mailimap_address* a) {
                        auto text = addressText(a);
                        if (!text.empty()) summary.recipients.push_back(std::move(text));
                    });
                }
                break;
            }
            case MAILIMAP_MSG_ATT_BODY_SECTION: {
                const auto* section = s->att_data.att_body_section;
                if (section && section->sec_body_part) {
                    summary.bodyText = MimeText::bodyText(std::string_view(section->sec_body_part, section->sec_length));
                }
                break;
            }
            default: break;
        }
    });
    return summary;
}

mailimap_set* makeSet(const UIDSet& uids) {
    mailimap_set* set = mailimap_set_new_empty();
    auto it = uids.begin();
    while (it != uids.end()) {
        UID first = *it;
        UID last = first;
        for (++it; it != uids.end() && last != maxUID && *it == last + 1; ++it) last = *it;
        mailimap_set_add_interval(set, first, last);
    }
    return set;
}


// Control characters cannot be matched in a header and must never reach the wire unquoted.
std::string searchText(const std::string& text) {
    std::string out = text;
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

mailimap_search_key* libraryKey(const IMAPSearchKey& key) {
    auto text = [&] { return strdup(searchText(key.text).c_str()); };
    switch (key.kind) {
        case IMAPSearchKey::Kind::all: return mailimap_search_key_new_all();
        case IMAPSearchKey::Kind::from: return mailimap_search_key_new_from(text());
        case IMAPSearchKey::Kind::to: return mailimap_search_key_new_to(text());
        case IMAPSearchKey::Kind::subject: return mailimap_search_key_new_subject(text());
        case IMAPSearchKey::Kind::body: return mailimap_search_key_new_body(text());
        case IMAPSearchKey::Kind::conjunction: {
            clist* list = clist_new();
            for (const auto& k : key.keys) clist_append(list, libraryKey(k));
            return mailimap_search_key_new_multiple(list);
        }
        case IMAPSearchKey::Kind::disjunction:
            return mailimap_search_key_new_or(libraryKey(key.keys.at(0)), libraryKey(key.keys.at(1)));
    }
    return mailimap_search_key_new_all();
}

IMAPSearchKey combined(std::vector<IMAPSearchKey> keys) {
    if (keys.empty()) return IMAPSearchKey{};
    if (keys.size() == 1) return std::move(keys.front());
    return IMAPSearchKey{IMAPSearchKey::Kind::conjunction, {}, std::move(keys)};
}

}  // namespace

std::optional<std::vector<UID>> expandUIDSet(const mailimap_set* set, size_t limit) {
    std::vector<UID> out;
    if (!set) return out;
    bool tooMany = false;
    forEach<mailimap_set_item>(set->set_list, [&](mailimap_set_item* item) {
        if (tooMany || item->set_first > item->set_last) return;
        if (uint64_t{item->set_last} - item->set_first >= limit - std::min(limit, out.size())) {
            tooMany = true;
            return;
        }
        for (uint64_t u = item->set_first; u <= item->set_last; ++u) out.push_back(static_cast<UID>(u));
    });
    if (tooMany) return std::nullopt;
    return out;
}

std::string IMAPSearchKey::describe() const {
    switch (kind) {
        case Kind::all: return "ALL";
        case Kind::from: return "FROM " + text;
        case Kind::to: return "TO " + text;
        case Kind::subject: return "SUBJECT " + text;
        case Kind::body: return "BODY " + text;
        case Kind::conjunction:
        case Kind::disjunction: {
            std::string out = kind == Kind::conjunction ? "AND(" : "OR(";
            for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].describe();
            return out + ")";
        }
    }
    return {};
}

std::vector<IMAPSearchKey> PostlynIMAPClient::translateCriteria(const IMAPSearchCriteria& criteria,
                                                                std::optional<UIDSet>& uidSet) {
    using Kind = IMAPSearchCriteria::Kind;
    switch (criteria.kind()) {
        case Kind::uidGreaterThan:
            // Kept as a range marker; the search turns it into "u+1:4294967295".
            uidSet = UIDSet{};
            if (criteria.uid() != maxUID) uidSet->insert(criteria.uid() + 1);
            return {};
        case Kind::from: return {IMAPSearchKey{IMAPSearchKey::Kind::from, criteria.text(), {}}};
        case Kind::to: return {IMAPSearchKey{IMAPSearchKey::Kind::to, criteria.text(), {}}};
        case Kind::subject: return {IMAPSearchKey{IMAPSearchKey::Kind::subject, criteria.text(), {}}};
        case Kind::body: return {IMAPSearchKey{IMAPSearchKey::Kind::body, criteria.text(), {}}};
        case Kind::all: {
            std::vector<IMAPSearchKey> keys;
            for (const auto& item : criteria.items()) {
                auto sub = translateCriteria(item, uidSet);
                keys.insert(keys.end(), sub.begin(), sub.end());
            }
            if (keys.size() <= 1) return keys;
            return {combined(std::move(keys))};
        }
        case Kind::any: {
            std::vector<IMAPSearchKey> keys;
            for (const auto& item : criteria.items()) keys.push_back(combined(translateCriteria(item, uidSet)));
            if (keys.size() <= 1) return keys;
            IMAPSearchKey chain = keys[0];
            for (size_t i = 1; i < keys.size(); ++i) {
                chain = IMAPSearchKey{IMAPSearchKey::Kind::disjunction, {}, {std::move(chain), keys[i]}};
            }
            return {chain};
        }
    }
    return {};
}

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
            throw IMAPLibraryError(operation, "cancelled: channel closed under the call");
        case SessionSocket::Cut::timedOut:
            session.close();
            session.lastTimeout = std::chrono::steady_clock::now();
            throw IMAPLibraryError(operation, "the server gave no complete answer within " +
                                                  std::to_string(session.limitSeconds) +
                                                  " s while connecting and logging in");
    }
}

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
        throw IMAPLibraryError(operation, "the server's response exceeded " +
                                              std::to_string(session.meter.counted() >> 20) +
                                              " MiB besides its literals; the session was closed");
    }
    throw IMAPLibraryError(operation, reasonText(rc), std::move(code), std::move(text));
}

mailimap& live(IMAPSession& session, const char* operation) {
    throwIfCut(session, operation);
    if (!session.imap || !session.imap->imap_stream) {
        throw IMAPLibraryError(operation, "not logged in: the connection is closed");
    }
    return *session.imap;
}

}  // namespace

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
            throw IMAPLibraryError("connect", "port " + std::to_string(port_) +
                                                  " needs an explicit choice of TLS or STARTTLS");
    }
    if (port_ <= 0 || port_ > 65535) throw IMAPLibraryError("connect", "invalid port " + std::to_string(port_));
    server_->endAttempt();
    server_->close();
    server_->socket.startAttempt();
    throwIfCut(*server_, "connect");
    // Connect, TLS and login together get one limit, whatever each read's timeout would allow.
    const auto limit = std::chrono::seconds(options_.timeoutSeconds);
    server_->limitSeconds = options_.timeoutSeconds;
    if (server_->lastTimeout && SteadyClock::now() - *server_->lastTimeout < limit) {
        throw IMAPLibraryError("connect", "the server gave no complete answer within " +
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
                throw IMAPLibraryError("connect", "the server greeted with PREAUTH before TLS; refusing the connection");
            }
            if (!mailimap_has_extension(imap, const_cast<char*>("STARTTLS"))) {
                mailimap_capability_data* caps = nullptr;
                check(*server_, "capability", mailimap_capability(imap, &caps));
                if (caps) mailimap_capability_data_free(caps);
            }
            if (!mailimap_has_extension(imap, const_cast<char*>("STARTTLS"))) {
                throw IMAPLibraryError("connect", "the server offers no STARTTLS; refusing to log in without TLS");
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
        throw IMAPLibraryError("login", std::string("the ") + what + " contains a line break or NUL character");
    }
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw IMAPLibraryError("login", std::string("the ") + what + " contains non-ASCII characters, which LOGIN cannot send");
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

namespace {

// A text part is read up to this many octets, so that a huge text cannot fill memory.
constexpr uint32_t maxBodyTextOctets = 1u << 20;
// Parts nested deeper than this are not looked into for the text.
constexpr size_t maxPartDepth = 32;
// A charset name is a short token; anything else the server says is not passed to the decoder.
constexpr size_t maxCharsetLength = 64;

// Where a message's text is, as its BODYSTRUCTURE tells, and how it is encoded.
struct TextPart {
    // Empty: the whole message, for one that is a single text part (its header costs little, and
    // the decoder then reads it exactly as it always has, broken mail included).
    std::vector<uint32_t> section;
    std::string subtype;  // "plain" or "html"
    std::string charset;  // a token, or empty
    std::string encoding;
};

bool isAttachment(const mailimap_body_ext_1part* ext) {
    return ext && ext->bd_disposition && ext->bd_disposition->dsp_type &&
           lowercased(ext->bd_disposition->dsp_type) == "attachment";
}

std::string charsetOf(const mailimap_body_fields* fields) {
    std::string found;
    if (!fields->bd_parameter) return found;
    forEach<mailimap_single_body_fld_param>(
        fields->bd_parameter->pa_list, [&](mailimap_single_body_fld_param* p) {
            if (found.empty() && p->pa_name && p->pa_value && lowercased(p->pa_name) == "charset")
                found = p->pa_value;
        });
    const bool token =
        found.size() <= maxCharsetLength && std::all_of(found.begin(), found.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_.:+", c);
        });
    return token ? found : std::string();
}

std::string encodingOf(const mailimap_body_fields* fields) {
    switch (fields->bd_encoding ? fields->bd_encoding->enc_type : MAILIMAP_BODY_FLD_ENC_7BIT) {
        case MAILIMAP_BODY_FLD_ENC_BASE64:
            return "base64";
        case MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE:
            return "quoted-printable";
        case MAILIMAP_BODY_FLD_ENC_7BIT:
            return "7bit";
        default:
            return "8bit";
    }
}

// The first text/plain and text/html parts of a multipart message that are not attachments,
// outside attached messages, as the decoder picks them from a whole message.
void findTextParts(const mailimap_body* body, std::vector<uint32_t>& path, std::optional<TextPart>& plain,
                   std::optional<TextPart>& html) {
    if (!body || path.size() > maxPartDepth) return;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        if (!body->bd_data.bd_body_mpart) return;
        uint32_t number = 0;
        forEach<mailimap_body>(body->bd_data.bd_body_mpart->bd_list, [&](mailimap_body* part) {
            path.push_back(++number);
            findTextParts(part, path, plain, html);
            path.pop_back();
        });
        return;
    }
    const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    if (!one || one->bd_type != MAILIMAP_BODY_TYPE_1PART_TEXT || !one->bd_data.bd_type_text) return;
    if (isAttachment(one->bd_ext_1part)) return;
    const mailimap_body_type_text* text = one->bd_data.bd_type_text;
    if (!text->bd_media_text || !text->bd_fields) return;
    const std::string subtype = lowercased(text->bd_media_text);
    if (subtype != "plain" && subtype != "html") return;
    std::optional<TextPart>& slot = subtype == "plain" ? plain : html;
    if (slot) return;
    // An empty plain part gives way to the HTML one, as in a whole message.
    if (subtype == "plain" && text->bd_fields->bd_size == 0) return;
    slot = TextPart{path, subtype, charsetOf(text->bd_fields), encodingOf(text->bd_fields)};
}

std::optional<TextPart> textPartOf(const mailimap_body* body) {
    if (!body) return std::nullopt;
    if (body->bd_type != MAILIMAP_BODY_MPART) {
        // A single part that may be text (a type the server could not name included) is read whole.
        const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
        if (!one || one->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG) return std::nullopt;
        if (one->bd_type == MAILIMAP_BODY_TYPE_1PART_BASIC && one->bd_data.bd_type_basic &&
            one->bd_data.bd_type_basic->bd_media_basic &&
            one->bd_data.bd_type_basic->bd_media_basic->med_type != MAILIMAP_MEDIA_BASIC_OTHER)
            return std::nullopt;
        return TextPart{};
    }
    std::vector<uint32_t> path;
    std::optional<TextPart> plain, html;
    findTextParts(body, path, plain, html);
    return plain ? plain : html;
}

std::string sectionKey(const std::vector<uint32_t>& section) {
    std::string key;
    for (uint32_t n : section) key += (key.empty() ? "" : ".") + std::to_string(n);
    return key;
}

mailimap_section* librarySection(const std::vector<uint32_t>& section) {
    if (section.empty()) return mailimap_section_new(nullptr);
    clist* ids = clist_new();
    for (uint32_t n : section) {
        // The library frees each number with free().
        auto* id = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
        if (!id) throw std::bad_alloc();
        *id = n;
        clist_append(ids, id);
    }
    return mailimap_section_new_part(mailimap_section_part_new(ids));
}

// A part's octets as a MIME entity of their own, for the decoder that reads whole messages.
std::string decodedText(const TextPart& part, std::string_view octets) {
    if (part.section.empty()) return MimeText::bodyText(octets);
    std::string entity = "Content-Type: text/" + part.subtype;
    if (!part.charset.empty()) entity += "; charset=" + part.charset;
    entity += "\r\nContent-Transfer-Encoding: " + part.encoding + "\r\n\r\n";
    entity.append(octets);
    return MimeText::bodyText(entity);
}

// Reads the text of each message of `parts` (by UID), one UID FETCH per section in use, capped;
// `empty` hears of the parts that came back without a single octet.
void fetchTexts(IMAPSession& session, const std::map<UID, TextPart>& parts, std::map<UID, std::string>& texts,
                std::set<UID>* empty = nullptr, uint32_t cap = maxBodyTextOctets) {
    std::map<std::string, UIDSet> bySection;
    for (const auto& [uid, part] : parts) bySection[sectionKey(part.section)].insert(uid);
    for (const auto& [key, uids] : bySection) {
        OwnedSet set(makeSet(uids));
        OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
        mailimap_fetch_type_new_fetch_att_list_add(
            type.p, mailimap_fetch_att_new_body_peek_section_partial(
                        librarySection(parts.at(*uids.begin()).section), 0, cap));
        OwnedFetchList result;
        check(session, "uid fetch",
              mailimap_uid_fetch(&live(session, "uid fetch"), set.p, type.p, &result.p));
        forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
            std::optional<UID> uid;
            std::string_view octets;
            forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
                if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
                const mailimap_msg_att_static* s = item->att_data.att_static;
                if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
                if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section &&
                    s->att_data.att_body_section->sec_body_part)
                    octets = std::string_view(s->att_data.att_body_section->sec_body_part,
                                              s->att_data.att_body_section->sec_length);
            });
            if (!uid || !uids.contains(*uid)) return;
            texts[*uid] = decodedText(parts.at(*uid), octets);
            if (octets.empty() && empty) empty->insert(*uid);
        });
    }
}

// The decoded texts of these parts, by UID.
std::map<UID, std::string> textsOf(IMAPSession& session, const std::map<UID, TextPart>& parts,
                                   uint32_t cap = maxBodyTextOctets) {
    std::map<UID, std::string> texts;
    std::set<UID> empty;
    fetchTexts(session, parts, texts, &empty, cap);
    // Where the server reads a broken part otherwise than the decoder would (no blank line after
    // its header, say, leaves it no octets), the whole message, capped, is read as before.
    std::map<UID, TextPart> whole;
    for (UID uid : empty)
        if (!parts.at(uid).section.empty()) whole[uid] = TextPart{};
    fetchTexts(session, whole, texts, nullptr, cap);
    return texts;
}

// The text part of each message, by UID, as its BODYSTRUCTURE in `result` tells.
void addTextParts(clist* result, std::map<UID, TextPart>& parts) {
    forEach<mailimap_msg_att>(result, [&](mailimap_msg_att* att) {
        std::optional<UID> uid;
        const mailimap_body* structure = nullptr;
        forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
            const mailimap_msg_att_static* s = item->att_data.att_static;
            if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
            if (s->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE) structure = s->att_data.att_bodystructure;
        });
        if (!uid) return;
        if (auto part = textPartOf(structure)) parts[*uid] = std::move(*part);
    });
}

// Summaries without the body; with `withStructure` the answer in `result` holds each message's
// BODYSTRUCTURE too, for `addTexts`.
std::vector<MessageSummary> fetchEnvelopes(IMAPSession& session, mailimap_set* set, bool byUID, bool withStructure,
                                           OwnedFetchList& result) {
    OwnedSet ownedSet(set);
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_envelope());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_internaldate());
    if (withStructure)
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_bodystructure());
    mailimap& imap = live(session, "fetch");
    if (byUID) check(session, "uid fetch", mailimap_uid_fetch(&imap, ownedSet.p, type.p, &result.p));
    else check(session, "fetch", mailimap_fetch(&imap, ownedSet.p, type.p, &result.p));
    std::vector<MessageSummary> summaries;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) { summaries.push_back(summaryOf(att)); });
    return summaries;
}

// Gives each summary the decoded text of its text part, found through the structures in `result`
// and fetched alone: attachments never come. Frees `result`.
void addTexts(IMAPSession& session, OwnedFetchList& result, std::vector<MessageSummary>& summaries) {
    std::map<UID, TextPart> parts;
    addTextParts(result.p, parts);
    mailimap_fetch_list_free(result.release());  // the structures are read; the texts come next
    std::vector<UID> uids;
    for (const auto& summary : summaries)
        if (summary.uid && parts.contains(*summary.uid)) uids.push_back(*summary.uid);
    std::sort(uids.begin(), uids.end());
    // In batches whose UID sets fit a command line, however scattered the UIDs.
    std::map<UID, std::string> texts;
    for (const auto& batch : uidSetBatches(uids)) {
        std::map<UID, TextPart> some;
        for (UID uid : batch) some.emplace(uid, parts.at(uid));
        texts.merge(textsOf(session, some));
    }
    for (auto& summary : summaries) {
        if (!summary.uid) continue;
        auto text = texts.find(*summary.uid);
        summary.bodyText = text == texts.end() ? std::string() : std::move(text->second);
    }
}

// Summaries without the body. With `withBodyText` (by UID only) each carries the decoded text of
// its text part.
std::vector<MessageSummary> fetchSummaries(IMAPSession& session, mailimap_set* set, bool byUID,
                                           bool withBodyText = false) {
    OwnedFetchList result;
    auto summaries = fetchEnvelopes(session, set, byUID, withBodyText, result);
    if (withBodyText) addTexts(session, result, summaries);
    return summaries;
}

}  // namespace

std::vector<MessageSummary> PostlynIMAPClient::fetchMessageInfosInUIDRange(UIDRange range) {
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, mailimap_set_new_interval(range.lower, range.upper), true);
}

std::vector<MessageSummary> PostlynIMAPClient::fetchNewMessageInfos(UID from) {
    Serialised lock(mutex_, *server_);
    // Never "n:*": with n above the highest UID the server returns the last message.
    auto summaries = fetchSummaries(*server_, mailimap_set_new_interval(from, maxUID), true);
    std::erase_if(summaries, [&](const MessageSummary& s) { return s.uid && *s.uid < from; });
    return summaries;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchNewMessageInfosWithTexts(UID from,
                                                                             const std::function<bool()>& textsWanted) {
    Serialised lock(mutex_, *server_);
    OwnedFetchList result;
    auto summaries = fetchEnvelopes(*server_, mailimap_set_new_interval(from, maxUID), true, true, result);
    std::erase_if(summaries, [&](const MessageSummary& s) { return s.uid && *s.uid < from; });
    if (!summaries.empty() && textsWanted()) addTexts(*server_, result, summaries);
    return summaries;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchMessageInfos(const UIDSet& uids, bool withBodyText) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, makeSet(uids), true, withBodyText);
}

namespace {

// The texts of these messages, by UID: their structures first, then each one's text part alone,
// up to `cap` octets. A UID the mailbox does not hold is left out.
std::map<UID, std::string> textsByStructure(IMAPSession& session, const UIDSet& uids, uint32_t cap) {
    OwnedSet set(makeSet(uids));
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_bodystructure());
    std::map<UID, TextPart> parts;
    {
        OwnedFetchList result;
        check(session, "uid fetch", mailimap_uid_fetch(&live(session, "uid fetch"), set.p, type.p, &result.p));
        addTextParts(result.p, parts);
    }
    auto texts = textsOf(session, parts, cap);
    std::erase_if(texts, [&](const auto& entry) { return !uids.contains(entry.first); });
    return texts;
}

}  // namespace

std::map<UID, std::string> PostlynIMAPClient::fetchBodyTexts(const UIDSet& uids) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return textsByStructure(*server_, uids, maxBodyTextOctets);
}

std::optional<UID> PostlynIMAPClient::highestUID() {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "fetch");
    if (imap.imap_state != MAILIMAP_STATE_SELECTED || !imap.imap_selection_info) return std::nullopt;
    if (imap.imap_selection_info->sel_exists == 0) return std::nullopt;
    // "FETCH * (UID)": the last message by number has the highest UID.
    OwnedSet set(mailimap_set_new_single(0));
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    OwnedFetchList result;
    check(*server_, "fetch", mailimap_fetch(&imap, set.p, type.p, &result.p));
    std::optional<UID> highest;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
        const auto uid = summaryOf(att).uid;
        if (uid && (!highest || *uid > *highest)) highest = uid;
    });
    return highest;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchRecentMessageInfos(SequenceRange range) {
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, mailimap_set_new_interval(range.lower, range.upper), false);
}

namespace {

bool hasCapability(mailimap& imap, const char* name) { return mailimap_has_extension(&imap, const_cast<char*>(name)); }

// The translated keys as one search key: the UID range first, and ALL when there is nothing else.
mailimap_search_key* searchKeyOf(std::vector<IMAPSearchKey> keys, const std::optional<UIDSet>& uidSet) {
    clist* list = clist_new();
    if (uidSet) clist_append(list, mailimap_search_key_new_uid(mailimap_set_new_interval(*uidSet->begin(), maxUID)));
    if (keys.empty() && !uidSet) keys.push_back(IMAPSearchKey{});
    for (const auto& key : keys) clist_append(list, libraryKey(key));
    return mailimap_search_key_new_multiple(list);
}

// A search result's UIDs, ascending and each once.
std::vector<UID> sortedUIDs(clist* result) {
    std::vector<UID> uids;
    forEach<uint32_t>(result, [&](uint32_t* uid) { uids.push_back(*uid); });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

std::vector<UID> uidSearch(IMAPSession& session, mailimap_search_key* key) {
    mailimap& imap = live(session, "uid search");
    OwnedSearchResult result;
    // LITERAL+ sends every text as a literal, which carries UTF-8 and any character safely.
    if (hasCapability(imap, "LITERAL+")) {
        check(session, "uid search", mailimap_uid_search_literalplus(&imap, "UTF-8", key, &result.p));
    } else {
        check(session, "uid search", mailimap_uid_search(&imap, "UTF-8", key, &result.p));
    }
    return sortedUIDs(result.p);
}

// A COPYUID answer as source UID to destination UID; empty when the server said nothing usable
// or named more than `limit` messages.
CopyUIDs copyUIDsOf(uint32_t validity, const mailimap_set* source, const mailimap_set* destination, size_t limit) {
    const auto from = expandUIDSet(source, limit);
    const auto to = expandUIDSet(destination, limit);
    CopyUIDs result;
    if (!from || !to || from->size() != to->size() || validity == 0) return result;
    result.uidValidity = validity;
    for (size_t i = 0; i < from->size(); ++i) result.uids[(*from)[i]] = (*to)[i];
    return result;
}

}  // namespace

std::vector<UID> PostlynIMAPClient::search(const IMAPSearchCriteria& criteria) {
    std::optional<UIDSet> uidSet;
    auto keys = translateCriteria(criteria, uidSet);
    if (uidSet && uidSet->empty()) return {};  // nothing lies above 4294967295
    Serialised lock(mutex_, *server_);
    live(*server_, "uid search");
    OwnedSearchKey key(searchKeyOf(std::move(keys), uidSet));
    auto uids = uidSearch(*server_, key.p);
    if (uidSet) std::erase_if(uids, [&](UID u) { return u < *uidSet->begin(); });
    return uids;
}

std::vector<UID> PostlynIMAPClient::searchMessageID(const std::string& messageID) {
    Serialised lock(mutex_, *server_);
    OwnedSearchKey key(mailimap_search_key_new_header(strdup("Message-ID"), strdup(searchText(messageID).c_str())));
    return uidSearch(*server_, key.p);
}

namespace {

// Sends one tagged command of the selected state and reads its answer, as libetpan's own calls
// do; `failure` is the code of a refusal.
int customCommand(mailimap& imap, int failure, const std::function<int(mailstream*)>& arguments) {
    if (imap.imap_state != MAILIMAP_STATE_SELECTED) return MAILIMAP_ERROR_BAD_STATE;
    int r = mailimap_send_current_tag(&imap);
    if (r != MAILIMAP_NO_ERROR) return r;
    r = arguments(imap.imap_stream);
    if (r != MAILIMAP_NO_ERROR) return r;
    r = mailimap_crlf_send(imap.imap_stream);
    if (r != MAILIMAP_NO_ERROR) return r;
    if (mailstream_flush(imap.imap_stream) == -1) return MAILIMAP_ERROR_STREAM;
    if (!mailimap_read_line(&imap)) return MAILIMAP_ERROR_STREAM;
    mailimap_response* response = nullptr;
    r = mailimap_parse_response(&imap, &response);
    if (r != MAILIMAP_NO_ERROR) return r;
    const int state = response->rsp_resp_done->rsp_type == MAILIMAP_RESP_DONE_TYPE_TAGGED
                          ? response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type
                          : MAILIMAP_RESP_COND_STATE_BAD;
    mailimap_response_free(response);
    return state == MAILIMAP_RESP_COND_STATE_OK ? MAILIMAP_NO_ERROR : failure;
}

int sendTokens(mailstream* fd, std::initializer_list<const char*> tokens) {
    bool first = true;
    for (const char* token : tokens) {
        if (!first) {
            if (int r = mailimap_space_send(fd); r != MAILIMAP_NO_ERROR) return r;
        }
        first = false;
        if (int r = mailimap_token_send(fd, token); r != MAILIMAP_NO_ERROR) return r;
    }
    return MAILIMAP_NO_ERROR;
}

bool asciiOnly(const std::vector<IMAPSearchKey>& keys) {
    return std::all_of(keys.begin(), keys.end(), [](const IMAPSearchKey& k) {
        return std::all_of(k.text.begin(), k.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
               asciiOnly(k.keys);
    });
}

}  // namespace

std::optional<std::vector<UID>> PostlynIMAPClient::searchSaving(const IMAPSearchCriteria& criteria) {
    std::optional<UIDSet> uidSet;
    auto keys = translateCriteria(criteria, uidSet);
    // Texts go out as quoted strings here, which carry ASCII only; other searches use literals.
    if ((uidSet && uidSet->empty()) || !asciiOnly(keys)) return std::nullopt;
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid search");
    if (!hasCapability(imap, "SEARCHRES") || !hasCapability(imap, "MOVE")) return std::nullopt;
    OwnedSearchKey key(searchKeyOf(std::move(keys), uidSet));
    check(*server_, "uid search", customCommand(imap, MAILIMAP_ERROR_UID_SEARCH, [&](mailstream* fd) {
              int r = sendTokens(fd, {"UID", "SEARCH", "RETURN", "(SAVE)"});
              if (r == MAILIMAP_NO_ERROR) r = mailimap_space_send(fd);
              return r == MAILIMAP_NO_ERROR ? mailimap_search_key_send(fd, key.p) : r;
          }));
    // "$" as the server keeps it: mail arriving meanwhile is in it exactly when it is listed here.
    check(*server_, "uid search", customCommand(imap, MAILIMAP_ERROR_UID_SEARCH, [&](mailstream* fd) {
              return sendTokens(fd, {"UID", "SEARCH", "UID", "$"});
          }));
    std::vector<UID> uids;
    if (imap.imap_response_info) {
        OwnedSearchResult result(imap.imap_response_info->rsp_search_result);
        imap.imap_response_info->rsp_search_result = nullptr;
        uids = sortedUIDs(result.p);
    }
    if (uidSet) std::erase_if(uids, [&](UID u) { return u < *uidSet->begin(); });
    return uids;
}

CopyUIDs PostlynIMAPClient::moveSaved(const std::string& mailbox) {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid move");
    const auto wire = ModifiedUTF7::encode(mailbox);
    check(*server_, "uid move", customCommand(imap, MAILIMAP_ERROR_UID_MOVE, [&](mailstream* fd) {
              int r = sendTokens(fd, {"UID", "MOVE", "$"});
              if (r == MAILIMAP_NO_ERROR) r = mailimap_space_send(fd);
              return r == MAILIMAP_NO_ERROR ? mailimap_mailbox_send(fd, wire.c_str()) : r;
          }));
    // COPYUID, as the server said it for the move.
    CopyUIDs result;
    if (!imap.imap_response_info) return result;
    forEach<mailimap_extension_data>(imap.imap_response_info->rsp_extension_list, [&](mailimap_extension_data* ext) {
        if (ext->ext_extension->ext_id != MAILIMAP_EXTENSION_UIDPLUS || ext->ext_type != MAILIMAP_UIDPLUS_RESP_CODE_COPY)
            return;
        const auto* copy = static_cast<mailimap_uidplus_resp_code_copy*>(ext->ext_data);
        const auto answer = copyUIDsOf(copy->uid_uidvalidity, copy->uid_source_set, copy->uid_dest_set, 1u << 20);
        if (answer.uidValidity == 0) return;
        result.uidValidity = answer.uidValidity;
        for (const auto& [from, to] : answer.uids) result.uids[from] = to;
    });
    return result;
}

namespace {

// UID COPY, with COPYUID when the server offers UIDPLUS; the lock is held.
CopyUIDs copyLocked(IMAPSession& session, const UIDSet& uids, const std::string& mailbox) {
    mailimap& imap = live(session, "uid copy");
    OwnedSet set(makeSet(uids));
    const auto wire = ModifiedUTF7::encode(mailbox);
    uint32_t validity = 0;
    mailimap_set* source = nullptr;
    mailimap_set* destination = nullptr;
    if (hasCapability(imap, "UIDPLUS")) {
        check(session, "uid copy",
              mailimap_uidplus_uid_copy(&imap, set.p, wire.c_str(), &validity, &source, &destination));
    } else {
        check(session, "uid copy", mailimap_uid_copy(&imap, set.p, wire.c_str()));
    }
    OwnedSet ownedSource(source);
    OwnedSet ownedDestination(destination);
    // An answer naming more messages than were copied is not believed.
    return copyUIDsOf(validity, source, destination, uids.size());
}

void storeDeleted(IMAPSession& session, const UIDSet& uids, bool add) {
    if (uids.empty()) return;
    mailimap& imap = live(session, "uid store");
    OwnedSet set(makeSet(uids));
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
    OwnedStoreAtt change(add ? mailimap_store_att_flags_new_add_flags_silent(flags)
                             : mailimap_store_att_flags_new_remove_flags_silent(flags));
    check(session, "uid store", mailimap_uid_store(&imap, set.p, change.p));
}

// Marks the messages \Deleted and expunges exactly them; the lock is held. With UIDPLUS that is
// UID EXPUNGE. Without it EXPUNGE takes every message marked \Deleted, so any other message so
// marked (by the user, in another client) loses its mark for that moment and gets it back after;
// `beforeUnmarking` hears which first. An expunge the server refuses leaves every mark as it was
// before: nothing of ours stays marked for another client's expunge to take.
void expungeLocked(IMAPSession& session, const UIDSet& uids, const UnmarkingHook& beforeUnmarking) {
    if (uids.empty()) return;
    storeDeleted(session, uids, true);
    mailimap& imap = live(session, "uid expunge");
    std::vector<std::vector<UID>> others;
    const auto remarkOthers = [&] {
        for (const auto& batch : others) storeDeleted(session, UIDSet(batch.begin(), batch.end()), true);
    };
    const auto checkExpunge = [&](const char* operation, int rc) {
        try {
            check(session, operation, rc);
        } catch (const std::exception&) {
            const auto error = std::current_exception();
            if (!localFailure(rc)) {
                try {
                    storeDeleted(session, uids, false);
                    remarkOthers();
                } catch (const std::exception&) {
                    // The refusal is what the caller hears; a lost connection shows up next time.
                }
            }
            std::rethrow_exception(error);
        }
    };
    if (hasCapability(imap, "UIDPLUS")) {
        OwnedSet set(makeSet(uids));
        checkExpunge("uid expunge", mailimap_uid_expunge(&imap, set.p));
        return;
    }
    // DELETED takes no argument: every other one is empty.
    OwnedSearchKey key(mailimap_search_key_new(
        MAILIMAP_SEARCH_KEY_DELETED, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, 0, nullptr, nullptr, nullptr));
    std::vector<UID> marked;
    for (UID uid : uidSearch(session, key.p))
        if (!uids.contains(uid)) marked.push_back(uid);
    if (!marked.empty() && beforeUnmarking) beforeUnmarking(marked);
    // However many and however scattered, each STORE fits a command line.
    others = uidSetBatches(marked);
    for (const auto& batch : others) storeDeleted(session, UIDSet(batch.begin(), batch.end()), false);
    checkExpunge("expunge", mailimap_expunge(&live(session, "expunge")));
    remarkOthers();
}

}  // namespace

CopyUIDs PostlynIMAPClient::moveMessages(const UIDSet& uids, const std::string& mailbox) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid move");
    if (!hasCapability(imap, "MOVE")) {
        // The standard way without MOVE.
        auto copied = copyLocked(*server_, uids, mailbox);
        expungeLocked(*server_, uids, {});
        return copied;
    }
    OwnedSet set(makeSet(uids));
    const auto wire = ModifiedUTF7::encode(mailbox);
    uint32_t validity = 0;
    mailimap_set* source = nullptr;
    mailimap_set* destination = nullptr;
    check(*server_, "uid move",
          mailimap_uidplus_uid_move(&imap, set.p, wire.c_str(), &validity, &source, &destination));
    OwnedSet ownedSource(source);
    OwnedSet ownedDestination(destination);
    // The move is done either way; an answer naming more messages than were moved is not believed.
    return copyUIDsOf(validity, source, destination, uids.size());
}

bool PostlynIMAPClient::canMove() {
    Serialised lock(mutex_, *server_);
    return hasCapability(live(*server_, "capability"), "MOVE");
}

CopyUIDs PostlynIMAPClient::copyMessages(const UIDSet& uids, const std::string& mailbox) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return copyLocked(*server_, uids, mailbox);
}

void PostlynIMAPClient::expungeMessages(const UIDSet& uids, const UnmarkingHook& beforeUnmarking) {
    Serialised lock(mutex_, *server_);
    expungeLocked(*server_, uids, beforeUnmarking);
}

void PostlynIMAPClient::markDeleted(const UIDSet& uids, bool deleted) {
    Serialised lock(mutex_, *server_);
    for (const auto& batch : uidSetBatches(std::vector<UID>(uids.begin(), uids.end())))
        storeDeleted(*server_, UIDSet(batch.begin(), batch.end()), deleted);
}

std::optional<SelectionStatus> PostlynIMAPClient::statusOf(const std::string& mailbox) {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "status");
    const auto wire = ModifiedUTF7::encode(mailbox);
    mailimap_status_att_list* items = mailimap_status_att_list_new_empty();
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_UIDNEXT);
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_UIDVALIDITY);
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_MESSAGES);
    mailimap_mailbox_data_status* result = nullptr;
    const int rc = mailimap_status(&imap, wire.c_str(), items, &result);
    mailimap_status_att_list_free(items);
    Owned<mailimap_mailbox_data_status, mailimap_mailbox_data_status_free> owned(result);
    check(*server_, "status", rc);
    SelectionStatus status;
    if (result) {
        forEach<mailimap_status_info>(result->st_info_list, [&](mailimap_status_info* info) {
            if (info->st_att == MAILIMAP_STATUS_ATT_UIDNEXT) status.uidNext = info->st_value;
            if (info->st_att == MAILIMAP_STATUS_ATT_UIDVALIDITY) status.uidValidity = info->st_value;
            if (info->st_att == MAILIMAP_STATUS_ATT_MESSAGES) status.messageCount = info->st_value;
        });
    }
    return status;
}

namespace {

// The value of the one header field a HEADER.FIELDS section holds, unfolded and trimmed; a
// header longer than any Message-ID may be is not read.
std::string headerValue(std::string_view section) {
    if (section.size() > maxMessageIDHeaderLength) return {};
    const auto colon = section.find(':');
    if (colon == std::string_view::npos) return {};
    std::string value;
    for (char c : section.substr(colon + 1))
        if (c != '\r' && c != '\n') value += c == '\t' ? ' ' : c;
    return std::string(trimmed(value, TrimSet::whiteSpaceAndLineBreaks));
}

}  // namespace

namespace {

// UID and Message-ID of the messages in the set, with internal date and size when asked; the
// lock is held.
std::vector<MessageKey> fetchKeys(IMAPSession& session, mailimap_set* uidSet, bool withArrival) {
    mailimap& imap = live(session, "uid fetch");
    OwnedSet set(uidSet);
    clist* names = clist_new();
    clist_append(names, strdup("MESSAGE-ID"));
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    if (withArrival) {
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_internaldate());
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_rfc822_size());
    }
    mailimap_fetch_type_new_fetch_att_list_add(
        type.p, mailimap_fetch_att_new_body_peek_section(
                    mailimap_section_new_header_fields(mailimap_header_list_new(names))));
    OwnedFetchList result;
    check(session, "uid fetch", mailimap_uid_fetch(&imap, set.p, type.p, &result.p));
    std::vector<MessageKey> out;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
        std::optional<UID> uid;
        MessageKey key;
        forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
            const mailimap_msg_att_static* s = item->att_data.att_static;
            if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
            if (s->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) key.size = s->att_data.att_rfc822_size;
            if (s->att_type == MAILIMAP_MSG_ATT_INTERNALDATE) {
                if (const auto date = internalDate(s->att_data.att_internal_date))
                    key.arrival = static_cast<int64_t>(date->toUnix());
            }
            if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section &&
                s->att_data.att_body_section->sec_body_part) {
                const auto* section = s->att_data.att_body_section;
                key.messageID = headerValue(std::string_view(section->sec_body_part, section->sec_length));
            }
        });
        if (!uid) return;
        key.uid = *uid;
        out.push_back(std::move(key));
    });
    return out;
}

}  // namespace

std::vector<MessageKey> PostlynIMAPClient::fetchMessageIDs(UIDRange range, bool withArrival) {
    Serialised lock(mutex_, *server_);
    auto keys = fetchKeys(*server_, mailimap_set_new_interval(range.lower, range.upper), withArrival);
    // "n:m" with n above the highest UID returns the last message.
    std::erase_if(keys, [&](const MessageKey& key) { return key.uid < range.lower || key.uid > range.upper; });
    return keys;
}

std::vector<MessageKey> PostlynIMAPClient::fetchMessageKeys(const UIDSet& uids) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    auto keys = fetchKeys(*server_, makeSet(uids), true);
    std::erase_if(keys, [&](const MessageKey& key) { return !uids.contains(key.uid); });
    return keys;
}

namespace {

// An opened message is read up to this many octets of its text part: more than anyone reads, and
// a bound on what one answer may hold in memory.
constexpr uint32_t maxOpenedTextOctets = 64u << 20;

// The library keeps its read buffers at the size of the largest answer for the life of the
// session; after a long text they start small again.
void shrinkReadBuffers(mailimap& imap) {
    for (MMAPString** buffer : {&imap.imap_stream_buffer, &imap.imap_response_buffer}) {
        if (!*buffer || (*buffer)->allocated_len <= maxBodyTextOctets) continue;
        if (MMAPString* fresh = mmap_string_sized_new(0)) {
            mmap_string_free(*buffer);
            *buffer = fresh;
        }
    }
}

}  // namespace

std::string PostlynIMAPClient::fetchMessage(UID uid) {
    Serialised lock(mutex_, *server_);
    // The text part the poll would read, found through the structure: never an attachment.
    auto texts = textsByStructure(*server_, UIDSet{uid}, maxOpenedTextOctets);
    if (server_->imap) shrinkReadBuffers(*server_->imap);
    auto text = texts.find(uid);
    return text == texts.end() ? std::string() : std::move(text->second);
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
