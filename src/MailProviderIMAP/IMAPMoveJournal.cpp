/*
 * Keeps, per account, where each message moved out of INBOX went, the move commands in flight, the
 * messages brought back into INBOX, and the restores the server finished, so that a later restore
 * or a restart can find them. IMAPMoveJournal holds all of it in maps under one mutex; each
 * FileMoveJournal override first appends a JSON line to its file and then makes the same change in
 * memory through the base class. On construction the file is replayed line by line through the
 * base-class methods, unreadable lines are counted and skipped, and compact rewrites the file with
 * only what is still in force. Records are keyed by account UUID string, INBOX UIDVALIDITY and
 * INBOX UID.
 */
#include "MailProviderIMAP/IMAPMoveJournal.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "Core/DurableFile.h"
#include "Core/Json.h"

namespace qh {

// Recording a key again replaces its destination and gives it a fresh sequence number (the first
// is 1), so the later write outranks older ones in find and in compact's order.
void IMAPMoveJournal::record(const UUID& accountID, const std::vector<MovedMessage>& moves) {
    std::lock_guard lock(mutex_);
    for (const auto& m : moves) {
        const Key key{accountID.uuidString(), m.inboxUIDValidity, m.inboxUID};
        entries_[key] = m;
        written_[key] = ++sequence_;
    }
}

std::optional<MovedMessage> IMAPMoveJournal::findInGeneration(const UUID& accountID, uint32_t inboxUIDValidity,
                                                              UID inboxUID) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(Key{accountID.uuidString(), inboxUIDValidity, inboxUID}); it != entries_.end())
        return it->second;
    return std::nullopt;
}

// Tries the exact key first, then scans every record of the account with the same INBOX UID under
// any UIDVALIDITY and keeps the highest sequence. Example: UID 5 recorded under validity 10
// (sequence 3) and under 11 (sequence 7), looked up under 12, returns the validity-11 record.
std::optional<MovedMessage> IMAPMoveJournal::find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    if (auto exact = findInGeneration(accountID, inboxUIDValidity, inboxUID)) return exact;
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    // A message moved before INBOX got a new UIDVALIDITY is still where it went.
    std::optional<MovedMessage> latest;
    uint64_t latestSequence = 0;
    for (const auto& [key, moved] : entries_) {
        if (std::get<0>(key) != account || std::get<2>(key) != inboxUID) continue;
        // The first match is taken whatever its sequence; after that only a higher sequence
        // replaces it.
        if (const auto seq = written_[key]; !latest || seq > latestSequence) {
            latest = moved;
            latestSequence = seq;
        }
    }
    return latest;
}

void IMAPMoveJournal::forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    const Key key{accountID.uuidString(), inboxUIDValidity, inboxUID};
    // written_ loses the key with entries_, so no sequence outlives its record.
    entries_.erase(key);
    written_.erase(key);
}

void IMAPMoveJournal::beginMove(const UUID& accountID, const PendingMove& move) {
    std::lock_guard lock(mutex_);
    // Keyed by account and move id, so beginning the same move again replaces its whole stored
    // state, including any unmarked list gathered so far.
    pending_[{accountID.uuidString(), move.id}] = move;
}

void IMAPMoveJournal::endMove(const UUID& accountID, const UUID& moveID) {
    std::lock_guard lock(mutex_);
    pending_.erase({accountID.uuidString(), moveID});
}

void IMAPMoveJournal::recordUnmarked(const UUID& accountID, const UUID& moveID, const std::vector<UID>& uids) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find({accountID.uuidString(), moveID});
    // UIDs for a move never begun, or already ended, are ignored; on replay an unmarked line must
    // therefore follow its begin line and precede its end line to count.
    if (it == pending_.end()) return;
    // A move settled again after a refusal lists the same messages once more.
    auto& unmarked = it->second.unmarked;
    unmarked.insert(unmarked.end(), uids.begin(), uids.end());
    std::sort(unmarked.begin(), unmarked.end());
    // The list stays sorted and free of duplicates: [4, 9] plus [9, 2] becomes [2, 4, 9].
    unmarked.erase(std::unique(unmarked.begin(), unmarked.end()), unmarked.end());
}

