#include "MailProviderIMAP/IMAPMailProvider.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "Core/Text.h"
#include "MailProviderIMAP/IMAPMessageMapping.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "Rules/RuleEngine.h"

namespace qh {
namespace {

// Settling a move fetches the Message-IDs above the destination's old UIDNEXT in ranges of this
// many UIDs, so that no one answer holds a whole large mailbox.
constexpr UID messageIDFetchSpan = 10000;

// Destinations whose UIDNEXT is kept between moves; folders beyond that many are asked each time.
constexpr size_t maxDestinationMarks = 256;

// A Message-ID compared as such: the header's own white space and folding do not count.
std::string messageIDKey(std::string_view header) {
    std::string key;
    for (char c : header)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') key += c;
    return key;
}

UID requireUID(const MessageID& id) {
    auto uid = parseUID(id.value);
    if (!uid) throw IMAPProviderError::unexpectedResponse("Invalid UID " + id.value);
    return *uid;
}

// Each message's UID, in order; none where its id names no UID.
std::vector<std::optional<UID>> messageUIDs(const std::vector<Message>& messages) {
    std::vector<std::optional<UID>> uids;
    uids.reserve(messages.size());
    for (const auto& message : messages) uids.push_back(parseUID(message.id.value));
    return uids;
}

std::vector<UID> readableUIDs(const std::vector<MessageID>& ids) {
    std::vector<UID> uids;
    for (const auto& id : ids)
        if (auto uid = parseUID(id.value)) uids.push_back(*uid);
    return uids;
}

// The cursor: INBOX's UIDVALIDITY, the highest UID handed out and the newest arrival time
// (INTERNALDATE, whole seconds since 1970) handed out, as "V:U:T". A bare "U" (stored by
// earlier versions) names a UID of the generation INBOX has now.
struct InboxCursor {
    std::optional<uint32_t> validity;
    UID uid = 0;
    std::optional<int64_t> arrival;

