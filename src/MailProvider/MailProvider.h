#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/Account.h"
#include "Core/Error.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "MailProvider/MailboxFailure.h"

namespace qh {

// An opaque position in an account's stream of incoming mail; only its provider reads `raw`.
struct SyncCursor {
    std::string raw;
    bool operator==(const SyncCursor&) const = default;
};

// A new message the provider could not read: its id and the kind of failure, never its content.
struct UnreadableMessage {
    MessageID id;
    std::string reason;
    bool operator==(const UnreadableMessage&) const = default;
};

struct FetchedBatch {
    SyncCursor newCursor;
    std::vector<Message> messages;
    // Passed over, so that one message no reader takes cannot hold the cursor back for good.
    std::vector<UnreadableMessage> unreadable = {};
    // Earlier moves or restores the server carried out only in part (their messages copied, the
    // originals not removed, as when it refuses EXPUNGE), in words: the account's sync error while
    // they last. They stay open and are finished once the server lets them.
    std::optional<std::string> unsettledMoves = {};
    // Restores the server held and has let finish: the ids the moved messages had, as their log
    // entries name them. Handed out by every fetch until `restoresMarked` hears of them.
    std::vector<MessageID> settledRestores = {};
    // Messages of earlier moves that stay where they were for good (their copies went and could
    // not be made again), in words: said once, as the account's sync error.
    std::optional<std::string> leftUnmoved = {};
};

// Messages a move or restore copied whose originals the server would not remove: they are kept
// open and not reported moved, so that nothing is copied twice or logged before it is finished.
class UnsettledMovesError : public Error {
public:
    explicit UnsettledMovesError(std::string description) : Error(std::move(description)) {}
};

// Messages of earlier moves that stay where they were for good (`FetchedBatch::leftUnmoved`).
class MovesLeftUndoneError : public Error {
public:
    explicit MovesLeftUndoneError(std::string description) : Error(std::move(description)) {}
};

class ProviderError : public Error, public MailboxFailure {
public:
    enum class Kind {
        rateLimited,
        network,
        partialFailure,
        unsupportedOperation,
        notAuthenticated,
        authRefreshFailed,
        messageNotFound
    };

    static ProviderError rateLimited(std::optional<double> retryAfter = std::nullopt);
    static ProviderError network(std::string text);
    static ProviderError partialFailure(std::vector<std::string> failedIDs);
    static ProviderError unsupportedOperation(std::string text);
    static ProviderError notAuthenticated();
    static ProviderError authRefreshFailed();
    static ProviderError messageNotFound();

    Kind kind() const { return kind_; }
    const std::optional<double>& retryAfter() const { return retryAfter_; }
    // The payload text of `network` and `unsupportedOperation`.
    const std::string& text() const { return text_; }
    const std::vector<std::string>& failedIDs() const { return failedIDs_; }
    bool isAuthenticationFailure() const {
        return kind_ == Kind::notAuthenticated || kind_ == Kind::authRefreshFailed;
    }
    MailboxFailureKind failureKind() const override;

    bool operator==(const ProviderError& other) const {
        return kind_ == other.kind_ && retryAfter_ == other.retryAfter_ && text_ == other.text_ &&
               failedIDs_ == other.failedIDs_;
    }

private:
    ProviderError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
    std::optional<double> retryAfter_;
    std::string text_;
    std::vector<std::string> failedIDs_;
};

// Told, after each command of a move that the server carried out, which of the ids it moved.
using MoveProgress = std::function<void(const std::vector<MessageID>& moved)>;

// One account's mailbox on its server. Every operation blocks and may throw; implementations
// serialise their own state, and several callers may use one provider at once.
class MailProvider {
public:
    virtual ~MailProvider() = default;

    // The account served; constant, readable from any thread.
    virtual const Account& account() const = 0;
    // Without a cursor: the current position and no messages. With one: what arrived since. A
    // provider may leave the bodies empty: `addBodyTexts` gives them.
    virtual FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) = 0;
    // Fills in the body text of messages just fetched by `fetchNewMessages`, for rules that look
    // at it; a message the mailbox no longer holds keeps its text. The default does nothing: its
    // messages come with their bodies.
    virtual void addBodyTexts(std::vector<Message>& messages);
    // New mail for the rules: what `fetchNewMessages` gives, the body texts filled in when mail
    // came and `bodiesWanted` says a rule reads them. `bodiesWanted` may be asked before the fetch
    // by a provider that can take the bodies along, and is never asked for a starting cursor. The
    // default fetches, then adds the bodies.
    virtual FetchedBatch fetchNewMessagesForRules(const std::optional<SyncCursor>& cursor,
                                                  const std::function<bool()>& bodiesWanted);
    virtual void moveToSpam(const std::vector<MessageID>& ids) = 0;
    virtual void restoreFromSpam(const MessageID& id) = 0;
    // Candidates the rule may catch; callers check each with the rule engine.
    virtual std::vector<Message> searchInbox(const Rule& rule) = 0;
    virtual std::vector<Message> listInbox() = 0;
    // The newest `limit` inbox messages, newest first; messages received at the same time keep
    // their order in `listInbox`. A provider may leave their bodies empty: `fetchBody` gives them.
    // The default lists the whole inbox and keeps the newest.
    virtual std::vector<Message> listNewestInbox(size_t limit);
    virtual std::vector<std::string> listFolders() = 0;
    virtual void createFolder(const std::string& name) = 0;
    // Fails, when the folder is missing, with an error whose description names it as missing.
    virtual void moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) = 0;
    virtual void restoreFromFolder(const MessageID& id, const std::string& folder) = 0;
    virtual std::string fetchBody(const MessageID& id) = 0;

    // Moves to the folder, or to spam without one, in as few commands as the server allows,
    // reporting each command's moved ids as it completes. On a failure the ids reported so far
    // stay moved. The default makes one call and reports every id after it.
    virtual void moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                               const MoveProgress& progress);
    // Of these ids, handed to a move to the folder (spam without one) that may have been cut
    // short by a crash or a lost connection, those whose messages the server did move there.
    // The default knows of none.
    virtual std::vector<MessageID> findMoved(const std::vector<MessageID>& ids,
                                             const std::optional<std::string>& folder);
    // The account is being removed: drops what the provider keeps of it on this device, its
    // records of moves included. The default keeps nothing.
    virtual void forgetAccountRecords();
    // The log entries of these settled restores (as a fetch handed them out) read restored now:
    // the provider's record of them can go. The default keeps none.
    virtual void restoresMarked(const std::vector<MessageID>& ids);
};

// The newest `limit` of the messages, newest first, in their given order where received at the same
// time (a stable sort by time, cut to `limit`); each message is moved once.
std::vector<Message> keepNewest(std::vector<Message> messages, size_t limit);

template <>
struct JsonCodec<SyncCursor> {
    static Json encode(const SyncCursor& value, JsonStyle style) {
        return JsonObjectWriter(style).put("raw", value.raw).take();
    }
    static SyncCursor decode(const Json& json, JsonStyle style, const std::string& path) {
        return SyncCursor{JsonObjectReader(json, style, path).get<std::string>("raw")};
    }
};

}  // namespace qh

template <>
struct std::hash<qh::SyncCursor> {
    size_t operator()(const qh::SyncCursor& c) const noexcept { return std::hash<std::string>{}(c.raw); }
};
