#include "MailProviderIMAP/IMAPMailProvider.h"

#include <algorithm>

#include "Core/Text.h"
#include "MailProviderIMAP/IMAPMessageMapping.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "Rules/RuleEngine.h"

namespace qh {
namespace {

// A MOVE costs the server a fixed amount per command (on Dovecot with a large maildir INBOX, most
// of a second), so UIDs go in as few commands as fit in one command line: at most this many
// characters of UID set, below the 8192-octet line length every server accepts.
constexpr size_t maxUIDSetLength = 7000;

// Cuts the UIDs, in order, into batches whose UID set stays within one command line.
std::vector<std::vector<UID>> moveBatches(const std::vector<UID>& uids) {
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

UID requireUID(const MessageID& id) {
    auto uid = parseUID(id.value);
    if (!uid) throw IMAPProviderError::unexpectedResponse("Invalid UID " + id.value);
    return *uid;
}

std::vector<UID> readableUIDs(const std::vector<MessageID>& ids) {
    std::vector<UID> uids;
    for (const auto& id : ids)
        if (auto uid = parseUID(id.value)) uids.push_back(*uid);
    return uids;
}

std::vector<Message> mapAll(const std::vector<MessageSummary>& summaries, const UUID& accountID) {
    std::vector<Message> messages;
    messages.reserve(summaries.size());
    for (const auto& s : summaries)
        if (auto message = IMAPMessageMapping::makeMessage(s, accountID)) messages.push_back(std::move(*message));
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
    connected_ = true;
}

bool IMAPMailProvider::isInboxName(const std::string& name) const {
    return lowercased(name) == "inbox" || (folderMap_ && name == folderMap_->inbox);
}

SelectionStatus IMAPMailProvider::select(const std::string& mailbox) {
    // A failed SELECT leaves no mailbox selected.
    selected_.reset();
    const auto status = client_->selectMailbox(mailbox);
    selected_ = mailbox;
    if (isInboxName(mailbox)) inboxUIDValidity_ = status.uidValidity;
    return status;
}

void IMAPMailProvider::ensureInboxSelected() {
    if (!selected_ || !isInboxName(*selected_)) select("INBOX");
}

template <class Body>
auto IMAPMailProvider::run(Body&& body) -> decltype(body()) {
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
    ensureConnected();
    return body();
}

FetchedBatch IMAPMailProvider::fetchNewMessages(const std::optional<SyncCursor>& cursor) {
    std::lock_guard lock(mutex_);
    return run([&] {
        const auto status = select("INBOX");
        const auto seen = lastSeenUIDValidity_;
        lastSeenUIDValidity_ = status.uidValidity;
        const auto baseline = [&] {
            return FetchedBatch{SyncCursor{std::to_string(status.uidNext == 0 ? 0 : status.uidNext - 1)}, {}};
        };
        if (!cursor) return baseline();
        // The cursor's UIDs belong to the INBOX generation seen last; after a change they name other mail.
        if (seen && *seen != status.uidValidity) return baseline();
        const UID last = parseUID(cursor->raw).value_or(0);
        // A cursor at or above UIDNEXT belongs to another mailbox generation (UIDVALIDITY changed
        // or the mailbox was recreated): start again from here rather than wait for ever.
        if (status.uidNext != 0 && last >= status.uidNext) return baseline();
        if (last == maxUID) return FetchedBatch{*cursor, {}};
        const auto summaries = client_->fetchNewMessageInfos(last + 1);
        if (summaries.empty()) return FetchedBatch{*cursor, {}};
        std::optional<UID> highest;
        for (const auto& s : summaries)
            if (s.uid && (!highest || *s.uid > *highest)) highest = s.uid;
        return FetchedBatch{SyncCursor{std::to_string(highest.value_or(last))}, mapAll(summaries, account_.id)};
    });
}

std::vector<Message> IMAPMailProvider::listInbox() {
    std::lock_guard lock(mutex_);
    return run([&] {
        const auto status = select("INBOX");
        const int64_t n = status.messageCount;
        if (n < 1) return std::vector<Message>{};
        const int64_t first = std::max<int64_t>(1, n - pageSize_ + 1);
        auto messages = mapAll(client_->fetchRecentMessageInfos(
                                   SequenceRange{static_cast<uint32_t>(first), static_cast<uint32_t>(n)}),
                               account_.id);
        std::stable_sort(messages.begin(), messages.end(),
                         [](const Message& a, const Message& b) { return a.receivedAt > b.receivedAt; });
        return messages;
    });
}

std::vector<Message> IMAPMailProvider::searchInbox(const Rule& rule) {
    std::lock_guard lock(mutex_);
    return run([&] {
        ensureInboxSelected();
        const auto uids = client_->search(IMAPSearchQuery::makeCriteria(rule));
        if (uids.empty()) return std::vector<Message>{};
        std::vector<Message> result;
        // Bodies are fetched only when a clause looks at them.
        const bool needsBody = std::any_of(rule.clauses.begin(), rule.clauses.end(), [](const RuleClause& c) {
            return c.kind() == RuleClause::Kind::bodyContains;
        });
        for (auto& message :
             mapAll(client_->fetchMessageInfos(UIDSet(uids.begin(), uids.end()), needsBody), account_.id)) {
            if (RuleEngine::firstMatch(message, {rule})) result.push_back(std::move(message));
        }
        return result;
    });
}

void IMAPMailProvider::moveToSpam(const std::vector<MessageID>& ids) {
    std::lock_guard lock(mutex_);
    run([&] {
        if (!folderMap_) throw IMAPProviderError::unexpectedResponse("Not connected");
        const auto uids = readableUIDs(ids);
        if (uids.empty()) return;
        ensureInboxSelected();
        moveUIDs(uids, folderMap_->junk);
    });
}

void IMAPMailProvider::moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) {
    std::lock_guard lock(mutex_);
    run([&] {
        const auto uids = readableUIDs(ids);
        if (uids.empty()) return;
        ensureInboxSelected();
        moveUIDs(uids, folder);
    });
}

void IMAPMailProvider::moveUIDs(const std::vector<UID>& uids, const std::string& destination) {
    if (uids.empty()) return;
    const uint32_t validity = inboxUIDValidity_.value_or(0);
    for (const auto& batch : moveBatches(uids)) {
        const auto copied = client_->moveMessages(UIDSet(batch.begin(), batch.end()), destination);
        // The message ids keep the INBOX UID; the server's COPYUID answer says where each went.
        std::vector<MovedMessage> moves;
        for (const auto& [from, to] : copied.uids) moves.push_back({validity, from, destination, copied.uidValidity, to});
        try {
            if (!moves.empty()) journal_->record(account_.id, moves);
        } catch (const std::exception&) {
            // The move itself succeeded; a restore of these messages will say it cannot find them.
        }
    }
}

std::optional<MovedMessage> IMAPMailProvider::findMoved(const MessageID& id, const std::string& mailbox, bool select) {
    const UID inboxUID = requireUID(id);
    auto moved = journal_->find(account_.id, inboxUIDValidity_.value_or(0), inboxUID);
    if (!moved || moved->mailbox != mailbox) return std::nullopt;
    if (select && this->select(mailbox).uidValidity != moved->mailboxUIDValidity) return std::nullopt;
    return moved;
}

void IMAPMailProvider::restore(const MessageID& id, const std::string& mailbox) {
    requireUID(id);
    const std::string inbox = folderMap_ ? folderMap_->inbox : "INBOX";
    const auto notFound = [&] { return IMAPProviderError::unexpectedResponse("Message " + id.value + " not found in " + mailbox); };
    try {
        // Only the message recorded at move time, under the same UIDVALIDITY, is ever moved back.
        const auto moved = findMoved(id, mailbox, true);
        if (!moved) throw notFound();
        const auto present = client_->fetchMessageInfos(UIDSet{moved->uid}, false);
        if (std::none_of(present.begin(), present.end(), [&](const MessageSummary& s) { return s.uid == moved->uid; }))
            throw notFound();
        client_->moveMessages(UIDSet{moved->uid}, inbox);
        select(inbox);
        try {
            journal_->forget(account_.id, moved->inboxUIDValidity, moved->inboxUID);
        } catch (const std::exception&) {
            // A stale record is harmless: its UID no longer exists in that mailbox.
        }
    } catch (const std::exception& e) {
        if (!isReconnectableError(e)) {
            try {
                select(inbox);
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

}  // namespace qh
