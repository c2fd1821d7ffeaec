/*
 * Keeps the crash-recovery record of mail moves that are under way: open move intents with their
 * entries not yet logged, rule applies that are running, inherited or given up, and restores held
 * until their message is seen back. MoveIntentLog holds these in maps under one mutex.
 * FileMoveIntentLog appends each change as a JSON line before applying it to memory, replays the
 * file on construction and rewrites it in compact form. moveAndLog begins an intent and asks the
 * provider to move; EntryLogger writes a log entry for each message the server reports moved, and
 * then the intent is completed. reconcileMoves later settles an account's open intents by asking
 * the server what it moved, and finishRestores ends restores whose messages came back.
 */
#include "Features/Local/MoveIntents.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "Core/DurableFile.h"
#include "Core/Json.h"

namespace qh {

// Stores the intent under its id; beginning one with an id already present replaces the earlier
// one, entries included.
void MoveIntentLog::begin(const MoveIntent& intent) {
    std::lock_guard lock(mutex_);
    intents_[intent.id] = intent;
}

// Drops the named entries from an open intent, leaving only those still to be logged; ids it does
// not hold and an intent already completed are ignored. Example: an intent holding e1, e2, e3,
// logged with {e2, e9}, keeps e1 and e3.
void MoveIntentLog::logged(const UUID& intentID, const std::vector<UUID>& entryIDs) {
    std::lock_guard lock(mutex_);
    auto it = intents_.find(intentID);
    if (it == intents_.end()) return;
    const std::set<UUID> done(entryIDs.begin(), entryIDs.end());
    std::erase_if(it->second.entries, [&](const AutoMoveLogEntry& e) { return done.contains(e.id); });
}

// Forgets the intent along with any entries it still holds; an unknown id does nothing.
void MoveIntentLog::complete(const UUID& intentID) {
    std::lock_guard lock(mutex_);
    intents_.erase(intentID);
}

// Copies of the account's open intents, each with only its unlogged entries, in the map's
// unspecified order.
std::vector<MoveIntent> MoveIntentLog::pending(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<MoveIntent> out;
    for (const auto& [id, intent] : intents_)
        if (intent.accountID == accountID) out.push_back(intent);
    return out;
}

// Ids of the intent's entries not logged yet; a completed or unknown intent gives an empty set, so
// callers read every entry as already done.
std::unordered_set<UUID> MoveIntentLog::stillOpen(const UUID& intentID) {
    std::lock_guard lock(mutex_);
    std::unordered_set<UUID> open;
    if (const auto it = intents_.find(intentID); it != intents_.end())
        for (const auto& entry : it->second.entries) open.insert(entry.id);
    return open;
}

// Every message an open intent of the account still has to log, across all its intents.
std::unordered_set<MessageID> MoveIntentLog::heldMessages(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::unordered_set<MessageID> held;
    for (const auto& [id, intent] : intents_)
        if (intent.accountID == accountID)
            for (const auto& entry : intent.entries) held.insert(entry.messageID);
    return held;
}

// Keyed by the log entry it restores: holding a second restore for one entry replaces the first.
void MoveIntentLog::holdRestore(const HeldRestore& restore) {
    std::lock_guard lock(mutex_);
    heldRestores_[restore.entryID] = restore;
}

// Marks as back every held restore of the account for each given message, and returns in input
// order the messages no held restore names. A message named by two held restores marks both.
std::vector<MessageID> MoveIntentLog::restoresBack(const UUID& accountID, const std::vector<MessageID>& messageIDs) {
    std::lock_guard lock(mutex_);
    std::vector<MessageID> unnamed;
    for (const auto& messageID : messageIDs) {
        bool named = false;
        for (auto& [entry, restore] : heldRestores_)
            if (restore.accountID == accountID && restore.messageID == messageID) named = restore.back = true;
        if (!named) unnamed.push_back(messageID);
    }
    return unnamed;
}

void MoveIntentLog::endRestore(const UUID& entryID) {
    std::lock_guard lock(mutex_);
    heldRestores_.erase(entryID);
}

std::vector<HeldRestore> MoveIntentLog::heldRestores(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<HeldRestore> out;
    for (const auto& [entry, restore] : heldRestores_)
        if (restore.accountID == accountID) out.push_back(restore);
    return out;
}

// Keyed by rule: a second apply of one rule replaces the account recorded for it.
void MoveIntentLog::beginApply(const UUID& ruleID, const UUID& accountID) {
    std::lock_guard lock(mutex_);
    runningApplies_[ruleID] = accountID;
}

// Ends the rule's apply in every form it may take: running, inherited from an earlier run, or
// given up.
void MoveIntentLog::endApply(const UUID& ruleID) {
    std::lock_guard lock(mutex_);
    inheritedApplies_.erase(ruleID);
    runningApplies_.erase(ruleID);
    givenUp_.erase(ruleID);
}

// Leaves runningApplies_ as it is; only endApply, directly or through dismissGivenUp, clears it.
void MoveIntentLog::giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message) {
    std::lock_guard lock(mutex_);
    inheritedApplies_.erase(ruleID);
    givenUp_[ruleID] = GivenUpApply{ruleID, accountID, message};
}