    static InboxCursor parse(const std::string& raw) {
        InboxCursor cursor;
        const auto first = raw.find(':');
        if (first == std::string::npos) {
            cursor.uid = parseUID(raw).value_or(0);
            return cursor;
        }
        const auto second = raw.find(':', first + 1);
        cursor.validity = parseUID(raw.substr(0, first));
        cursor.uid = parseUID(raw.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1))
                         .value_or(0);
        if (second != std::string::npos) {
            try {
                size_t used = 0;
                const auto text = raw.substr(second + 1);
                const long long value = std::stoll(text, &used);
                if (used == text.size()) cursor.arrival = value;
            } catch (const std::exception&) {
            }
        }
        return cursor;
    }
    std::string text() const {
        std::string out = std::to_string(validity.value_or(0)) + ":" + std::to_string(uid);
        if (arrival) out += ":" + std::to_string(*arrival);
        return out;
    }
};

std::optional<int64_t> newestArrival(const std::vector<MessageSummary>& summaries, std::optional<int64_t> since) {
    for (const auto& s : summaries) {
        if (!s.internalDate) continue;
        const auto t = static_cast<int64_t>(s.internalDate->toUnix());
        if (!since || t > *since) since = t;
    }
    return since;
}

std::vector<Message> mapAll(std::vector<MessageSummary> summaries, const UUID& accountID) {
    std::vector<Message> messages;
    messages.reserve(summaries.size());
    for (auto& s : summaries) {
        if (auto message = IMAPMessageMapping::makeMessage(std::move(s), accountID))
            messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace

IMAPMailProvider::IMAPMailProvider(Account account, IMAPCredentials credentials, std::shared_ptr<IMAPClient> client,
                                   int pageSize, std::shared_ptr<IMAPMoveJournal> journal)
    : account_(std::move(account)),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      pageSize_(std::max(pageSize, 1)),
      journal_(journal ? std::move(journal) : std::make_shared<InMemoryMoveJournal>()) {}

void IMAPMailProvider::ensureConnected() {
    if (connected_) return;
    client_->connect();
    try {
        client_->login(credentials_.username, credentials_.password);
    } catch (const std::exception& e) {
        throw IMAPProviderError::loginFailed(describe(e));
    }
    const auto special = client_->listSpecialUseMailboxes();
    std::vector<MailboxEntry> all;
    try {
        all = client_->listMailboxes("*");
    } catch (const std::exception&) {
        // Discovery can still succeed from the special-use entries.
    }
    folderMap_ = FolderDiscovery::discover(special, all);
    select("INBOX");
    // Settling a move cut short needs its destination's UIDNEXT of before it: junk's is asked
    // with the session, so that the first poll that moves spam does not wait for it.
    destinationMark(folderMap_->junk);
    connected_ = true;
}

bool IMAPMailProvider::isInboxName(const std::string& name) const {
    return lowercased(name) == "inbox" || (folderMap_ && name == folderMap_->inbox);
}

SelectionStatus IMAPMailProvider::select(const std::string& mailbox) {
    // A failed SELECT leaves no mailbox selected, and any SELECT forgets the saved search result.
    selected_.reset();
    savedSearch_.reset();
    inboxSelection_.reset();
    const auto status = client_->selectMailbox(mailbox);
    selected_ = mailbox;
    if (isInboxName(mailbox)) {
        inboxUIDValidity_ = status.uidValidity;
        inboxUIDNext_ = status.uidNext;
        inboxSelection_ = status;
    }
    return status;
}

SelectionStatus IMAPMailProvider::checkInbox(bool& fresh) {
    fresh = true;
    if (inboxSelection_) return *inboxSelection_;  // selected by this very operation
    if (selected_ && isInboxName(*selected_)) {
        // INBOX stays selected: a NOOP hears of new mail, where a SELECT of a large mailbox costs
        // the server a look at all of it. A session the server ended fails as a lost connection.
        if (auto status = client_->noop()) {
            fresh = false;
            status->uidNext = std::max(status->uidNext, inboxUIDNext_);
            return *status;
        }
    }
    return select("INBOX");
}

UID IMAPMailProvider::highestUIDOf(const SelectionStatus& status) {
    if (status.uidNext != 0) return status.uidNext - 1;
    // No UIDNEXT (some servers never send it): the mail already there must not pass for new, nor
    // a search for copies run on to the last UID there could be.
    if (status.messageCount == 0) return 0;
    return client_->highestUID().value_or(0);
}

void IMAPMailProvider::ensureInboxSelected() {
    if (!selected_ || !isInboxName(*selected_)) select("INBOX");
}

template <class Body>
auto IMAPMailProvider::run(Body&& body) -> decltype(body()) {
    inboxSelection_.reset();
    ensureConnected();
    try {
        return body();
    } catch (const std::exception& e) {
        if (!isReconnectableError(e)) throw;
    }
    try {
        client_->disconnect();
    } catch (const std::exception&) {
    }
    connected_ = false;
    folderMap_.reset();
    inboxUIDValidity_.reset();
    selected_.reset();
    inboxSelection_.reset();
    ensureConnected();
    return body();
}

void IMAPMailProvider::rememberMessageIDs(const std::vector<MessageSummary>& summaries) {
    if (messageIDsValidity_ != inboxUIDValidity_ || messageIDs_.size() > 200000) {
        messageIDs_.clear();
        messageIDsValidity_ = inboxUIDValidity_;
    }
    for (const auto& summary : summaries)
        if (summary.uid && summary.messageID) messageIDs_[*summary.uid] = *summary.messageID;
}

std::vector<MessageSummary> IMAPMailProvider::fetchInBatches(const std::vector<UID>& uids, bool withBodyText) {
    std::vector<MessageSummary> summaries;
    for (const auto& batch : uidSetBatches(uids)) {
        auto part = client_->fetchMessageInfos(UIDSet(batch.begin(), batch.end()), withBodyText);
        summaries.insert(summaries.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return summaries;
}

FetchedBatch IMAPMailProvider::fetchAfterGenerationChange(const SelectionStatus& status, std::optional<int64_t> since) {
    // INBOX's UIDs name other messages now. What arrived since the newest arrival handed out is
    // new; a message restored by us keeps its old arrival time, and one restored in the same
    // second is known by its Message-ID.
    const UID highest = highestUIDOf(status);
    std::vector<MessageSummary> fresh;
    if (since) {
        for (auto& summary : client_->fetchNewMessageInfos(1)) {
            if (!summary.internalDate || static_cast<int64_t>(summary.internalDate->toUnix()) < *since) continue;
            if (summary.messageID && journal_->wasRestoredMessageID(account_.id, *summary.messageID)) continue;
            fresh.push_back(std::move(summary));
        }
    }
    rememberMessageIDs(fresh);
    UID top = highest;
    for (const auto& summary : fresh)
        if (summary.uid && *summary.uid > top) top = *summary.uid;
    const InboxCursor next{status.uidValidity, top, newestArrival(fresh, since)};
    return FetchedBatch{SyncCursor{next.text()}, mapAll(std::move(fresh), account_.id)};
}

FetchedBatch IMAPMailProvider::fetchNewMessages(const std::optional<SyncCursor>& cursor) {
    std::lock_guard lock(mutex_);
    auto batch = run([&] {
        bool withTexts = false;
        return fetchNew(cursor, nullptr, withTexts);
    });
    addSettlingNews(batch);
    return batch;
}

void IMAPMailProvider::addSettlingNews(FetchedBatch& batch) {
    batch.unsettledMoves = unsettledDescription();
    for (UID uid : journal_->settledRestores(account_.id))
        batch.settledRestores.push_back(MessageID{ProviderKind::imap, std::to_string(uid)});
    if (!leftUnmoved_.empty()) {
        std::string text;
        for (const auto& part : leftUnmoved_) text += (text.empty() ? "" : "; ") + part;
        batch.leftUnmoved = std::move(text);
        leftUnmoved_.clear();
    }
}

void IMAPMailProvider::noteLeftUnmoved(std::string text) {
    // Each is said once, as its move ends; many between two fetches are not all worth a line.
    if (leftUnmoved_.size() < 16) leftUnmoved_.push_back(std::move(text));
}

void IMAPMailProvider::restoresMarked(const std::vector<MessageID>& ids) {
    std::lock_guard lock(mutex_);
    journal_->forgetSettledRestores(account_.id, readableUIDs(ids));
}

FetchedBatch IMAPMailProvider::fetchNewMessagesForRules(const std::optional<SyncCursor>& cursor,
                                                        const std::function<bool()>& bodiesWanted) {
    std::lock_guard lock(mutex_);
    std::optional<bool> wanted;
    const std::function<bool()> ask = [&] {
        if (!wanted) wanted = bodiesWantedLast_ = bodiesWanted();
        return *wanted;
    };
    // A lost connection fetches envelopes and bodies again: both come before the cursor moves.
    auto fetched = run([&] {
        bool withTexts = false;
        auto batch = fetchNew(cursor, &ask, withTexts);
        if (!withTexts && !batch.messages.empty() && ask()) fillBodyTexts(batch.messages, messageUIDs(batch.messages));
        return batch;
    });
    addSettlingNews(fetched);
    return fetched;
}

FetchedBatch IMAPMailProvider::fetchNew(const std::optional<SyncCursor>& cursor,
                                        const std::function<bool()>* bodiesWanted, bool& withTexts) {
    // Once a poll, what the server refused to finish is tried again.
    reconcilePendingMoves(RetryRefused::all);
    // A baseline needs the server's UIDNEXT: a SELECT.
    bool fresh = true;
    auto status = cursor ? checkInbox(fresh) : inboxSelection_ ? *inboxSelection_ : select("INBOX");
    // After a NOOP, UIDNEXT is only known not to be lower; whatever hangs on it, and a
    // UIDVALIDITY the server announced as changed, is settled by a SELECT.
    const auto reselect = [&] {
        if (fresh) return;
        status = select("INBOX");
        fresh = true;
    };
    if (status.uidValidity != inboxUIDValidity_) reselect();
    if (cursor) {
        const auto parsed = InboxCursor::parse(cursor->raw);
        const auto validity = parsed.validity.value_or(lastSeenUIDValidity_.value_or(status.uidValidity));
        if (validity != status.uidValidity || (status.uidNext != 0 && parsed.uid >= status.uidNext)) reselect();
    }
    const auto seen = lastSeenUIDValidity_;
    lastSeenUIDValidity_ = status.uidValidity;
    const auto baseline = [&] {
        // Arrival times are the server's; until a message is handed out, the moment of the
        // baseline stands in for the newest one.
        const InboxCursor next{status.uidValidity, highestUIDOf(status),
                               static_cast<int64_t>(Date::now().toUnix())};
        return FetchedBatch{SyncCursor{next.text()}, {}};
    };
    if (!cursor) return baseline();
    auto last = InboxCursor::parse(cursor->raw);
    // A bare UID is read in the generation seen last by this process, else in today's.
    if (!last.validity) last.validity = seen.value_or(status.uidValidity);
    if (*last.validity != status.uidValidity) return fetchAfterGenerationChange(status, last.arrival);
    // A cursor at or above UIDNEXT belongs to another mailbox generation (the mailbox was
    // recreated): start again from here rather than wait for ever.
    if (status.uidNext != 0 && last.uid >= status.uidNext) return baseline();
    if (last.uid == maxUID) return FetchedBatch{SyncCursor{last.text()}, {}};
    // Where the rules read bodies (as they did when last asked), the structures come with the
    // envelopes, and the texts follow only when mail came.
    withTexts = bodiesWanted && (bodiesWantedLast_ ? *bodiesWantedLast_ : (*bodiesWanted)());
    auto summaries = withTexts ? client_->fetchNewMessageInfosWithTexts(last.uid + 1, *bodiesWanted)
                               : client_->fetchNewMessageInfos(last.uid + 1);
    if (summaries.empty()) return FetchedBatch{SyncCursor{last.text()}, {}};
    std::optional<UID> highest;
    for (const auto& s : summaries)
        if (s.uid && (!highest || *s.uid > *highest)) highest = s.uid;
    if (highest && *highest != maxUID) inboxUIDNext_ = std::max(inboxUIDNext_, *highest + 1);
    // A message the application restored came back under a new UID; it is not new mail.
    std::erase_if(summaries, [&](const MessageSummary& s) {
        return s.uid && journal_->wasRestored(account_.id, status.uidValidity, *s.uid);
    });
    rememberMessageIDs(summaries);
    const InboxCursor next{status.uidValidity, highest.value_or(last.uid), newestArrival(summaries, last.arrival)};
    return FetchedBatch{SyncCursor{next.text()}, mapAll(std::move(summaries), account_.id)};
}

void IMAPMailProvider::addBodyTexts(std::vector<Message>& messages) {
    std::lock_guard lock(mutex_);
    const auto uids = messageUIDs(messages);
    if (std::none_of(uids.begin(), uids.end(), [](const auto& uid) { return uid.has_value(); })) return;
    run([&] { fillBodyTexts(messages, uids); });
}

void IMAPMailProvider::fillBodyTexts(std::vector<Message>& messages, const std::vector<std::optional<UID>>& uids) {
    std::vector<UID> asked;
    for (const auto& uid : uids)
        if (uid) asked.push_back(*uid);
    if (asked.empty()) return;
    ensureInboxSelected();
    // The ids name UIDs of the INBOX generation the fetch saw.
    if (inboxUIDValidity_ != lastSeenUIDValidity_) return;
    auto texts = client_->fetchBodyTextsInBatches(std::move(asked));
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto text = uids[i] ? texts.find(*uids[i]) : texts.end();
        if (text != texts.end()) messages[i].bodyText = std::move(text->second);
    }
}

std::vector<Message> IMAPMailProvider::listInbox() {
    std::lock_guard lock(mutex_);
    return run([&] {
        // The page reloads on every visit: while INBOX stays selected, a NOOP brings the session's
        // message count up to date (the server reports expunges and new mail), where a SELECT of a
        // large INBOX makes the server look at all of it.
        bool fresh = true;
        auto status = checkInbox(fresh);
        if (!fresh && status.uidValidity != inboxUIDValidity_) status = select("INBOX");
        const int64_t n = status.messageCount;
        if (n < 1) return std::vector<Message>{};
        const int64_t first = std::max<int64_t>(1, n - pageSize_ + 1);
        auto summaries =
            client_->fetchRecentMessageInfos(SequenceRange{static_cast<uint32_t>(first), static_cast<uint32_t>(n)});
        // A move from the page can then be found again by Message-ID.
        rememberMessageIDs(summaries);
        auto messages = mapAll(std::move(summaries), account_.id);
        std::stable_sort(messages.begin(), messages.end(),
                         [](const Message& a, const Message& b) { return a.receivedAt > b.receivedAt; });
        return messages;
    });
}

std::vector<Message> IMAPMailProvider::searchInbox(const Rule& rule) {
    std::lock_guard lock(mutex_);
    return run([&] {
        ensureInboxSelected();
        const auto criteria = IMAPSearchQuery::makeCriteria(rule);
        savedSearch_.reset();
        const auto saved = client_->searchSaving(criteria);
        const auto uids = saved ? *saved : client_->search(criteria);
        if (uids.empty()) return std::vector<Message>{};
        std::vector<Message> result;
        // Bodies are fetched only when a clause looks at them.
        const auto summaries = fetchInBatches(uids, rule.looksAtBody());
        rememberMessageIDs(summaries);
        for (auto& message : mapAll(summaries, account_.id)) {
            if (RuleEngine::firstMatch(message, {rule})) result.push_back(std::move(message));
        }
        // A move of exactly these messages can then name the server's copy of the result.
        if (saved && result.size() == uids.size()) savedSearch_ = std::set<UID>(uids.begin(), uids.end());
        return result;
    });
}

void IMAPMailProvider::moveToSpam(const std::vector<MessageID>& ids) {
    std::lock_guard lock(mutex_);
    run([&] {
        if (!folderMap_) throw IMAPProviderError::unexpectedResponse("Not connected");
        moveSettlingFirst(readableUIDs(ids), folderMap_->junk);
    });
}

void IMAPMailProvider::moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) {
    std::lock_guard lock(mutex_);
    run([&] { moveSettlingFirst(readableUIDs(ids), folder); });
}

void IMAPMailProvider::moveSettlingFirst(std::vector<UID> uids, const std::string& destination) {
    if (uids.empty()) return;
    // A move that reconnected runs again whole: what its first attempt moved is not moved twice.
    const auto settled = reconcilePendingMoves(RetryRefused::justRefused);
    // Copied by a move the server has not let finish: not copied again, not moved.
    const auto held = heldUIDs();
    const bool anyHeld = std::any_of(uids.begin(), uids.end(), [&](UID uid) { return held.contains(uid); });
    std::erase_if(uids, [&](UID uid) {
        return held.contains(uid) || (settled.contains(uid) && wasMovedTo(uid, destination));
    });
    if (!uids.empty()) {
        ensureInboxSelected();
        moveUIDs(uids, destination);
    }
    if (anyHeld) throwUnsettled();
}

void IMAPMailProvider::moveUIDs(const std::vector<UID>& uids, const std::string& destination,
                                const std::function<void(const std::vector<UID>&)>& onMoved) {
    if (uids.empty()) return;
    if (savedSearch_ && std::set<UID>(uids.begin(), uids.end()) == *savedSearch_) {
        savedSearch_.reset();  // MOVE empties "$"
        return moveCommand(uids, destination, true, onMoved, destinationMark(destination));
    }
    // Each command's mark lies above the copies of the one before, found with COPYUID or without.
    // A batch whose originals the server keeps does not stop the others.
    bool unsettled = false;
    for (const auto& batch : uidSetBatches(uids)) {
        try {
            if (unsettled) ensureInboxSelected();
            moveCommand(batch, destination, false, onMoved, destinationMark(destination));
        } catch (const UnsettledMovesError&) {
            unsettled = true;
        }
    }
    if (unsettled) throwUnsettled();
}

IMAPMailProvider::DestinationMark IMAPMailProvider::destinationMark(const std::string& destination) {
    // A mark stays a lower bound of the destination's UIDNEXT for as long as it keeps its
    // UIDVALIDITY (settling checks that): one STATUS per destination, the moves' COPYUID answers
    // raise it.
    if (auto known = destinationMarks_.find(destination); known != destinationMarks_.end())
        return known->second;
    try {
        if (const auto status = client_->statusOf(destination)) {
            const DestinationMark mark{status->uidValidity, status->uidNext};
            if (mark.uidValidity != 0 && mark.uidNext != 0 && destinationMarks_.size() < maxDestinationMarks)
                destinationMarks_.emplace(destination, mark);
            return mark;
        }
    } catch (const std::exception& e) {
        // A missing destination is for the move itself to report, in its own words.
        if (isReconnectableError(e)) throw;
    }
    return {};
}

void IMAPMailProvider::raiseDestinationMark(const std::string& destination, const CopyUIDs& copied) {
    auto known = destinationMarks_.find(destination);
    if (known == destinationMarks_.end()) return;
    // Without COPYUID the mark stays below the copies, as a mark must; a new UIDVALIDITY ends it.
    if (copied.uids.empty()) return;
    if (copied.uidValidity != known->second.uidValidity) {
        destinationMarks_.erase(known);
        return;
    }
    UID highest = 0;
    for (const auto& [from, to] : copied.uids) highest = std::max(highest, to);
    if (highest != maxUID) known->second.uidNext = std::max(known->second.uidNext, highest + 1);
}

void IMAPMailProvider::raiseDestinationMark(const std::string& destination, const SelectionStatus& status) {
    // Its UIDNEXT as selected: no copy made later lies below it.
    auto known = destinationMarks_.find(destination);
    if (known == destinationMarks_.end() || status.uidNext == 0) return;
    if (status.uidValidity != known->second.uidValidity) {
        destinationMarks_.erase(known);
        return;
    }
    known->second.uidNext = std::max(known->second.uidNext, status.uidNext);
}

void IMAPMailProvider::moveCommand(const std::vector<UID>& batch, const std::string& destination, bool saved,
                                   const std::function<void(const std::vector<UID>&)>& onMoved,
                                   const DestinationMark& mark) {
    const uint32_t validity = inboxUIDValidity_.value_or(0);
    // Written down first: should the answer be lost, the messages are looked for where they went.
    PendingMove pending{UUID::random(), validity, destination, false, {}, mark.uidValidity, mark.uidNext};
    std::vector<UID> unknown;
    for (UID uid : batch) {
        auto known = messageIDsValidity_ == inboxUIDValidity_ ? messageIDs_.find(uid) : messageIDs_.end();
        pending.messages.emplace_back(uid, known == messageIDs_.end() ? std::string() : known->second);
        if (pending.messages.back().second.empty()) unknown.push_back(uid);
    }
    // A message without a known Message-ID is known by what the move keeps of it: should the
    // answer be lost, that finds its copy, with MOVE as without.
    learnKeys(pending, unknown);
    journal_->beginMove(account_.id, pending);
    sendMove(pending, saved, onMoved);
}

size_t IMAPMailProvider::keptOf(const std::exception& refusal, size_t asked) {
    if (const auto* kept = dynamic_cast<const ExpungeKeptError*>(&refusal)) return std::min(kept->kept(), asked);
    return asked;
}

void IMAPMailProvider::sendMove(const PendingMove& pending, bool saved,
                                const std::function<void(const std::vector<UID>&)>& onMoved) {
    const uint32_t validity = pending.sourceUIDValidity;
    const std::string& destination = pending.mailbox;
    std::vector<UID> batch;
    for (const auto& [uid, messageID] : pending.messages) batch.push_back(uid);
    // Without MOVE the copy and the expunge are steps of their own, the copies recorded between
    // them: a cut after the copy is then finished by expunging the originals, never copied again.
    const bool inSteps = !saved && !client_->canMove();
    const UIDSet set(batch.begin(), batch.end());
    CopyUIDs copied;
    try {
        copied = saved     ? client_->moveSaved(destination)
                 : inSteps ? client_->copyMessages(set, destination)
                           : client_->moveMessages(set, destination);
    } catch (const std::exception& e) {
        // A refusal moved nothing; a lost connection leaves the outcome to be found out.
        if (!isReconnectableError(e)) journal_->endMove(account_.id, pending.id);
        throw;
    }
    raiseDestinationMark(destination, copied);
    if (inSteps && copied.uids.empty()) {
        // No COPYUID: the copies are found as after a cut, recorded, and only then do the
        // originals go; a message whose copy is not found stays where it was.
        try {
            settleMove(pending, false);
        } catch (const std::exception& e) {
            if (isReconnectableError(e)) throw;
            keepOpen(pending, batch.size(), e);
        }
        ensureInboxSelected();
        std::vector<UID> moved;
        for (UID uid : batch)
            if (wasMovedTo(uid, destination)) moved.push_back(uid);
        for (UID uid : batch) messageIDs_.erase(uid);
        if (onMoved) onMoved(moved);
        return;
    }
    // The message ids keep the INBOX UID; the server's COPYUID answer says where each went.
    std::unordered_map<UID, std::string> headers;
    for (const auto& [uid, messageID] : pending.messages)
        if (!messageID.empty()) headers.emplace(uid, messageID);
    std::vector<MovedMessage> moves;
    for (const auto& [from, to] : copied.uids) {
        const auto header = headers.find(from);
        moves.push_back({validity, from, destination, copied.uidValidity, to,
                         header == headers.end() ? std::string() : header->second});
    }
    try {
        if (!moves.empty()) journal_->record(account_.id, moves);
        if (!inSteps) journal_->endMove(account_.id, pending.id);
    } catch (const std::exception&) {
        // The move itself succeeded; the open record lets a later call find the messages.
    }
    if (inSteps) {
        // Refused or cut, the move stays open with its copies recorded: the next call settles it
        // rather than copy the messages again.
        try {
            client_->expungeMessages(set, unmarkingRecorder(pending.id));
        } catch (const std::exception& e) {
            if (isReconnectableError(e)) throw;
            // Counted by what the server kept: it may have let part of them go.
            if (const size_t kept = keptOf(e, batch.size()); kept > 0) keepOpen(pending, kept, e);
        }
        try {
            journal_->endMove(account_.id, pending.id);
        } catch (const std::exception&) {
            // Left open: settling it finds the originals gone and the copies recorded.
        }
    }
    std::vector<UID> moved;
    if (copied.uids.empty()) {
        moved = batch;  // done, and the server did not say more
    } else {
        for (const auto& [from, to] : copied.uids) moved.push_back(from);
    }
    for (UID uid : batch) messageIDs_.erase(uid);
    if (onMoved) onMoved(moved);
}

std::set<UID> IMAPMailProvider::reconcilePendingMoves(RetryRefused retry) {
    std::set<UID> settled;
    const auto pending = journal_->pendingMoves(account_.id);
    std::erase_if(unsettled_, [&](const auto& entry) {
        return std::none_of(pending.begin(), pending.end(), [&](const PendingMove& m) { return m.id == entry.first; });
    });
    for (const auto& move : pending) {
        if (const auto known = unsettled_.find(move.id); known != unsettled_.end()) {
            // Refused before: the server would most likely refuse again.
            const bool due = retry == RetryRefused::all ? !known->second.triedSinceFetch
                                                        : retry == RetryRefused::justRefused && known->second.justRefused;
            if (!due) continue;
        }
        if (!settleOpen(move, retry != RetryRefused::justRefused) || move.toInbox) continue;
        if (move.sourceUIDValidity == inboxUIDValidity_)
            for (const auto& message : move.messages) settled.insert(message.first);
    }
    if (retry == RetryRefused::all)
        for (auto& [id, unsettled] : unsettled_) unsettled.triedSinceFetch = false;
    return settled;
}

bool IMAPMailProvider::settleOpen(const PendingMove& move, bool byPoll) {
    unsettled_.erase(move.id);
    try {
        if (move.toInbox)
            settleRestore(move);
        else
            settleMove(move);
        return true;
    } catch (const std::exception& e) {
        if (isReconnectableError(e)) throw;
        // Refused: the move stays open, its copies recorded; the rest goes on.
        if (!unsettled_.contains(move.id)) noteUnsettled(move, move.toInbox ? 1 : move.messages.size(), e);
        unsettled_[move.id].triedSinceFetch = byPoll;
        return false;
    }
}

void IMAPMailProvider::noteUnsettled(const PendingMove& move, size_t left, const std::exception& refusal) {
    unsettled_[move.id] = Unsettled{left, describe(refusal)};
}

void IMAPMailProvider::keepOpen(const PendingMove& move, size_t left, const std::exception& refusal) {
    if (!unsettled_.contains(move.id)) noteUnsettled(move, left, refusal);
    unsettled_[move.id].justRefused = true;
    throwUnsettled();
}

std::set<UID> IMAPMailProvider::heldUIDs() {
    std::set<UID> held;
    for (const auto& move : journal_->pendingMoves(account_.id))
        if (!move.toInbox && move.sourceUIDValidity == inboxUIDValidity_)
            for (const auto& message : move.messages) held.insert(message.first);
    return held;
}

std::optional<std::string> IMAPMailProvider::unsettledDescription() {
    // Grouped by what is left where, in the order first met; each group with its first reason.
    struct Group {
        bool restored;
        std::string mailbox;
        size_t count = 0;
        std::string reason;
    };
    std::vector<Group> groups;
    for (const auto& move : journal_->pendingMoves(account_.id)) {
        const auto known = unsettled_.find(move.id);
        if (known == unsettled_.end()) continue;
        const std::string mailbox = move.toInbox ? move.source : std::string("the inbox");
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.restored == move.toInbox && g.mailbox == mailbox; });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{move.toInbox, mailbox, 0, known->second.reason});
        group->count += known->second.left;
    }
    if (groups.empty()) return std::nullopt;
    std::string text;
    for (const auto& g : groups) {
        if (!text.empty()) text += "; ";
        text += std::to_string(g.count) + (g.restored ? " restored message" : " moved message") +
                (g.count == 1 ? "" : "s") + " could not be removed from " + g.mailbox + ": " + g.reason;
    }
    return text;
}