std::vector<PendingMove> IMAPMoveJournal::pendingMoves(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<PendingMove> out;
    // Copies come in the map's key order, which within one account is by move id.
    for (const auto& [key, move] : pending_)
        if (key.first == accountID.uuidString()) out.push_back(move);
    return out;
}

void IMAPMoveJournal::recordRestored(const UUID& accountID, const std::vector<RestoredMessage>& restored) {
    std::lock_guard lock(mutex_);
    // A restored message under a key already present replaces the earlier one.
    for (const auto& r : restored) restored_[Key{accountID.uuidString(), r.inboxUIDValidity, r.inboxUID}] = r;
}

bool IMAPMoveJournal::wasRestored(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    return restored_.contains(Key{accountID.uuidString(), inboxUIDValidity, inboxUID});
}

bool IMAPMoveJournal::wasRestoredMessageID(const UUID& accountID, const std::string& messageID) {
    // An empty id would match every restored record stored without one, so it never matches.
    if (messageID.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    for (const auto& [key, r] : restored_)
        if (std::get<0>(key) == account && r.messageID == messageID) return true;
    return false;
}

bool IMAPMoveJournal::wasRestoredFrom(const UUID& accountID, std::optional<uint32_t> inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    // Matches the UID the message had before it was moved out, not the key; records stored without
    // an origin hold originUID 0, and a zero inboxUID is refused so they never match.
    for (const auto& [key, r] : restored_)
        if (std::get<0>(key) == account && r.originUID == inboxUID && inboxUID != 0 &&
            (!inboxUIDValidity || r.originUIDValidity == *inboxUIDValidity))
            return true;
    return false;
}

std::optional<RestoredMessage> IMAPMoveJournal::restoredCopyOf(const UUID& accountID, uint32_t inboxUIDValidity,
                                                               uint32_t originUIDValidity, UID originUID) {
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    // A copy made again after the first one went has the higher UID.
    std::optional<RestoredMessage> latest;
    // Among copies of the same origin in this INBOX generation, the one with the highest INBOX UID
    // wins: copies at 40 and 57 give 57.
    for (const auto& [key, r] : restored_)
        if (std::get<0>(key) == account && r.inboxUIDValidity == inboxUIDValidity && r.originUID == originUID &&
            originUID != 0 && r.originUIDValidity == originUIDValidity && (!latest || r.inboxUID > latest->inboxUID))
            latest = r;
    return latest;
}

void IMAPMoveJournal::recordSettledRestore(const UUID& accountID, UID originUID) {
    std::lock_guard lock(mutex_);
    // A set, so settling the same origin UID twice keeps one entry.
    settledRestores_[accountID.uuidString()].insert(originUID);
}

std::vector<UID> IMAPMoveJournal::settledRestores(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    const auto it = settledRestores_.find(accountID.uuidString());
    if (it == settledRestores_.end()) return {};
    // Ascending order, as std::set keeps them.
    return {it->second.begin(), it->second.end()};
}

void IMAPMoveJournal::forgetSettledRestores(const UUID& accountID, const std::vector<UID>& originUIDs) {
    std::lock_guard lock(mutex_);
    const auto it = settledRestores_.find(accountID.uuidString());
    if (it == settledRestores_.end()) return;
    for (UID uid : originUIDs) it->second.erase(uid);
    // An emptied set is dropped, so settledRestores_ holds no empty sets and compact writes
    // nothing for that account.
    if (it->second.empty()) settledRestores_.erase(it);
}

namespace {

Json settledRestoreJson(const std::string& account, UID originUID, bool settled) {
    // The key tells replay what to do: a settledRestore line adds the UID, a markedRestore line
    // removes it.
    return Json{{"account", account}, {settled ? "settledRestore" : "markedRestore", originUID}};
}

// Optional parts are written only when set (arrivals, envelopes, again, and the restore fields
// only for a move to INBOX); the reader takes each missing one as empty, false or 0. The unmarked
// list is not part of this line.
Json pendingJson(const UUID& accountID, const PendingMove& move) {
    Json messages = Json::array();
    for (const auto& [uid, messageID] : move.messages) messages.push_back(Json{uid, messageID});
    Json j{{"account", accountID.uuidString()},
           {"begin", move.id.uuidString()},
           {"sourceUIDValidity", move.sourceUIDValidity},
           {"mailbox", move.mailbox},
           {"toInbox", move.toInbox},
           {"messages", std::move(messages)},
           {"destinationUIDValidity", move.destinationUIDValidity},
           {"destinationUIDNext", move.destinationUIDNext}};
    if (!move.arrivals.empty()) {
        Json arrivals = Json::array();
        // Each arrival is [UID, internal date, size].
        for (const auto& [uid, key] : move.arrivals) arrivals.push_back(Json{uid, key.first, key.second});
        j["arrivals"] = std::move(arrivals);
    }
    if (!move.envelopes.empty()) {
        Json envelopes = Json::array();
        for (const auto& [uid, envelope] : move.envelopes) envelopes.push_back(Json{uid, envelope});
        j["envelopes"] = std::move(envelopes);
    }
    if (move.again) j["again"] = true;
    if (move.toInbox) {
        j["source"] = move.source;
        j["originUIDValidity"] = move.originUIDValidity;
        j["originUID"] = move.originUID;
    }
    return j;
}

Json movedJson(const std::string& account, const MovedMessage& m) {
    Json j = {{"account", account},          {"inboxUIDValidity", m.inboxUIDValidity},
              {"inboxUID", m.inboxUID},      {"mailbox", m.mailbox},
              {"mailboxUIDValidity", m.mailboxUIDValidity}, {"uid", m.uid}};
    // Left out when empty; the reader takes a missing messageID as empty.
    if (!m.messageID.empty()) j["messageID"] = m.messageID;
    return j;
}

Json restoredJson(const std::string& account, const RestoredMessage& r) {
    // The "restored" key both marks the line's kind and holds the new INBOX UID; the origin fields
    // are written only for a nonzero originUID, and read back as 0 when missing.
    Json j{{"account", account}, {"inboxUIDValidity", r.inboxUIDValidity}, {"restored", r.inboxUID},
           {"messageID", r.messageID}};
    if (r.originUID != 0) {
        j["originUIDValidity"] = r.originUIDValidity;
        j["originUID"] = r.originUID;
    }
    return j;
}

Json unmarkedJson(const std::string& account, const UUID& moveID, const std::vector<UID>& uids) {
    return Json{{"account", account}, {"unmarked", moveID.uuidString()}, {"uids", uids}};
}

// A whole number that fits T. Anything else (a fraction, an exponent, a sign T cannot hold, a
// value beyond its range) makes the line unreadable: a cast would make up a number.
template <class T>
T wholeNumber(const Json& j) {
    // For T = uint32_t, 4294967296 and -1 both throw; for T = int64_t, -1 passes the lower bound
    // and skips the upper check through value < 0.
    if (j.is_number_unsigned()) {
        const auto value = j.get<uint64_t>();
        if (value <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(value);
    } else if (j.is_number_integer()) {
        const auto value = j.get<int64_t>();
        // The upper bound is compared in uint64_t only for non-negative values, so a negative
        // number is never read as a huge unsigned one.
        if (value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (value < 0 || static_cast<uint64_t>(value) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return static_cast<T>(value);
    }
    // The constructor catches this as a std::exception and counts the line as dropped.
    throw std::out_of_range("not a whole number in range: " + j.dump());
}

// The number under `key`, or `absent` when the line has none (lines written by earlier versions).
template <class T>
T wholeNumberOr(const Json& j, const char* key, T absent) {
    const auto it = j.find(key);
    // Only a missing key gives `absent`; a key present with a bad value still throws.
    return it == j.end() ? absent : wholeNumber<T>(*it);
}

}  // namespace

// Replays lines in file order, so a later line undoes an earlier one: an end removes a begun move,
// a forget removes a record, a markedRestore removes a settled restore. A line's kind is told by
// which key it holds, checked in the order below; one with none of them is read as a move record.
// Base-class methods are called directly so replaying does not append the lines again.
FileMoveJournal::FileMoveJournal(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    // A file that cannot be opened yields no lines, and the journal starts empty.
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        try {
            const auto j = parseJson(line);
            const auto account = fromJson<UUID>(j.at("account"));
            if (j.contains("begin")) {
                // Fields follow PendingMove's declaration order; messages starts empty and is
                // filled from the array below.
                PendingMove move{fromJson<UUID>(j.at("begin")),
                                 wholeNumber<uint32_t>(j.at("sourceUIDValidity")),
                                 j.at("mailbox").get<std::string>(),
                                 j.at("toInbox").get<bool>(),
                                 {},
                                 // Absent from lines written before the destination was looked at.
                                 wholeNumberOr<uint32_t>(j, "destinationUIDValidity", 0),
                                 wholeNumberOr<UID>(j, "destinationUIDNext", 0)};
                for (const auto& m : j.at("messages"))
                    move.messages.emplace_back(wholeNumber<UID>(m.at(0)), m.at(1).get<std::string>());
                if (j.contains("arrivals"))
                    for (const auto& a : j.at("arrivals"))
                        move.arrivals[wholeNumber<UID>(a.at(0))] = {wholeNumber<int64_t>(a.at(1)),
                                                                     wholeNumber<uint64_t>(a.at(2))};
                if (j.contains("envelopes"))
                    for (const auto& e : j.at("envelopes"))
                        move.envelopes[wholeNumber<UID>(e.at(0))] = e.at(1).get<std::string>();
                move.source = j.value("source", std::string());
                move.originUIDValidity = wholeNumberOr<uint32_t>(j, "originUIDValidity", 0);
                move.originUID = wholeNumberOr<UID>(j, "originUID", 0);
                move.again = j.value("again", false);
                IMAPMoveJournal::beginMove(account, move);
                continue;
            }
            if (j.contains("unmarked")) {
                std::vector<UID> uids;
                for (const auto& uid : j.at("uids")) uids.push_back(wholeNumber<UID>(uid));
                // Counts only if this move's begin line came earlier; compact writes each unmarked
                // line right after its begin line.
                IMAPMoveJournal::recordUnmarked(account, fromJson<UUID>(j.at("unmarked")), uids);
                continue;
            }
            if (j.contains("settledRestore")) {
                IMAPMoveJournal::recordSettledRestore(account, wholeNumber<UID>(j.at("settledRestore")));
                continue;
            }
            if (j.contains("markedRestore")) {
                IMAPMoveJournal::forgetSettledRestores(account, {wholeNumber<UID>(j.at("markedRestore"))});
                continue;
            }
            if (j.contains("end")) {
                IMAPMoveJournal::endMove(account, fromJson<UUID>(j.at("end")));
                continue;
            }
            if (j.contains("restored")) {
                IMAPMoveJournal::recordRestored(
                    account, {RestoredMessage{wholeNumber<uint32_t>(j.at("inboxUIDValidity")),
                                              wholeNumber<UID>(j.at("restored")), j.at("messageID").get<std::string>(),
                                              wholeNumberOr<uint32_t>(j, "originUIDValidity", 0),
                                              wholeNumberOr<UID>(j, "originUID", 0)}});
                continue;
            }
            // Only move records and forget lines get here, and both need the INBOX key, so a line
            // lacking it throws and is dropped.
            const uint32_t validity = wholeNumber<uint32_t>(j.at("inboxUIDValidity"));
            const UID inboxUID = wholeNumber<UID>(j.at("inboxUID"));
            if (j.contains("forget")) {
                IMAPMoveJournal::forget(account, validity, inboxUID);
                continue;
            }
            IMAPMoveJournal::record(account, {MovedMessage{validity, inboxUID, j.at("mailbox").get<std::string>(),
                                                           wholeNumber<uint32_t>(j.at("mailboxUIDValidity")),
                                                           wholeNumber<UID>(j.at("uid")),
                                                           j.value("messageID", std::string())}});
        } catch (const std::exception&) {
            // A line cut short by a crash is skipped; the lines before and after still count.
            ++droppedLines_;
        }
    }
    in.close();
    // Rewrites the file at once, so dropped and superseded lines vanish from it; droppedLines_
    // keeps their count.
    compact();
}

// Builds the whole text under mutex_ and writes it under fileMutex_ only, so the maps are not held
// during disk I/O. Open moves go first, each followed by its unmarked list, then move records by
// write sequence, then restored messages and settled restores; end, forget and markedRestore lines
// are not needed since what they removed is already gone.
void FileMoveJournal::compact() {
    // What a settling or a restore still reads: the open moves with their lists, the records in
    // the order written (the latest of several generations wins), and the restored messages.
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, move] : pending_) {
            const auto account = UUID::fromString(key.first);
            // A key that does not parse as a UUID is skipped, since pendingJson needs a UUID.
            if (!account) continue;
            text += pendingJson(*account, move).dump() + "\n";
            if (!move.unmarked.empty()) text += unmarkedJson(key.first, move.id, move.unmarked).dump() + "\n";
        }
        std::vector<std::pair<uint64_t, const Key*>> order;
        order.reserve(entries_.size());
        // Pointers into entries_ stay valid because entries_ is not changed while the lock is
        // held.
        for (const auto& [key, moved] : entries_) order.emplace_back(written_[key], &key);
        // Sorting by sequence keeps the latest write last, and replaying these lines on the next
        // open hands out fresh sequence numbers in the same relative order.
        std::sort(order.begin(), order.end());
        for (const auto& [sequence, key] : order) text += movedJson(std::get<0>(*key), entries_.at(*key)).dump() + "\n";
        for (const auto& [key, restored] : restored_) text += restoredJson(std::get<0>(key), restored).dump() + "\n";
        for (const auto& [account, uids] : settledRestores_)
            for (UID uid : uids) text += settledRestoreJson(account, uid, true).dump() + "\n";
    }
    std::lock_guard lock(fileMutex_);
    replaceDurably(path_, text);
}