std::vector<GivenUpApply> MoveIntentLog::givenUpApplies(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<GivenUpApply> out;
    for (const auto& [rule, apply] : givenUp_)
        if (apply.accountID == accountID) out.push_back(apply);
    return out;
}

// The lock is released before endApply, which takes the same mutex again; a std::mutex locked
// twice by one thread deadlocks.
void MoveIntentLog::dismissGivenUp(const UUID& ruleID) {
    {
        std::lock_guard lock(mutex_);
        if (!givenUp_.contains(ruleID)) return;
    }
    endApply(ruleID);
}

// Removes every intent, apply and held restore of the account in one locked pass and returns their
// ids, so no other thread can add one in between.
MoveIntentLog::AccountRecords MoveIntentLog::takeAccountRecords(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    AccountRecords records;
    std::erase_if(intents_, [&](const auto& entry) {
        if (entry.second.accountID != accountID) return false;
        records.intents.push_back(entry.first);
        return true;
    });
    // Applies sit in three maps whose values differ: accountOf reads the account from each value,
    // either the UUID itself or a GivenUpApply's field.
    const auto take = [&](auto& applies, auto accountOf) {
        std::erase_if(applies, [&](const auto& entry) {
            if (accountOf(entry.second) != accountID) return false;
            records.applies.push_back(entry.first);
            return true;
        });
    };
    take(inheritedApplies_, [](const UUID& account) { return account; });
    take(runningApplies_, [](const UUID& account) { return account; });
    take(givenUp_, [](const GivenUpApply& apply) { return apply.accountID; });
    std::erase_if(heldRestores_, [&](const auto& entry) {
        if (entry.second.accountID != accountID) return false;
        records.restores.push_back(entry.first);
        return true;
    });
    return records;
}

// In memory, forgetting is only taking the records and discarding them.
void MoveIntentLog::forgetAccount(const UUID& accountID) { takeAccountRecords(accountID); }

std::vector<UUID> MoveIntentLog::inheritedApplies(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<UUID> out;
    for (const auto& [rule, account] : inheritedApplies_)
        if (account == accountID) out.push_back(rule);
    return out;
}

