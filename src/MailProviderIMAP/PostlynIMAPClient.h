#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "MailProviderIMAP/IMAPClient.h"

struct mailimap_set;

namespace qh {

// How the connection is secured. `automatic` follows the port: 993 TLS from the first byte,
// 143 STARTTLS (required), any other port fails and asks for an explicit choice.
enum class IMAPSecurity { automatic, tls, startTLS };

// The longest Message-ID header read when settling a move; longer ones are taken as absent.
inline constexpr size_t maxMessageIDHeaderLength = 4096;

// How long a server may take: connect, TLS and login together, and then each read.
inline constexpr int imapTimeoutSeconds = 30;

struct IMAPConnectionOptions {
    IMAPSecurity security = IMAPSecurity::automatic;
    // PEM file of trusted CAs; empty: the system trust store.
    std::string caFile;
    int timeoutSeconds = imapTimeoutSeconds;
    // What one operation may read from the server besides the literals it announced; more
    // fails the operation (the server's literals, such as message bodies, come on top).
    uint64_t maxResponseBytes = 64ull << 20;
    // A stop request cancels the client (see PostlynIMAPClient::cancel).
    std::stop_token stop = {};
};

// Counts what the server sends during one operation, leaving out the bytes of the literals it
// announces ("{n}" at the end of a line), so that a line that never ends cannot fill memory.
// It also keeps the start of the last tagged line (one that begins with neither "*" nor "+"),
// which tells a NO that the library takes for success.
class ResponseMeter {
public:
    explicit ResponseMeter(uint64_t limit = 64ull << 20) : limit_(limit) {}
    void reset();
    // Takes the next bytes received; false once the limit is passed.
    bool consume(std::string_view bytes);
    uint64_t counted() const { return counted_; }
    // Up to its first 32 octets, without the line end; empty before the first.
    const std::string& lastTaggedLine() const { return lastTagged_; }

private:
    uint64_t limit_;
    uint64_t counted_ = 0;
    uint64_t literalLeft_ = 0;
    std::string lineTail_;  // the end of the current line, enough to see "{n}" or "{n+}"
    std::string lineHead_;  // the start of the current line
    bool continuation_ = false;  // the current line goes on after a literal
    std::string lastTagged_;
};

// A search key of the library, kept as a small tree so the translation can be checked.
struct IMAPSearchKey {
    enum class Kind { all, from, to, subject, body, conjunction, disjunction };
    Kind kind = Kind::all;
    std::string text;
    std::vector<IMAPSearchKey> keys;

    bool operator==(const IMAPSearchKey&) const = default;
    // For example "OR(OR(FROM a, FROM b), FROM c)".
    std::string describe() const;
};

struct IMAPSession;

// The IMAPClient over libetpan. libetpan sessions are not thread-safe, so each whole operation
// runs under the adapter's lock. The server's certificate chain and host name are verified with
// OpenSSL before anything else is sent, and LOGIN never goes out without TLS. A connect and the
// login after it share one time limit, however the server spreads its answers over them.
class PostlynIMAPClient final : public IMAPClient {
public:
    PostlynIMAPClient(std::string host, int64_t port, IMAPConnectionOptions options = {});
    ~PostlynIMAPClient() override;

    void connect() override;
    void login(const std::string& username, const std::string& password) override;
    std::vector<MailboxEntry> listSpecialUseMailboxes() override;
    std::vector<MailboxEntry> listMailboxes(const std::string& pattern) override;
    std::vector<MailboxEntry> listAllMailboxes() override;
    void createMailbox(const std::string& name) override;
    SelectionStatus selectMailbox(const std::string& name) override;
    std::vector<MessageSummary> fetchMessageInfosInUIDRange(UIDRange range) override;
    std::vector<MessageSummary> fetchNewMessageInfos(UID from) override;
    std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID from,
                                                              const std::function<bool()>& textsWanted) override;
    std::vector<MessageSummary> fetchMessageInfos(const UIDSet& uids, bool withBodyText) override;
    std::vector<MessageSummary> fetchRecentMessageInfos(SequenceRange range) override;
    std::map<UID, std::string> fetchBodyTexts(const UIDSet& uids) override;
    std::optional<UID> highestUID() override;
    std::vector<UID> search(const IMAPSearchCriteria& criteria) override;
    std::vector<UID> searchMessageID(const std::string& messageID) override;
    std::optional<std::vector<UID>> searchSaving(const IMAPSearchCriteria& criteria) override;
    CopyUIDs moveSaved(const std::string& mailbox) override;
    CopyUIDs moveMessages(const UIDSet& uids, const std::string& mailbox) override;
    std::optional<SelectionStatus> noop() override;
    std::string fetchMessage(UID uid) override;
    void disconnect() override;
    bool canMove() override;
    CopyUIDs copyMessages(const UIDSet& uids, const std::string& mailbox) override;
    void expungeMessages(const UIDSet& uids, const UnmarkingHook& beforeUnmarking = {}) override;
    void markDeleted(const UIDSet& uids, bool deleted) override;
    std::vector<UID> presentUIDs(const UIDSet& uids) override;
    std::optional<SelectionStatus> statusOf(const std::string& mailbox) override;
    std::vector<MessageKey> fetchMessageIDs(UIDRange range, bool withArrival = false) override;
    std::vector<MessageKey> fetchMessageKeys(const UIDSet& uids) override;

    // Closes the connection under the call in progress, from any thread and without waiting for
    // it: that call fails at once, and so does every later one. For a quit that cannot wait for a
    // server.
    void cancel();

    // Criteria to library keys; a `uidGreaterThan` anywhere sets `uidSet` for the whole search
    // (the last one met wins; an empty set when nothing can be greater).
    static std::vector<IMAPSearchKey> translateCriteria(const IMAPSearchCriteria& criteria,
                                                        std::optional<UIDSet>& uidSet);

private:
    std::string host_;
    int64_t port_;
    IMAPConnectionOptions options_;
    std::mutex mutex_;
    std::unique_ptr<IMAPSession> server_;
    // Last, so that it goes first: its destruction waits for a cancel in progress.
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// Throws unless every DER entry reads whole, the first is the server's own certificate, it chains
// to the trusted CAs (`caFile`, or the system's when empty) and names `host`.
void verifyCertificateChain(const std::vector<std::string>& chain, const std::string& host, const std::string& caFile);

// The UIDs of a server's UID set, or nullopt when it names more than `limit` of them.
std::optional<std::vector<UID>> expandUIDSet(const mailimap_set* set, size_t limit);

}  // namespace qh