void IMAPMailProvider::throwUnsettled() {
    throw UnsettledMovesError(
        unsettledDescription().value_or("moved messages could not be removed from where they were"));
}

std::optional<PendingMove> IMAPMailProvider::openRestoreOf(UID inboxUID) {
    for (const auto& move : journal_->pendingMoves(account_.id))
        if (move.toInbox && move.originUID == inboxUID) return move;
    return std::nullopt;
}

void IMAPMailProvider::learnKeys(PendingMove& move, const std::vector<UID>& unknown) {
    if (unknown.empty()) return;
    std::unordered_map<UID, MessageKey> keys;
    for (const auto& batch : uidSetBatches(unknown))
        for (auto& key : client_->fetchMessageKeys(UIDSet(batch.begin(), batch.end()))) keys[key.uid] = std::move(key);
    for (auto& [uid, messageID] : move.messages) {
        const auto key = keys.find(uid);
        if (!messageID.empty() || key == keys.end()) continue;
        if (!key->second.messageID.empty()) {
            messageID = key->second.messageID;
        } else if (key->second.arrival && key->second.size) {
            move.arrivals[uid] = {*key->second.arrival, *key->second.size};
            if (!key->second.envelope.empty()) move.envelopes[uid] = key->second.envelope;
        }
    }
}