namespace {

// Running and inherited applies share this line form, and replay reads both back as inherited.
Json applyJson(const UUID& ruleID, const UUID& accountID) {
    return Json{{"apply", ruleID.uuidString()}, {"account", accountID.uuidString()}};
}

Json givenUpJson(const GivenUpApply& apply) {
    return Json{{"gaveUp", apply.ruleID.uuidString()},
                {"account", apply.accountID.uuidString()},
                {"message", apply.message}};
}

// The rule key is written only when the restore names a rule, and replay sets ruleID only when
// that key is present.
Json heldRestoreJson(const HeldRestore& restore) {
    Json j{{"heldRestore", restore.entryID.uuidString()},
           {"account", restore.accountID.uuidString()},
           {"message", toJson(restore.messageID)},
           {"deleteRule", restore.deleteRule},
           {"back", restore.back}};
    if (restore.ruleID) j["rule"] = restore.ruleID->uuidString();
    return j;
}

Json restoresBackJson(const UUID& accountID, const std::vector<MessageID>& messageIDs) {
    Json ids = Json::array();
    for (const auto& id : messageIDs) ids.push_back(toJson(id));
    return Json{{"restoresBack", accountID.uuidString()}, {"messages", std::move(ids)}};
}

Json intentJson(const MoveIntent& intent) {
    Json entries = Json::array();
    for (const auto& e : intent.entries) entries.push_back(toJson(e));
    return Json{{"begin", intent.id.uuidString()},
                {"account", intent.accountID.uuidString()},
                {"destination", toJson(intent.destination)},
                {"entries", std::move(entries)}};
}

}  // namespace

// Replays the file line by line through the base class's methods, which change memory only, so
// reading writes nothing back. Later lines override earlier ones: a begin followed by a complete
// of the same id leaves no intent. A file that cannot be opened reads as empty.
FileMoveIntentLog::FileMoveIntentLog(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
        try {
            const auto j = parseJson(line);
            if (j.contains("begin")) {
                MoveIntent intent{fromJson<UUID>(j.at("begin")), fromJson<UUID>(j.at("account")),
                                  fromJson<RuleDestination>(j.at("destination")), {}};
                for (const auto& e : j.at("entries")) intent.entries.push_back(fromJson<AutoMoveLogEntry>(e));
                MoveIntentLog::begin(intent);
            } else if (j.contains("logged")) {
                std::vector<UUID> ids;
                for (const auto& e : j.at("entries")) ids.push_back(fromJson<UUID>(e));
                MoveIntentLog::logged(fromJson<UUID>(j.at("logged")), ids);
            } else if (j.contains("complete")) {
                MoveIntentLog::complete(fromJson<UUID>(j.at("complete")));
            } else if (j.contains("apply")) {
                // Set straight into inheritedApplies_, not runningApplies_: an apply begun in an
                // earlier run is one this run inherits.
                inheritedApplies_[fromJson<UUID>(j.at("apply"))] = fromJson<UUID>(j.at("account"));
            } else if (j.contains("gaveUp")) {
                MoveIntentLog::giveUpApply(fromJson<UUID>(j.at("gaveUp")), fromJson<UUID>(j.at("account")),
                                           j.at("message").get<std::string>());
            } else if (j.contains("applied")) {
                MoveIntentLog::endApply(fromJson<UUID>(j.at("applied")));
            } else if (j.contains("heldRestore")) {
                HeldRestore restore{fromJson<UUID>(j.at("heldRestore")), fromJson<UUID>(j.at("account")),
                                    fromJson<MessageID>(j.at("message")), std::nullopt,
                                    j.at("deleteRule").get<bool>(), j.value("back", false)};
                if (j.contains("rule")) restore.ruleID = fromJson<UUID>(j.at("rule"));
                MoveIntentLog::holdRestore(restore);
            } else if (j.contains("restoresBack")) {
                std::vector<MessageID> ids;
                for (const auto& e : j.at("messages")) ids.push_back(fromJson<MessageID>(e));
                MoveIntentLog::restoresBack(fromJson<UUID>(j.at("restoresBack")), ids);
            } else if (j.contains("restored")) {
                MoveIntentLog::endRestore(fromJson<UUID>(j.at("restored")));
            }
        } catch (const std::exception&) {
            // A line cut short by a crash was never acted on: its write had not returned.
        }
    }
    // Rewrites the file as the state just replayed, dropping cut-short lines and records already
    // ended.
    compact();
}

