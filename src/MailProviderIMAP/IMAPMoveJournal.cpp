#include "MailProviderIMAP/IMAPMoveJournal.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "Core/DurableFile.h"
#include "Core/Json.h"

namespace qh {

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

std::optional<MovedMessage> IMAPMoveJournal::find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    if (auto exact = findInGeneration(accountID, inboxUIDValidity, inboxUID)) return exact;
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
    // A message moved before INBOX got a new UIDVALIDITY is still where it went.
    std::optional<MovedMessage> latest;
    uint64_t latestSequence = 0;
    for (const auto& [key, moved] : entries_) {
        if (std::get<0>(key) != account || std::get<2>(key) != inboxUID) continue;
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
    entries_.erase(key);
    written_.erase(key);
}

void IMAPMoveJournal::beginMove(const UUID& accountID, const PendingMove& move) {
    std::lock_guard lock(mutex_);
    pending_[{accountID.uuidString(), move.id}] = move;
}

void IMAPMoveJournal::endMove(const UUID& accountID, const UUID& moveID) {
    std::lock_guard lock(mutex_);
    pending_.erase({accountID.uuidString(), moveID});
}

void IMAPMoveJournal::recordUnmarked(const UUID& accountID, const UUID& moveID, const std::vector<UID>& uids) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find({accountID.uuidString(), moveID});
    if (it == pending_.end()) return;
    // A move settled again after a refusal lists the same messages once more.
    auto& unmarked = it->second.unmarked;
    unmarked.insert(unmarked.end(), uids.begin(), uids.end());
    std::sort(unmarked.begin(), unmarked.end());
    unmarked.erase(std::unique(unmarked.begin(), unmarked.end()), unmarked.end());
}

std::vector<PendingMove> IMAPMoveJournal::pendingMoves(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<PendingMove> out;
    for (const auto& [key, move] : pending_)
        if (key.first == accountID.uuidString()) out.push_back(move);
    return out;
}

void IMAPMoveJournal::recordRestored(const UUID& accountID, const std::vector<RestoredMessage>& restored) {
    std::lock_guard lock(mutex_);
    for (const auto& r : restored) restored_[Key{accountID.uuidString(), r.inboxUIDValidity, r.inboxUID}] = r;
}

bool IMAPMoveJournal::wasRestored(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    return restored_.contains(Key{accountID.uuidString(), inboxUIDValidity, inboxUID});
}

bool IMAPMoveJournal::wasRestoredMessageID(const UUID& accountID, const std::string& messageID) {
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
    for (const auto& [key, r] : restored_)
        if (std::get<0>(key) == account && r.originUID == inboxUID && inboxUID != 0 &&
            (!inboxUIDValidity || r.originUIDValidity == *inboxUIDValidity))
            return true;
    return false;
}

namespace {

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
        for (const auto& [uid, key] : move.arrivals) arrivals.push_back(Json{uid, key.first, key.second});
        j["arrivals"] = std::move(arrivals);
    }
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
    if (!m.messageID.empty()) j["messageID"] = m.messageID;
    return j;
}

Json restoredJson(const std::string& account, const RestoredMessage& r) {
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

}  // namespace