void FileMoveJournal::append(const std::string& lines, bool durably) {
    // Every write goes through here under fileMutex_, so calls from different accounts' providers
    // happen one at a time.
    std::lock_guard lock(fileMutex_);
    if (durably)
        appendDurably(path_, lines);
    else
        appendLazily(path_, lines);
}

void FileMoveJournal::record(const UUID& accountID, const std::vector<MovedMessage>& moves) {
    std::string lines;
    for (const auto& m : moves) lines += movedJson(accountID.uuidString(), m).dump() + "\n";
    // The file is written before the maps change, so if append throws, memory is left as it was.
    append(lines);
    IMAPMoveJournal::record(accountID, moves);
}

void FileMoveJournal::forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    Json j = {{"account", accountID.uuidString()}, {"inboxUIDValidity", inboxUIDValidity}, {"inboxUID", inboxUID},
              {"forget", true}};
    // On replay this line erases the record written earlier under the same key.
    append(j.dump() + "\n");
    IMAPMoveJournal::forget(accountID, inboxUIDValidity, inboxUID);
}

void FileMoveJournal::beginMove(const UUID& accountID, const PendingMove& move) {
    append(pendingJson(accountID, move).dump() + "\n");
    IMAPMoveJournal::beginMove(accountID, move);
}

void FileMoveJournal::endMove(const UUID& accountID, const UUID& moveID) {
    // Lost in a system crash, the move is only settled once more: what it did is on record.
    append(Json{{"account", accountID.uuidString()}, {"end", moveID.uuidString()}}.dump() + "\n", false);
    IMAPMoveJournal::endMove(accountID, moveID);
}