// Takes the file lock before the memory lock, the same order record() uses, and holds it over the
// whole rewrite so no line appended meanwhile is lost between the snapshot and the replace.
void FileMoveIntentLog::compact() {
    std::lock_guard file(fileMutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, intent] : intents_) text += intentJson(intent).dump() + "\n";
        // Applies this run began are read as inherited by the next one, should it begin there.
        for (const auto& [rule, account] : inheritedApplies_) text += applyJson(rule, account).dump() + "\n";
        for (const auto& [rule, account] : runningApplies_) text += applyJson(rule, account).dump() + "\n";
        for (const auto& [rule, apply] : givenUp_) text += givenUpJson(apply).dump() + "\n";
        for (const auto& [entry, restore] : heldRestores_) text += heldRestoreJson(restore).dump() + "\n";
    }
    // The new file holds only current state, so the count of appended bytes starts again from
    // zero.
    replaceDurably(path_, text);
    appendedBytes_ = 0;
}

// Appends one line, durably or lazily, then runs update with the file lock still held and returns
// what update returns. appendedBytes_ grows by the line plus its newline: 40 bytes of JSON count
// as 41.
template <class Update>
auto FileMoveIntentLog::record(const std::string& line, bool durably, Update update) {
    // An intent must be on disk before the server is asked to move; a completion may wait for the
    // next synced write, as losing it only settles that move once more. The file and the memory
    // change together, so that a compaction never writes one without the other.
    std::lock_guard file(fileMutex_);
    if (durably)
        appendDurably(path_, line + "\n");
    else
        appendLazily(path_, line + "\n");
    appendedBytes_ += line.size() + 1;
    return update();
}

void FileMoveIntentLog::begin(const MoveIntent& intent) {
    record(intentJson(intent).dump(), true, [&] { MoveIntentLog::begin(intent); });
}

void FileMoveIntentLog::logged(const UUID& intentID, const std::vector<UUID>& entryIDs) {
    Json ids = Json::array();
    for (const auto& id : entryIDs) ids.push_back(id.uuidString());
    record(Json{{"logged", intentID.uuidString()}, {"entries", std::move(ids)}}.dump(), true,
           [&] { MoveIntentLog::logged(intentID, entryIDs); });
}

// The only record written lazily. The compaction check runs inside the update, under both locks,
// and is true only when no intent is open and more than compactAfterBytes were appended since the
// last rewrite. compact() then runs after record has released the file lock, which compact takes
// itself.
void FileMoveIntentLog::complete(const UUID& intentID) {
    // Everything it logged is on disk already: lost in a system crash, the intent is only
    // finished once more, with nothing left to log.
    const bool compacting = record(Json{{"complete", intentID.uuidString()}}.dump(), false, [&] {
        MoveIntentLog::complete(intentID);
        std::lock_guard lock(mutex_);
        return intents_.empty() && appendedBytes_ > compactAfterBytes;
    });
    // Large moves' lines go once they are done, not at the next start; small ones cost no write.
    if (compacting) compact();
}

void FileMoveIntentLog::beginApply(const UUID& ruleID, const UUID& accountID) {
    record(applyJson(ruleID, accountID).dump(), true, [&] { MoveIntentLog::beginApply(ruleID, accountID); });
}

void FileMoveIntentLog::endApply(const UUID& ruleID) {
    record(Json{{"applied", ruleID.uuidString()}}.dump(), true, [&] { MoveIntentLog::endApply(ruleID); });
}

void FileMoveIntentLog::giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message) {
    record(givenUpJson(GivenUpApply{ruleID, accountID, message}).dump(), true,
           [&] { MoveIntentLog::giveUpApply(ruleID, accountID, message); });
}

void FileMoveIntentLog::holdRestore(const HeldRestore& restore) {
    record(heldRestoreJson(restore).dump(), true, [&] { MoveIntentLog::holdRestore(restore); });
}

// An empty list writes no line and marks nothing.
std::vector<MessageID> FileMoveIntentLog::restoresBack(const UUID& accountID, const std::vector<MessageID>& messageIDs) {
    if (messageIDs.empty()) return {};
    return record(restoresBackJson(accountID, messageIDs).dump(), true,
                  [&] { return MoveIntentLog::restoresBack(accountID, messageIDs); });
}