FileMoveJournal::FileMoveJournal(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
        try {
            const auto j = parseJson(line);
            const auto account = fromJson<UUID>(j.at("account"));
            if (j.contains("begin")) {
                PendingMove move{fromJson<UUID>(j.at("begin")),
                                 j.at("sourceUIDValidity").get<uint32_t>(),
                                 j.at("mailbox").get<std::string>(),
                                 j.at("toInbox").get<bool>(),
                                 {},
                                 // Absent from lines written before the destination was looked at.
                                 j.value("destinationUIDValidity", uint32_t{0}),
                                 j.value("destinationUIDNext", UID{0})};
                for (const auto& m : j.at("messages"))
                    move.messages.emplace_back(m.at(0).get<UID>(), m.at(1).get<std::string>());
                if (j.contains("arrivals"))
                    for (const auto& a : j.at("arrivals"))
                        move.arrivals[a.at(0).get<UID>()] = {a.at(1).get<int64_t>(), a.at(2).get<uint64_t>()};
                move.source = j.value("source", std::string());
                move.originUIDValidity = j.value("originUIDValidity", uint32_t{0});
                move.originUID = j.value("originUID", UID{0});
                IMAPMoveJournal::beginMove(account, move);
                continue;
            }
            if (j.contains("unmarked")) {
                IMAPMoveJournal::recordUnmarked(account, fromJson<UUID>(j.at("unmarked")),
                                                j.at("uids").get<std::vector<UID>>());
                continue;
            }
            if (j.contains("end")) {
                IMAPMoveJournal::endMove(account, fromJson<UUID>(j.at("end")));
                continue;
            }
            if (j.contains("restored")) {
                IMAPMoveJournal::recordRestored(
                    account, {RestoredMessage{j.at("inboxUIDValidity").get<uint32_t>(), j.at("restored").get<UID>(),
                                              j.at("messageID").get<std::string>(),
                                              j.value("originUIDValidity", uint32_t{0}), j.value("originUID", UID{0})}});
                continue;
            }
            const uint32_t validity = j.at("inboxUIDValidity").get<uint32_t>();
            const UID inboxUID = j.at("inboxUID").get<UID>();
            if (j.contains("forget")) {
                IMAPMoveJournal::forget(account, validity, inboxUID);
                continue;
            }
            IMAPMoveJournal::record(account, {MovedMessage{validity, inboxUID, j.at("mailbox").get<std::string>(),
                                                           j.at("mailboxUIDValidity").get<uint32_t>(),
                                                           j.at("uid").get<UID>(),
                                                           j.value("messageID", std::string())}});
        } catch (const std::exception&) {
            // A line cut short by a crash is skipped; the lines before and after still count.
        }
    }
    in.close();
    compact();
}

void FileMoveJournal::compact() {
    // What a settling or a restore still reads: the open moves with their lists, the records in
    // the order written (the latest of several generations wins), and the restored messages.
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, move] : pending_) {
            const auto account = UUID::fromString(key.first);
            if (!account) continue;
            text += pendingJson(*account, move).dump() + "\n";
            if (!move.unmarked.empty()) text += unmarkedJson(key.first, move.id, move.unmarked).dump() + "\n";
        }
        std::vector<std::pair<uint64_t, const Key*>> order;
        order.reserve(entries_.size());
        for (const auto& [key, moved] : entries_) order.emplace_back(written_[key], &key);
        std::sort(order.begin(), order.end());
        for (const auto& [sequence, key] : order) text += movedJson(std::get<0>(*key), entries_.at(*key)).dump() + "\n";
        for (const auto& [key, restored] : restored_) text += restoredJson(std::get<0>(key), restored).dump() + "\n";
    }
    std::lock_guard lock(fileMutex_);
    replaceDurably(path_, text);
}

void FileMoveJournal::append(const std::string& lines, bool durably) {
    std::lock_guard lock(fileMutex_);
    if (durably)
        appendDurably(path_, lines);
    else
        appendLazily(path_, lines);
}

void FileMoveJournal::record(const UUID& accountID, const std::vector<MovedMessage>& moves) {
    std::string lines;
    for (const auto& m : moves) lines += movedJson(accountID.uuidString(), m).dump() + "\n";
    append(lines);
    IMAPMoveJournal::record(accountID, moves);
}

void FileMoveJournal::forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    Json j = {{"account", accountID.uuidString()}, {"inboxUIDValidity", inboxUIDValidity}, {"inboxUID", inboxUID},
              {"forget", true}};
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

void IMAPMoveJournal::forgetAccount(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    const auto account = accountID.uuidString();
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
    }
    if (!lines.empty()) append(lines);
    IMAPMoveJournal::forgetAccount(accountID);
}

}  // namespace qh
