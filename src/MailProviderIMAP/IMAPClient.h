#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Date.h"
#include "MailProviderIMAP/IMAPSearchCriteria.h"

namespace qh {

struct UIDRange {
    UID lower = 1;
    UID upper = 1;
    bool operator==(const UIDRange&) const = default;
};

// A set of UIDs, kept sorted; sent to the server as compact ranges.
using UIDSet = std::set<UID>;

// A MOVE costs the server a fixed amount per command (on Dovecot with a large maildir INBOX, most
// of a second), so UIDs go in as few commands as fit in one command line: at most this many
// characters of UID set, below the 8192-octet line length every server accepts. A search's result
// is fetched in the same batches: its whole set can be longer than any server takes.
inline constexpr size_t maxUIDSetLength = 7000;

// Cuts UIDs, in order, into batches whose UID set fits one command line with room to spare.
inline std::vector<std::vector<UID>> uidSetBatches(const std::vector<UID>& uids) {
    std::vector<std::vector<UID>> batches;
    std::vector<UID> batch;
    size_t length = 0;
    bool inRange = false;
    for (UID uid : uids) {
        // An upper bound of the set's text: "n," per UID, one ":nnnnnnnnnn" per run of neighbours.
        const bool follows = !batch.empty() && batch.back() != maxUID && uid == batch.back() + 1;
        const size_t cost = follows ? (inRange ? 0 : 11) : std::to_string(uid).size() + 1;
        if (!batch.empty() && length + cost > maxUIDSetLength) {
            batches.push_back(std::move(batch));
            batch.clear();
            length = 0;
            inRange = false;
            batch.push_back(uid);
            length = std::to_string(uid).size() + 1;
            continue;
        }
        inRange = follows;
        batch.push_back(uid);
        length += cost;
    }
    if (!batch.empty()) batches.push_back(std::move(batch));
    return batches;
}

struct SequenceRange {
    uint32_t lower = 1;
    uint32_t upper = 1;
    bool operator==(const SequenceRange&) const = default;
};

// Mailbox attributes as the server reports them, for example "\\Junk" or "\\Noselect".
// The client adds "\\Inbox" to INBOX.
struct MailboxEntry {
    std::string name;  // UTF-8 (decoded from modified UTF-7)
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;

    bool hasAttribute(std::string_view attribute) const;
    bool operator==(const MailboxEntry&) const = default;
};

struct SelectionStatus {
    uint32_t messageCount = 0;
    uint32_t recentCount = 0;
    uint32_t firstUnseen = 0;
    uint32_t uidValidity = 0;
    UID uidNext = 0;
    bool readOnly = false;
    std::vector<std::string> flags;
    std::vector<std::string> permanentFlags;
};

// What the client knows of one message without its body text, plus the decoded body text when
// it was asked for.
struct MessageSummary {
    uint32_t sequenceNumber = 0;
    std::optional<UID> uid;
    std::optional<std::string> subject;  // decoded
    std::optional<std::string> sender;   // "Name <address>" or a bare address, decoded
    std::vector<std::string> recipients; // To only
    std::optional<Date> date;            // Date header
    std::optional<Date> internalDate;    // arrival on the server
    std::vector<std::string> flags;
    std::optional<std::string> bodyText;
    std::optional<std::string> messageID;  // the Message-ID header, as the envelope gives it
};

// What a message is known by when no COPYUID says where it went: its Message-ID header (empty
// when it has none) and what COPY keeps of it, its internal date (whole seconds since 1970), its
// size in octets and a digest of its envelope's header fields (Date, From, To, Subject as the
// message holds them; empty when not asked), which tells apart other mail of the same second and size.
struct MessageKey {
    UID uid = 0;
    std::string messageID;
    std::optional<int64_t> arrival;
    std::optional<uint64_t> size;
    std::string envelope;
    bool operator==(const MessageKey&) const = default;
};

// Hears the other messages marked \Deleted in the selected mailbox before an expunge on a server
// without UIDPLUS takes their marks off for a moment.
using UnmarkingHook = std::function<void(const std::vector<UID>&)>;

// A server's COPYUID answer: the destination's UIDVALIDITY and, for each source UID, its new UID.
struct CopyUIDs {
    uint32_t uidValidity = 0;
    std::map<UID, UID> uids;
};

// The provider's view of one connection to one IMAP server. Operations block and throw the
// library's error; "selected" operations work on the mailbox of the last selectMailbox.
class IMAPClient {
public:
    virtual ~IMAPClient() = default;