void FileMoveIntentLog::endRestore(const UUID& entryID) {
    record(Json{{"restored", entryID.uuidString()}}.dump(), true, [&] { MoveIntentLog::endRestore(entryID); });
}

void FileMoveIntentLog::forgetAccount(const UUID& accountID) {
    // Taken from memory first, so that this run never acts on them, whether or not the write goes
    // through.
    std::lock_guard file(fileMutex_);
    const auto records = takeAccountRecords(accountID);
    std::string lines;
    for (const auto& id : records.intents) lines += Json{{"complete", id.uuidString()}}.dump() + "\n";
    for (const auto& rule : records.applies) lines += Json{{"applied", rule.uuidString()}}.dump() + "\n";
    for (const auto& entry : records.restores) lines += Json{{"restored", entry.uuidString()}}.dump() + "\n";
    // Each complete, applied and restored line erases its record on replay; an applied line clears
    // an inherited, running or given-up apply alike. Nothing is appended when the account held no
    // records.
    if (!lines.empty()) appendDurably(path_, lines);
}

namespace {

// Only a folder destination names a folder; any other kind moves with no folder name.
std::optional<std::string> folderOf(const RuleDestination& destination) {
    if (destination.kind == RuleDestination::Kind::folder) return destination.name;
    return std::nullopt;
}

// Logs the entries of the ids a move command reported, in the order of the intent.
class EntryLogger {
public:
    // Holds references to the storage, the intent log, the intent and the clock, so all of them
    // must outlive the logger. logged, when given, is a counter that grows by each batch written.
    EntryLogger(StorageClient& storage, MoveIntentLog& intents, const MoveIntent& intent, const NowFunction& now,
                int64_t* logged = nullptr)
        : storage_(storage), intents_(intents), intent_(intent), now_(now), logged_(logged) {}

    // Picks the intent's entries whose messages the server reported and that this logger has not
    // finished, and drops those the intent no longer holds open. The rest are stamped, written in
    // one transaction, counted, and then reported as logged. Example: for intent A, B, C, the
    // server reports B and C, but another caller logged C meanwhile, so only B is written.
    void operator()(const std::vector<MessageID>& moved) {
        const std::unordered_set<MessageID> reported(moved.begin(), moved.end());
        std::vector<AutoMoveLogEntry> batch;
        for (const auto& entry : intent_.entries) {
            if (!reported.contains(entry.messageID) || done_.contains(entry.messageID)) continue;
            batch.push_back(entry);
        }
        // Another caller settling the same intent may have logged some meanwhile.
        const auto open = intents_.stillOpen(intent_.id);
        std::erase_if(batch, [&](const AutoMoveLogEntry& entry) {
            if (open.contains(entry.id)) return false;
            done_.insert(entry.messageID);
            return true;
        });
        if (batch.empty()) return;
        // Each entry is stamped with the time it is logged, not the time the intent began.
        for (auto& entry : batch) entry.movedAt = now_();
        // One store transaction for what one command moved, not one per message; should it fail,
        // the open intent still has every one of them.
        storage_.atomically([&] {
            for (const auto& entry : batch) storage_.insertLogEntry(entry);
        });
        if (logged_) *logged_ += static_cast<int64_t>(batch.size());
        std::vector<UUID> ids;
        for (auto& entry : batch) {
            done_.insert(entry.messageID);
            ids.push_back(entry.id);
            written_.push_back(std::move(entry));
        }
        // Reported only after the transaction returned. If it threw, done_, the counter and the
        // intent are untouched, and the same messages are written on a later report or
        // reconciliation.
        intents_.logged(intent_.id, ids);
    }

    // Messages an earlier intent names: that one logs them, this one is done with them.
    void dropNamed(const std::unordered_set<MessageID>& named) {
        // The insert's result skips entries already done, so each is reported to the intent once,
        // and no log entry is written for any of them.
        std::vector<UUID> ids;
        for (const auto& entry : intent_.entries)
            if (named.contains(entry.messageID) && done_.insert(entry.messageID).second) ids.push_back(entry.id);
        if (!ids.empty()) intents_.logged(intent_.id, ids);
    }