UnmarkingHook IMAPMailProvider::unmarkingRecorder(const UUID& moveID) {
    return [this, moveID](const std::vector<UID>& uids) { journal_->recordUnmarked(account_.id, moveID, uids); };
}

void IMAPMailProvider::remarkUnmarked(const PendingMove& move, uint32_t sourceUIDValidity) {
    // The marks of other messages that a cut expunge took off go back on, while the UIDs still name them.
    if (move.unmarked.empty() || sourceUIDValidity != move.sourceUIDValidity) return;
    client_->markDeleted(UIDSet(move.unmarked.begin(), move.unmarked.end()), true);
}

std::vector<MessageKey> IMAPMailProvider::keysAbove(const SelectionStatus& status, uint32_t markValidity,
                                                    UID markNext, bool withArrival) {
    // The copies lie above the mailbox's UIDNEXT of before the command, as long as it kept its
    // UIDVALIDITY: a few fetches, however many messages.
    std::vector<MessageKey> keys;
    const UID from = markNext != 0 && markValidity == status.uidValidity ? markNext : 1;
    const UID end = highestUIDOf(status);
    for (UID lower = from; lower <= end;) {
        const UID upper = end - lower < messageIDFetchSpan ? end : lower + messageIDFetchSpan - 1;
        auto part = client_->fetchMessageIDs(UIDRange{lower, upper}, withArrival);
        keys.insert(keys.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        if (upper == end) break;
        lower = upper + 1;
    }
    return keys;
}

namespace {

// What COPY keeps of a message without a Message-ID: internal date and size, and the digest of its
// envelope, which tells apart other mail of the same second and size.
struct Arrival {
    int64_t date = 0;
    uint64_t size = 0;
    std::string envelope;  // empty: not known (a move written down by an earlier version)
};

// What a copy is known by: the Message-ID, else what COPY keeps, which no Message-ID can look like.
// Empty when there is neither.
std::string copyKey(const std::string& messageID, const std::optional<Arrival>& arrival, bool withEnvelope = true) {
    auto key = messageIDKey(messageID);
    if (!key.empty() || !arrival) return key;
    key = "\x01" + std::to_string(arrival->date) + ":" + std::to_string(arrival->size);
    if (withEnvelope && !arrival->envelope.empty()) key += ":" + arrival->envelope;
    return key;
}

std::optional<Arrival> arrivalOf(const MessageKey& key) {
    if (!key.arrival || !key.size) return std::nullopt;
    return Arrival{*key.arrival, *key.size, key.envelope};
}

std::string copyKey(const MessageKey& key) { return copyKey(key.messageID, arrivalOf(key)); }

bool isArrivalKey(const std::string& key) { return key.starts_with('\x01'); }

std::optional<Arrival> arrivalOf(const PendingMove& move, UID uid) {
    const auto it = move.arrivals.find(uid);
    if (it == move.arrivals.end()) return std::nullopt;
    const auto envelope = move.envelopes.find(uid);
    return Arrival{it->second.first, it->second.second,
                   envelope == move.envelopes.end() ? std::string() : envelope->second};
}

// The copies a settling can choose from, by key, ascending.
class CopyCandidates {
public:
    explicit CopyCandidates(const std::vector<MessageKey>& keys) {
        for (const auto& k : keys) {
            present_.insert(k.uid);
            auto key = copyKey(k);
            if (key.empty()) continue;
            // Also by date and size alone, for a move written down without the envelope.
            if (const auto arrival = arrivalOf(k); arrival && messageIDKey(k.messageID).empty() && !arrival->envelope.empty())
                index(k.uid, copyKey({}, arrival, false));
            index(k.uid, std::move(key));
        }
    }
    bool present(UID uid) const { return present_.contains(uid); }
    void take(UID copy) {
        if (auto keys = keysOf_.find(copy); keys != keysOf_.end())
            for (const auto& key : keys->second) std::erase(byKey_[key], copy);
    }
    // A copy for each of `keys`, in order: the messages of one key take the newest copies of that
    // key, oldest first, since an older copy of the same mail (delivered twice) is not one of them.
    // With `oldest` they take the oldest ones: mail of that key that came after the command.
    std::vector<std::optional<UID>> claim(const std::vector<std::string>& keys, bool oldest = false) {
        std::vector<std::optional<UID>> out(keys.size());
        std::unordered_map<std::string, std::vector<size_t>> wanting;
        for (size_t i = 0; i < keys.size(); ++i)
            if (!keys[i].empty()) wanting[keys[i]].push_back(i);
        for (const auto& [key, indices] : wanting) {
            const auto& copies = byKey_[key];
            const size_t n = std::min(indices.size(), copies.size());
            const size_t first = oldest ? 0 : copies.size() - n;
            const std::vector<UID> chosen(copies.begin() + static_cast<std::ptrdiff_t>(first),
                                          copies.begin() + static_cast<std::ptrdiff_t>(first + n));
            for (size_t j = 0; j < n; ++j) {
                out[indices[j]] = chosen[j];
                take(chosen[j]);
            }
        }
        return out;
    }

private:
    void index(UID uid, std::string key) {
        byKey_[key].push_back(uid);
        keysOf_[uid].push_back(std::move(key));
    }
    std::set<UID> present_;
    std::unordered_map<std::string, std::vector<UID>> byKey_;
    std::unordered_map<UID, std::vector<std::string>> keysOf_;
};

}  // namespace

void IMAPMailProvider::settleMove(const PendingMove& move, bool copyAgain) {
    ensureInboxSelected();
    remarkUnmarked(move, inboxUIDValidity_.value_or(0));
    // The originals still in INBOX: the command was cut before its expunge, or never ran, or the
    // server kept them. Only their UIDs are asked for; what they are known by was written down.
    std::set<UID> stillThere;
    if (inboxUIDValidity_ == move.sourceUIDValidity) {
        UIDSet asked;
        for (const auto& message : move.messages) asked.insert(message.first);
        const auto present = client_->presentUIDs(asked);
        stillThere.insert(present.begin(), present.end());
    }
    struct Look {
        UID uid = 0;
        std::string messageID;
        std::string key;
        std::optional<MovedMessage> recorded;
        bool there = false;
    };
    std::vector<Look> looks;
    // Originals with nothing written down to know their copies by: their keys are fetched.
    std::vector<UID> unknown;
    for (const auto& [uid, headerAtMove] : move.messages)
        if (stillThere.contains(uid) && copyKey(headerAtMove, arrivalOf(move, uid)).empty() &&
            !journal_->findInGeneration(account_.id, move.sourceUIDValidity, uid))
            unknown.push_back(uid);
    std::unordered_map<UID, MessageKey> keysOfUnknown;
    for (const auto& batch : uidSetBatches(unknown))
        for (auto& key : client_->fetchMessageKeys(UIDSet(batch.begin(), batch.end())))
            keysOfUnknown[key.uid] = std::move(key);
    for (const auto& [uid, headerAtMove] : move.messages) {
        auto recorded = journal_->findInGeneration(account_.id, move.sourceUIDValidity, uid);
        const bool there = stillThere.contains(uid);
        if (recorded && !there) continue;  // moved, and the server's answer was recorded
        std::string key = copyKey(headerAtMove, arrivalOf(move, uid));
        const auto original = keysOfUnknown.find(uid);
        const bool fetched = original != keysOfUnknown.end();
        if (key.empty() && fetched) key = copyKey(original->second);
        const std::string messageID = !headerAtMove.empty() ? headerAtMove
                                      : fetched             ? original->second.messageID
                                                            : std::string();
        if (!recorded && key.empty()) continue;  // nothing to know a copy by
        looks.push_back({uid, messageID, std::move(key), std::move(recorded), there});
    }
    std::vector<MovedMessage> found;
    // Still in INBOX with their copies gone (another client deleted them): `again` are moved
    // anew, `notCopied` stay.
    std::vector<UID> expunge, notCopied, again;
    std::optional<SelectionStatus> destination;
    if (!looks.empty()) {
        try {
            destination = select(move.mailbox);
            // The next move's copies are looked for above these, found with COPYUID or without.
            raiseDestinationMark(move.mailbox, *destination);
        } catch (const std::exception& e) {
            if (isReconnectableError(e)) throw;
            // The destination is gone: nothing can be found there.
        }
        const bool byArrival =
            std::any_of(looks.begin(), looks.end(), [](const Look& look) { return isArrivalKey(look.key); });
        // Copies all on record (as when the server keeps the originals, poll after poll) are only
        // looked for by their UIDs; the rest of the destination is no concern of this move.
        const bool allRecorded =
            std::all_of(looks.begin(), looks.end(), [](const Look& look) { return look.recorded.has_value(); });
        std::vector<MessageKey> candidates;
        if (destination && allRecorded) {
            UIDSet copiesAsked;
            for (const auto& look : looks)
                if (look.recorded->mailbox == move.mailbox &&
                    look.recorded->mailboxUIDValidity == destination->uidValidity)
                    copiesAsked.insert(look.recorded->uid);
            for (UID uid : client_->presentUIDs(copiesAsked)) candidates.push_back(MessageKey{uid, {}, {}, {}, {}});
        } else if (destination) {
            candidates = keysAbove(*destination, move.destinationUIDValidity, move.destinationUIDNext, byArrival);
        }
        CopyCandidates copies(candidates);
        // Recorded copies first, so that another message with the same Message-ID cannot take one.
        std::vector<std::string> wanted;
        for (const auto& look : looks) {
            if (!look.recorded) {
                wanted.push_back(look.key);
                continue;
            }
            wanted.emplace_back();
            const bool copied = destination && look.recorded->mailbox == move.mailbox &&
                                look.recorded->mailboxUIDValidity == destination->uidValidity &&
                                copies.present(look.recorded->uid);
            if (copied) {
                copies.take(look.recorded->uid);
                expunge.push_back(look.uid);
            } else {
                (copyAgain ? again : notCopied).push_back(look.uid);  // still in INBOX, its copy gone
            }
        }
        const auto claimed = copies.claim(wanted);
        for (size_t i = 0; i < looks.size(); ++i) {
            if (!claimed[i]) {
                // Copied anew already and that copy gone too, or cut before it was made.
                if (copyAgain && move.again && looks[i].there) again.push_back(looks[i].uid);
                continue;
            }
            found.push_back({move.sourceUIDValidity, looks[i].uid, move.mailbox, destination->uidValidity,
                             *claimed[i], looks[i].messageID});
            if (looks[i].there) expunge.push_back(looks[i].uid);
        }
    }
    if (!found.empty()) journal_->record(account_.id, found);
    for (UID uid : notCopied) journal_->forget(account_.id, move.sourceUIDValidity, uid);
    if (!expunge.empty() || !notCopied.empty() || !again.empty()) select("INBOX");
    // An original whose recorded copy is gone stays for now, without a mark of ours for another
    // client's expunge to take. Its record stays until it is copied anew, so that settling meanwhile
    // still asks only by UID.
    for (const auto* left : {&notCopied, &again})
        if (!left->empty()) client_->markDeleted(UIDSet(left->begin(), left->end()), false);
    if (!expunge.empty()) {
        // The copies are recorded: the originals go, and only they.
        std::sort(expunge.begin(), expunge.end());
        const auto batches = uidSetBatches(expunge);
        // A refusal leaves the move open, its copies recorded: settled again later, never copied anew.
        for (size_t i = 0; i < batches.size(); ++i) {
            try {
                client_->expungeMessages(UIDSet(batches[i].begin(), batches[i].end()), unmarkingRecorder(move.id));
            } catch (const std::exception& e) {
                if (isReconnectableError(e)) throw;
                // Counted by what the server kept: it may have let part of the batch go.
                size_t left = keptOf(e, batches[i].size());
                if (left == 0) continue;
                for (size_t j = i + 1; j < batches.size(); ++j) left += batches[j].size();
                noteUnsettled(move, left, e);
                throw;
            }
        }
    }
    if (!again.empty()) {
        // The others are done: the move goes on with these alone, above the destination as now.
        const DestinationMark mark =
            destination ? DestinationMark{destination->uidValidity, destination->uidNext} : DestinationMark{};
        return moveAgain(move, again, mark);
    }
    journal_->endMove(account_.id, move.id);
}

void IMAPMailProvider::moveAgain(const PendingMove& move, const std::vector<UID>& uids, const DestinationMark& mark) {
    const std::set<UID> wanted(uids.begin(), uids.end());
    PendingMove again{move.id, move.sourceUIDValidity, move.mailbox, false, {}, mark.uidValidity, mark.uidNext};
    for (const auto& message : move.messages)
        if (wanted.contains(message.first)) again.messages.push_back(message);
    for (const auto& [uid, arrival] : move.arrivals)
        if (wanted.contains(uid)) again.arrivals.emplace(uid, arrival);
    for (const auto& [uid, envelope] : move.envelopes)
        if (wanted.contains(uid)) again.envelopes.emplace(uid, envelope);
    again.again = true;
    // In place of the move's record, in one write: cut from here on, the new copies are found
    // above the new mark. The records of the copies that went go after it.
    journal_->beginMove(account_.id, again);
    for (UID uid : uids) journal_->forget(account_.id, move.sourceUIDValidity, uid);
    const auto unmoved = [&](const std::string& why) {
        size_t left = 0;
        for (UID uid : uids) left += wasMovedTo(uid, move.mailbox) ? 0 : 1;
        if (left > 0)
            noteLeftUnmoved(std::to_string(left) + (left == 1 ? " message stays" : " messages stay") +
                            " in the inbox: " + (left == 1 ? "its copy" : "their copies") + " in " + move.mailbox +
                            " went, and moving " + (left == 1 ? "it" : "them") + " again failed: " + why);
    };
    try {
        ensureInboxSelected();
        sendMove(again, false, nullptr);
    } catch (const UnsettledMovesError&) {
        throw;  // copied anew, the originals kept by the server: open, as any move it holds
    } catch (const std::exception& e) {
        if (isReconnectableError(e)) throw;
        unmoved(describe(e));  // refused: the move ended with them where they are
        return;
    }
    unmoved("the new copies were not found");
}

void IMAPMailProvider::recordRestore(const PendingMove& back, uint32_t inboxValidity, UID copy) {
    // The poll does not take it for new mail, and a second restore knows it is back.
    journal_->recordRestored(account_.id, {RestoredMessage{inboxValidity, copy, back.messages.front().second,
                                                           back.originUIDValidity, back.originUID}});
    // Forgotten once restored: an INBOX UID seen again after INBOX was renumbered then finds the
    // record of its own generation's move.
    try {
        journal_->forget(account_.id, back.originUIDValidity, back.originUID);
    } catch (const std::exception&) {
        // A stale record is harmless: its UID no longer exists in that mailbox.
    }
}

void IMAPMailProvider::settleRestore(const PendingMove& move, bool copyAgain) {
    const auto inbox = select(move.mailbox);
    if (move.source.empty() || move.messages.empty()) {
        // Written before restores said where they came from: what came back is known by Message-ID.
        std::vector<RestoredMessage> restored;
        for (const auto& [uid, messageID] : move.messages) {
            if (messageID.empty()) continue;
            for (UID found : client_->searchMessageID(messageID))
                restored.push_back({inbox.uidValidity, found, messageID});
        }
        if (!restored.empty()) journal_->recordRestored(account_.id, restored);
        journal_->endMove(account_.id, move.id);
        return;
    }
    const auto& [original, messageID] = move.messages.front();
    // The copy on record is back only while INBOX holds it: another client may have deleted it.
    bool back = false, copyGone = false;
    if (const auto copy =
            journal_->restoredCopyOf(account_.id, inbox.uidValidity, move.originUIDValidity, move.originUID)) {
        back = !client_->presentUIDs(UIDSet{copy->inboxUID}).empty();
        copyGone = !back;
    } else {
        // Recorded under an earlier INBOX generation, whose UIDs say nothing now.
        back = journal_->wasRestoredFrom(account_.id, move.originUIDValidity, move.originUID);
    }
    if (!back && (!copyGone || move.again)) {
        // No COPYUID was recorded: the copy lies above INBOX's mark of before the command, older
        // than another delivery of the same mail that arrived before this settling.
        const auto key = copyKey(messageID, arrivalOf(move, original));
        if (!key.empty()) {
            CopyCandidates copies(
                keysAbove(inbox, move.destinationUIDValidity, move.destinationUIDNext, isArrivalKey(key)));
            if (const auto copy = copies.claim({key}, true).front()) {
                recordRestore(move, inbox.uidValidity, *copy);
                back = true;
            }
        }
    }
    std::optional<SelectionStatus> source;
    try {
        source = select(move.source);
    } catch (const std::exception& e) {
        if (isReconnectableError(e)) throw;
        // The mailbox is gone, and with it what was left there.
    }
    if (source) {
        remarkUnmarked(move, source->uidValidity);
        const bool originalThere = source->uidValidity == move.sourceUIDValidity &&
                                   !client_->fetchMessageKeys(UIDSet{original}).empty();
        // Its copy in INBOX went while the original waited: it is brought back anew.
        if (!back && originalThere && copyAgain && (copyGone || move.again)) return restoreAgain(move, inbox);
        if (back && originalThere) {
            try {
                client_->expungeMessages(UIDSet{original}, unmarkingRecorder(move.id));
            } catch (const std::exception& e) {
                if (isReconnectableError(e)) throw;
                // Refused: the message is back in INBOX and still where it was. The restore stays
                // open, its copy recorded, until the server lets the original go.
                if (keptOf(e, 1) > 0) {
                    noteUnsettled(move, 1, e);
                    throw;
                }
            }
        }
    }
    select(move.mailbox);
    // Without a copy in INBOX the restore never happened: the message stays where it was. One that
    // finished is kept for the poll to mark its entry, before the restore's own record goes.
    if (back && move.originUID != 0) journal_->recordSettledRestore(account_.id, move.originUID);
    journal_->endMove(account_.id, move.id);
}

void IMAPMailProvider::restoreAgain(const PendingMove& move, const SelectionStatus& inbox) {
    // In place of the restore's record, in one write: cut from here on, the new copy is found
    // above INBOX as it is now.
    PendingMove again = move;
    again.destinationUIDValidity = inbox.uidValidity;
    again.destinationUIDNext = inbox.uidNext;
    again.unmarked.clear();
    again.again = true;
    journal_->beginMove(account_.id, again);
    try {
        sendRestore(again, true);
    } catch (const UnsettledMovesError&) {
        throw;  // back again, the original kept by the server: open, as any restore it holds
    } catch (const std::exception& e) {
        if (isReconnectableError(e)) throw;
        noteLeftUnmoved("1 restored message stays in " + move.source +
                        ": its copy in the inbox went, and restoring it again failed: " + describe(e));
    }
}

void IMAPMailProvider::sendRestore(const PendingMove& back, bool settling) {
    const UID uid = back.messages.front().first;
    const UIDSet set{uid};
    // Without MOVE, as a move: the copy recorded before the original goes.
    const bool inSteps = !client_->canMove();
    CopyUIDs copied;
    try {
        copied = inSteps ? client_->copyMessages(set, back.mailbox) : client_->moveMessages(set, back.mailbox);
    } catch (const std::exception& e) {
        // A refusal moved nothing; a lost connection leaves the outcome to be found out.
        if (!isReconnectableError(e)) journal_->endMove(account_.id, back.id);
        throw;
    }
    const auto copy = copied.uids.find(uid);
    if (copy == copied.uids.end()) {
        // No COPYUID: the copy is found in INBOX as after a cut, and only then does the original go.
        try {
            settleRestore(back, false);
        } catch (const std::exception& e) {
            // Only a refusal the settling noted keeps the restore open.
            if (isReconnectableError(e) || !unsettled_.contains(back.id)) throw;
            keepOpen(back, 1, e);
        }
        return;
    }
    recordRestore(back, copied.uidValidity, copy->second);
    if (inSteps) {
        try {
            client_->expungeMessages(set, unmarkingRecorder(back.id));
        } catch (const std::exception& e) {
            if (isReconnectableError(e)) throw;
            // The copy is recorded: the restore stays open until the server lets the original go.
            if (keptOf(e, 1) > 0) keepOpen(back, 1, e);
        }
    }
    if (settling) journal_->recordSettledRestore(account_.id, back.originUID);
    journal_->endMove(account_.id, back.id);
    select(back.mailbox);
}

std::string IMAPMailProvider::moveDestination(const std::optional<std::string>& folder) const {
    if (folder) return *folder;
    if (!folderMap_) throw IMAPProviderError::unexpectedResponse("Not connected");
    return folderMap_->junk;
}

bool IMAPMailProvider::wasMovedTo(UID inboxUID, const std::string& destination) {
    const auto recorded = journal_->findInGeneration(account_.id, inboxUIDValidity_.value_or(0), inboxUID);
    return recorded && recorded->mailbox == destination;
}

void IMAPMailProvider::moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                                     const MoveProgress& progress) {
    std::lock_guard lock(mutex_);
    std::unordered_map<UID, MessageID> byUID;
    std::vector<UID> order;
    for (const auto& id : ids)
        if (auto uid = parseUID(id.value); uid && byUID.emplace(*uid, id).second) order.push_back(*uid);
    std::set<UID> reported;
    const auto report = [&](const std::vector<UID>& uids) {
        std::vector<MessageID> moved;
        for (UID uid : uids)
            if (byUID.contains(uid) && reported.insert(uid).second) moved.push_back(byUID.at(uid));
        if (progress && !moved.empty()) progress(moved);
    };
    run([&] {
        const std::string destination = moveDestination(folder);
        // After a lost connection: what the first attempt's commands did is found out first.
        reconcilePendingMoves(RetryRefused::justRefused);
        const auto held = heldUIDs();
        bool anyHeld = false;
        std::vector<UID> alreadyMoved, remaining;
        for (UID uid : order) {
            if (reported.contains(uid)) continue;
            if (held.contains(uid))
                anyHeld = true;  // copied, its original kept by the server: neither moved nor copied again
            else if (wasMovedTo(uid, destination))
                alreadyMoved.push_back(uid);
            else
                remaining.push_back(uid);
        }
        report(alreadyMoved);
        if (!remaining.empty()) {
            ensureInboxSelected();
            moveUIDs(remaining, destination, report);
        }
        if (anyHeld) throwUnsettled();
    });
}