    virtual void connect() = 0;
    virtual void login(const std::string& username, const std::string& password) = 0;
    virtual std::vector<MailboxEntry> listSpecialUseMailboxes() = 0;
    virtual std::vector<MailboxEntry> listMailboxes(const std::string& pattern) = 0;
    virtual std::vector<MailboxEntry> listAllMailboxes() = 0;
    virtual void createMailbox(const std::string& name) = 0;
    virtual SelectionStatus selectMailbox(const std::string& name) = 0;
    virtual std::vector<MessageSummary> fetchMessageInfosInUIDRange(UIDRange range) = 0;
    // Messages whose UID is at least `from`, without body text.
    virtual std::vector<MessageSummary> fetchNewMessageInfos(UID from) = 0;
    // Without `withBodyText` the summaries carry no body text, which saves fetching and parsing;
    // with it, the text of each message's text part (capped), never its attachments.
    virtual std::vector<MessageSummary> fetchMessageInfos(const UIDSet& uids, bool withBodyText) = 0;
    // The body texts alone of these messages, as `fetchMessageInfos` with `withBodyText` gives
    // them, by UID; a UID the mailbox does not hold is left out.
    virtual std::map<UID, std::string> fetchBodyTexts(const UIDSet& uids) {
        std::map<UID, std::string> texts;
        for (auto& summary : fetchMessageInfos(uids, true))
            if (summary.uid && summary.bodyText) texts[*summary.uid] = std::move(*summary.bodyText);
        return texts;
    }
    // As `fetchBodyTexts`, for any number of UIDs in any order: asked for in command-line-sized
    // batches.
    std::map<UID, std::string> fetchBodyTextsInBatches(std::vector<UID> uids) {
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        std::map<UID, std::string> texts;
        for (const auto& batch : uidSetBatches(uids)) texts.merge(fetchBodyTexts(UIDSet(batch.begin(), batch.end())));
        return texts;
    }
    // As `fetchNewMessageInfos`, each message's structure asked for in the same command: when
    // there are messages and `textsWanted` says so, each then carries its body text as
    // `fetchBodyTexts` gives it. The default fetches structures and texts apart.
    virtual std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID from,
                                                                      const std::function<bool()>& textsWanted) {
        auto summaries = fetchNewMessageInfos(from);
        if (summaries.empty() || !textsWanted()) return summaries;
        std::vector<UID> uids;
        for (const auto& summary : summaries)
            if (summary.uid) uids.push_back(*summary.uid);
        auto texts = fetchBodyTextsInBatches(std::move(uids));
        for (auto& summary : summaries) {
            if (!summary.uid) continue;
            auto text = texts.find(*summary.uid);
            summary.bodyText = text == texts.end() ? std::string() : std::move(text->second);
        }
        return summaries;
    }
    // By sequence number, without body text.
    virtual std::vector<MessageSummary> fetchRecentMessageInfos(SequenceRange range) = 0;
    // The highest UID of the selected mailbox, none when it is empty: the baseline on a server
    // whose SELECT reports no UIDNEXT. The default asks for every UID.
    virtual std::optional<UID> highestUID() {
        const auto all = search(IMAPSearchCriteria::all({}));
        if (all.empty()) return std::nullopt;
        return *std::max_element(all.begin(), all.end());
    }
    // Matching UIDs, ascending.
    virtual std::vector<UID> search(const IMAPSearchCriteria& criteria) = 0;
    // UIDs of the selected mailbox's messages whose Message-ID header holds the text, ascending.
    virtual std::vector<UID> searchMessageID(const std::string& messageID) = 0;
    // Moves from the selected mailbox (MOVE, or COPY, STORE \Deleted and EXPUNGE on a server
    // without it); returns where the messages went as far as the server said (COPYUID), empty
    // when it said nothing.
    virtual CopyUIDs moveMessages(const UIDSet& uids, const std::string& mailbox) = 0;
    // With SEARCHRES (RFC 5182) and MOVE: searches, keeps the result on the server as "$" and
    // returns it; none when the server cannot (the caller then uses `search`).
    virtual std::optional<std::vector<UID>> searchSaving(const IMAPSearchCriteria&) { return std::nullopt; }
    // Moves the result `searchSaving` kept ("UID MOVE $") in one short command.
    virtual CopyUIDs moveSaved(const std::string& mailbox) {
        throw std::logic_error("no saved search result to move to " + mailbox);
    }
    // NOOP on the selected mailbox: the server reports what changed meanwhile (new mail, expunges,
    // an untagged OK [UIDVALIDITY n]). Returns the mailbox's status as the session knows it then;
    // UIDNEXT stays as last reported, often by the SELECT. None when the client cannot (the
    // caller selects again).
    virtual std::optional<SelectionStatus> noop() { return std::nullopt; }
    // Body text of one message of the selected mailbox; empty when there is no such message.
    virtual std::string fetchMessage(UID uid) = 0;