    // In the intent's order, the messages neither logged nor dropped; a retry or a server query
    // asks about only these.
    std::vector<MessageID> remaining() const {
        std::vector<MessageID> out;
        for (const auto& entry : intent_.entries)
            if (!done_.contains(entry.messageID)) out.push_back(entry.messageID);
        return out;
    }
    std::vector<AutoMoveLogEntry> take() { return std::move(written_); }

private:
    StorageClient& storage_;
    MoveIntentLog& intents_;
    const MoveIntent& intent_;
    const NowFunction& now_;
    int64_t* logged_;
    std::unordered_set<MessageID> done_;
    std::vector<AutoMoveLogEntry> written_;
};

}  // namespace

namespace {

// The intent is recorded before the first move request and completed only after the move returns.
// Any throw other than the retried one leaves the intent open for reconcileMoves.
std::vector<AutoMoveLogEntry> moveAndLogFresh(MailProvider& provider, StorageClient& storage, MoveIntentLog& intents,
                                              const UUID& accountID, const RuleDestination& destination,
                                              std::vector<AutoMoveLogEntry> entries, const NowFunction& now,
                                              bool createMissingFolder, int64_t* logged) {
    const MoveIntent intent{UUID::random(), accountID, destination, std::move(entries)};
    intents.begin(intent);
    EntryLogger logger(storage, intents, intent, now, logged);
    const auto folder = folderOf(destination);
    const MoveProgress progress = [&](const std::vector<MessageID>& moved) { logger(moved); };
    try {
        provider.moveReporting(logger.remaining(), folder, progress);
    } catch (const UnsettledMovesError&) {
        throw;  // the intent stays open for what the server has not let finish
    } catch (const std::exception& error) {
        // Only a missing folder of a folder destination, with creation allowed, gets one retry:
        // the folder is created and only what is still unlogged is moved again. A second failure
        // propagates with the intent open.
        if (!createMissingFolder || !folder || !isMissingFolderError(error)) throw;
        provider.createFolder(*folder);
        provider.moveReporting(logger.remaining(), folder, progress);
    }
    // Completing drops any entry the server never reported moved, without a log entry for it.
    intents.complete(intent.id);
    return logger.take();
}

// How many of an account's newest log entries are looked through for a restored message whose
// restore was not written down.
constexpr int64_t entriesSearchedForUnnamedRestores = 1000;

}  // namespace

// Messages already held by an open intent go into no new intent; the rest move under a fresh one.
// Returns only the fresh intent's written entries; held messages that settle add to logged alone.
// Example: for entries A, B, C with B held, A and C move under a new intent, and B is asked again
// and logged by reconcileMoves.
std::vector<AutoMoveLogEntry> moveAndLog(MailProvider& provider, StorageClient& storage, MoveIntentLog& intents,
                                         const UUID& accountID, const RuleDestination& destination,
                                         std::vector<AutoMoveLogEntry> entries, const NowFunction& now,
                                         bool createMissingFolder, int64_t* logged) {
    if (entries.empty()) return {};
    // A message an open intent holds is in the middle of its move: that intent logs it once.
    const auto held = intents.heldMessages(accountID);
    // stable_partition keeps the fresh entries at the front in their order, with the held ones
    // from firstHeld on.
    const auto firstHeld = std::stable_partition(
        entries.begin(), entries.end(), [&](const AutoMoveLogEntry& entry) { return !held.contains(entry.messageID); });
    std::vector<MessageID> heldIDs;
    for (auto entry = firstHeld; entry != entries.end(); ++entry) heldIDs.push_back(entry->messageID);
    entries.erase(firstHeld, entries.end());
    std::vector<AutoMoveLogEntry> written;
    if (!entries.empty())
        written = moveAndLogFresh(provider, storage, intents, accountID, destination, std::move(entries), now,
                                  createMissingFolder, logged);
    if (!heldIDs.empty()) {
        // Asked to move them again, the server gets its next chance at what it refused: the
        // provider settles the open moves first and copies nothing twice.
        try {
            // The progress callback does nothing: these messages are logged by their own open
            // intents in reconcileMoves.
            provider.moveReporting(heldIDs, folderOf(destination), [](const std::vector<MessageID>&) {});
        } catch (const UnsettledMovesError&) {
            // Still held: said below, once what did finish is logged.
        }
        // Finished meanwhile, they are logged now; still held, the move is not done.
        std::optional<std::string> refusal;
        // Reconciles every open intent of the account, not only those holding heldIDs; the fresh
        // intent above is already completed.
        const size_t settled = reconcileMoves(accountID, storage, provider, intents, now, &refusal);
        if (logged) *logged += static_cast<int64_t>(settled);
        // Thrown only after the logging, carrying the first refusal message that reconcileMoves
        // met.
        if (refusal) throw UnsettledMovesError(*refusal);
    }
    return written;
}