std::vector<MessageID> IMAPMailProvider::findMoved(const std::vector<MessageID>& ids,
                                                   const std::optional<std::string>& folder) {
    std::lock_guard lock(mutex_);
    return run([&] {
        const std::string destination = moveDestination(folder);
        reconcilePendingMoves(RetryRefused::none);
        // Not moved yet, nor to be given up: asked again once the server lets the move finish.
        const auto held = heldUIDs();
        for (const auto& id : ids)
            if (const auto uid = parseUID(id.value); uid && held.contains(*uid)) throwUnsettled();
        std::vector<MessageID> moved;
        for (const auto& id : ids) {
            const auto uid = parseUID(id.value);
            if (uid && wasMovedTo(*uid, destination)) moved.push_back(id);
        }
        // Settling may leave the destination selected; what needs INBOX next selects it.
        return moved;
    });
}

std::optional<MovedMessage> IMAPMailProvider::findMoved(const MessageID& id, const std::string& mailbox, bool select) {
    const UID inboxUID = requireUID(id);
    auto moved = journal_->find(account_.id, inboxUIDValidity_.value_or(0), inboxUID);
    if (!moved || moved->mailbox != mailbox) return std::nullopt;
    if (select && this->select(mailbox).uidValidity != moved->mailboxUIDValidity) return std::nullopt;
    return moved;
}