    // Moving in steps, for finishing a move that was cut short.
    // Whether `moveMessages` is one MOVE command. Without MOVE the provider copies and expunges
    // itself, so that what a cut between the two left behind can be settled.
    virtual bool canMove() { return true; }
    // UID COPY from the selected mailbox; COPYUID as far as the server said it.
    virtual CopyUIDs copyMessages(const UIDSet& uids, const std::string& mailbox) {
        throw std::logic_error("no copy of " + std::to_string(uids.size()) + " messages to " + mailbox);
    }
    // Marks these messages of the selected mailbox \Deleted and expunges exactly them. Without
    // UIDPLUS the other messages so marked lose their marks for that moment: `beforeUnmarking`
    // hears them first, so that a cut in between can mark them again. Fails as refused when the
    // server answers OK and keeps any of them, with their marks taken off again.
    virtual void expungeMessages(const UIDSet& uids, const UnmarkingHook& beforeUnmarking = {}) {
        (void)beforeUnmarking;
        throw std::logic_error("no expunge of " + std::to_string(uids.size()) + " messages");
    }
    // Adds \Deleted to these messages of the selected mailbox, or takes it off; a UID the mailbox
    // does not hold is passed over.
    virtual void markDeleted(const UIDSet& uids, bool deleted) {
        (void)deleted;
        throw std::logic_error("no mark for " + std::to_string(uids.size()) + " messages");
    }
    // Which of these UIDs the selected mailbox holds now, ascending, asked in command-line-sized
    // batches: no more than the UIDs cross the wire. The default fetches their keys.
    virtual std::vector<UID> presentUIDs(const UIDSet& uids) {
        std::vector<UID> present;
        for (const auto& batch : uidSetBatches(std::vector<UID>(uids.begin(), uids.end())))
            for (const auto& key : fetchMessageKeys(UIDSet(batch.begin(), batch.end())))
                if (uids.contains(key.uid)) present.push_back(key.uid);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        return present;
    }
    // STATUS of a mailbox other than the selected one: its UIDVALIDITY and UIDNEXT (0 when the
    // server does not say). None when the client cannot ask.
    virtual std::optional<SelectionStatus> statusOf(const std::string&) { return std::nullopt; }
    // The Message-ID headers of the selected mailbox's messages in the UID range (empty for a
    // message without one), by UID; `withArrival` adds internal dates, sizes and envelope digests.
    virtual std::vector<MessageKey> fetchMessageIDs(UIDRange range, bool withArrival = false) {
        (void)withArrival;
        return keysOf(fetchMessageInfosInUIDRange(range));
    }
    // The keys of these messages of the selected mailbox, with internal dates, sizes and envelope
    // digests.
    virtual std::vector<MessageKey> fetchMessageKeys(const UIDSet& uids) { return keysOf(fetchMessageInfos(uids, false)); }
    virtual void disconnect() = 0;

protected:
    // Keys from summaries, which carry no size.
    static std::vector<MessageKey> keysOf(const std::vector<MessageSummary>& summaries) {
        std::vector<MessageKey> out;
        for (const auto& summary : summaries) {
            if (!summary.uid) continue;
            std::optional<int64_t> arrival;
            if (summary.internalDate) arrival = static_cast<int64_t>(summary.internalDate->toUnix());
            out.push_back({*summary.uid, summary.messageID.value_or(std::string()), arrival, std::nullopt, {}});
        }
        return out;
    }
};

}  // namespace qh