// Asks the server which of each open intent's unlogged messages it moved, logs those, and
// completes the intent; an intent the server still refuses stays open. Returns the number of
// entries written. When held is given and empty, it receives the first refusal's text.
size_t reconcileMoves(const UUID& accountID, StorageClient& storage, MailProvider& provider, MoveIntentLog& intents,
                      const NowFunction& now, std::optional<std::string>* held) {
    size_t written = 0;
    // One entry per message, however many intents name it (earlier versions wrote one per retry).
    std::unordered_set<MessageID> named;
    for (const auto& intent : intents.pending(accountID)) {
        EntryLogger logger(storage, intents, intent, now);
        // A message handled by an intent earlier in this loop is dropped here without a second
        // entry. Example: with intents I1 and I2 both naming M, I1 logs M and I2 only marks it
        // done.
        logger.dropNamed(named);
        // Every open entry of this intent is named, whether or not this intent ends up writing it.
        for (const auto& entry : intent.entries) named.insert(entry.messageID);
        if (const auto remaining = logger.remaining(); !remaining.empty()) {
            try {
                // A findMoved failure other than a refusal propagates, leaving this intent and the
                // ones after it open.
                logger(provider.findMoved(remaining, folderOf(intent.destination)));
            } catch (const UnsettledMovesError& error) {
                // Copied, the originals kept by the server: logged once the move is finished.
                if (held && !*held) *held = error.description();
                continue;
            }
            written += logger.take().size();
        }
        // Also reached when nothing remained, for example when every entry was dropped as named by
        // an earlier intent.
        intents.complete(intent.id);
    }
    return written;
}

// Marks matching held restores as back, then finishes every back restore of the account, including
// ones marked by an earlier call that did not finish. Returns the count of log entries updated.
size_t finishRestores(const UUID& accountID, StorageClient& storage, MoveIntentLog& intents,
                      const std::vector<MessageID>& back) {
    size_t marked = 0;
    if (const auto unnamed = intents.restoresBack(accountID, back); !unnamed.empty()) {
        const std::unordered_set<MessageID> ids(unnamed.begin(), unnamed.end());
        // Messages no held restore names are matched against the account's newest 1000 log
        // entries; an entry already restored, or one whose destination kind is hide, is left as it
        // is.
        for (const auto& entry : storage.listLogEntries(accountID, entriesSearchedForUnnamedRestores))
            if (!entry.restored && ids.contains(entry.messageID) &&
                entry.destination.kind != RuleDestination::Kind::hide) {
                storage.updateLogEntry(entry.id);
                ++marked;
            }
    }
    for (const auto& restore : intents.heldRestores(accountID)) {
        if (!restore.back) continue;
        // The rule is deleted first; if that throws, the restore stays held with back set and is
        // tried again on the next call.
        if (restore.deleteRule && restore.ruleID) {
            storage.deleteRule(*restore.ruleID);
            intents.dismissGivenUp(*restore.ruleID);
        }
        // The log entry is updated before the held restore ends, so a failure here leaves the
        // restore to be finished later.
        storage.updateLogEntry(restore.entryID);
        intents.endRestore(restore.entryID);
        ++marked;
    }
    return marked;
}

}  // namespace qh