std::optional<IMAPMailProvider::Located> IMAPMailProvider::locateMoved(const MessageID& id,
                                                                       const std::string& mailbox) {
    const UID inboxUID = requireUID(id);
    auto record = journal_->find(account_.id, inboxUIDValidity_.value_or(0), inboxUID);
    if (record && record->mailbox != mailbox) record.reset();
    const std::string messageID = record ? record->messageID : std::string();
    // Without a record (a lost or imported journal, a server that did not say where the message
    // went) nothing names the message in that mailbox: "not found" would be a guess.
    if (!record)
        throw IMAPProviderError::unexpectedResponse("Cannot look for message " + id.value + " in " + mailbox +
                                                    ": no record of its move");
    const auto status = select(mailbox);
    if (status.uidValidity == record->mailboxUIDValidity) {
        // Within one UIDVALIDITY a UID is never reused: the recorded message is there or gone.
        for (auto& summary : client_->fetchMessageInfos(UIDSet{record->uid}, false))
            if (summary.uid == record->uid)
                return Located{record->uid, status.uidValidity, summary.messageID.value_or(messageID), record->inboxUIDValidity,
                               record->inboxUID};
        return std::nullopt;
    }
    if (messageID.empty())
        throw IMAPProviderError::unexpectedResponse("Cannot look for message " + id.value + " in " + mailbox +
                                                    ": its UIDVALIDITY changed and no Message-ID was recorded");
    // The mailbox was renumbered or recreated: the Message-ID is what is left to know it by.
    const auto hits = client_->searchMessageID(messageID);
    if (hits.empty()) return std::nullopt;
    return Located{hits.back(), status.uidValidity, messageID, record->inboxUIDValidity, record->inboxUID};
}