void FileMoveJournal::recordUnmarked(const UUID& accountID, const UUID& moveID, const std::vector<UID>& uids) {
    append(unmarkedJson(accountID.uuidString(), moveID, uids).dump() + "\n");
    IMAPMoveJournal::recordUnmarked(accountID, moveID, uids);
}

void FileMoveJournal::recordRestored(const UUID& accountID, const std::vector<RestoredMessage>& restored) {
    std::string lines;
    for (const auto& r : restored) lines += restoredJson(accountID.uuidString(), r).dump() + "\n";
    append(lines);
    IMAPMoveJournal::recordRestored(accountID, restored);
}

void FileMoveJournal::recordSettledRestore(const UUID& accountID, UID originUID) {
    append(settledRestoreJson(accountID.uuidString(), originUID, true).dump() + "\n");
    IMAPMoveJournal::recordSettledRestore(accountID, originUID);
}

void FileMoveJournal::forgetSettledRestores(const UUID& accountID, const std::vector<UID>& originUIDs) {
    // An empty list writes nothing.
    if (originUIDs.empty()) return;
    std::string lines;
    for (UID uid : originUIDs) lines += settledRestoreJson(accountID.uuidString(), uid, false).dump() + "\n";
    // Lost in a system crash, the entries are only found marked once more.
    append(lines, false);
    IMAPMoveJournal::forgetSettledRestores(accountID, originUIDs);
}

void IMAPMoveJournal::forgetAccount(const UUID& accountID) {
    // Clears every map keyed by the account; written_ goes with entries_ so no sequence outlives
    // its record.
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    settledRestores_.erase(account);
    std::erase_if(pending_, [&](const auto& entry) { return entry.first.first == account; });
    std::erase_if(entries_, [&](const auto& entry) { return std::get<0>(entry.first) == account; });
    std::erase_if(written_, [&](const auto& entry) { return std::get<0>(entry.first) == account; });
    std::erase_if(restored_, [&](const auto& entry) { return std::get<0>(entry.first) == account; });
}

void FileMoveJournal::forgetAccount(const UUID& accountID) {
    // In lines the journal already reads, all in one write.
    std::string lines;
    {
        std::lock_guard lock(mutex_);
        const auto account = accountID.uuidString();
        // Each open move gets an end line, each record a forget line, and each settled restore a
        // markedRestore line, gathered under mutex_ and released before append takes fileMutex_.
        for (const auto& [key, move] : pending_)
            if (key.first == account) lines += Json{{"account", account}, {"end", move.id.uuidString()}}.dump() + "\n";
        for (const auto& [key, moved] : entries_) {
            if (std::get<0>(key) != account) continue;
            lines += Json{{"account", account},
                          {"inboxUIDValidity", std::get<1>(key)},
                          {"inboxUID", std::get<2>(key)},
                          {"forget", true}}
                         .dump() +
                     "\n";
        }
        if (const auto settled = settledRestores_.find(account); settled != settledRestores_.end())
            for (UID uid : settled->second) lines += settledRestoreJson(account, uid, false).dump() + "\n";
    }
    // With nothing on record for the account no write is made; the maps are cleared only after the
    // lines are written.
    if (!lines.empty()) append(lines);
    IMAPMoveJournal::forgetAccount(accountID);
}

}  // namespace qh