void IMAPMailProvider::restore(const MessageID& id, const std::string& mailbox) {
    const UID inboxUID = requireUID(id);
    const std::string inbox = folderMap_ ? folderMap_->inbox : "INBOX";
    try {
        // A restore cut short is finished first: a message is never brought back twice. Its own,
        // kept open by a refusal, is tried again, this very message being asked for.
        if (const auto open = openRestoreOf(inboxUID))
            if (auto known = unsettled_.find(open->id); known != unsettled_.end()) known->second.justRefused = true;
        reconcilePendingMoves(RetryRefused::justRefused);
        // Back in INBOX but still in the mailbox too, or never out of INBOX: not done.
        if (openRestoreOf(inboxUID)) throwUnsettled();
        if (heldUIDs().contains(inboxUID)) throwUnsettled();
        if (!journal_->find(account_.id, inboxUIDValidity_.value_or(0), inboxUID) &&
            journal_->wasRestoredFrom(account_.id, std::nullopt, inboxUID)) {
            ensureInboxSelected();
            return;  // back already
        }
        // INBOX's mark before the command: a copy without COPYUID is found above it.
        const uint32_t inboxValidity = inboxUIDValidity_.value_or(0);
        const UID inboxNext = inboxUIDNext_;
        const auto found = locateMoved(id, mailbox);
        // "Not found" only once the mailbox was looked at: the caller takes it as gone.
        if (!found) throw IMAPProviderError::unexpectedResponse("Message " + id.value + " not found in " + mailbox);
        // The message comes back under a new UID above the cursor: it must not pass for new mail.
        PendingMove back{UUID::random(), found->mailboxUIDValidity, inbox, true, {{found->uid, found->messageID}},
                         inboxValidity, inboxNext};
        back.source = mailbox;
        back.originUIDValidity = found->inboxUIDValidity;
        back.originUID = found->inboxUID;
        // Without a Message-ID the copy is known by what the move keeps, should the answer be lost.
        if (found->messageID.empty()) learnKeys(back, {found->uid});
        journal_->beginMove(account_.id, back);
        sendRestore(back, false);
    } catch (const std::exception& e) {
        if (!isReconnectableError(e)) {
            try {
                if (!selected_ || !isInboxName(*selected_)) select(inbox);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

void IMAPMailProvider::restoreFromSpam(const MessageID& id) {
    std::lock_guard lock(mutex_);
    run([&] {
        if (!folderMap_) throw IMAPProviderError::unexpectedResponse("Not connected");
        restore(id, folderMap_->junk);
    });
}

void IMAPMailProvider::restoreFromFolder(const MessageID& id, const std::string& folder) {
    std::lock_guard lock(mutex_);
    run([&] { restore(id, folder); });
}

std::vector<std::string> IMAPMailProvider::listFolders() {
    std::lock_guard lock(mutex_);
    return run([&] {
        static const std::vector<std::string> special = {"\\Archive", "\\Drafts", "\\Flagged", "\\Junk",
                                                         "\\Sent",    "\\Trash",  "\\Inbox"};
        std::vector<std::string> names;
        for (const auto& entry : client_->listAllMailboxes()) {
            if (uppercased(entry.name) == "INBOX") continue;
            if (std::any_of(special.begin(), special.end(), [&](const auto& a) { return entry.hasAttribute(a); }))
                continue;
            names.push_back(entry.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    });
}

void IMAPMailProvider::createFolder(const std::string& name) {
    std::lock_guard lock(mutex_);
    run([&] { client_->createMailbox(name); });
}

std::string IMAPMailProvider::fetchBody(const MessageID& id) {
    std::lock_guard lock(mutex_);
    return run([&] {
        const UID uid = requireUID(id);
        ensureInboxSelected();
        auto text = client_->fetchMessage(uid);
        if (!text.empty()) return text;
        // A message moved away is read where the journal says it went.
        const auto moved = journal_->find(account_.id, inboxUIDValidity_.value_or(0), uid);
        if (!moved) return text;
        try {
            if (findMoved(id, moved->mailbox, true)) text = client_->fetchMessage(moved->uid);
        } catch (const std::exception& e) {
            if (!isReconnectableError(e)) {
                try {
                    select("INBOX");
                } catch (const std::exception&) {
                    // The selection stays unknown; the next operation selects INBOX again.
                }
            }
            throw;
        }
        select("INBOX");
        return text;
    });
}

void IMAPMailProvider::forgetAccountRecords() { journal_->forgetAccount(account_.id); }

}  // namespace qh
