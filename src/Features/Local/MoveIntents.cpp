#include "Features/Local/MoveIntents.h"

#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "Core/DurableFile.h"
#include "Core/Json.h"

namespace qh {

void MoveIntentLog::begin(const MoveIntent& intent) {
    std::lock_guard lock(mutex_);
    intents_[intent.id] = intent;
}

void MoveIntentLog::logged(const UUID& intentID, const std::vector<UUID>& entryIDs) {
    std::lock_guard lock(mutex_);
    auto it = intents_.find(intentID);
    if (it == intents_.end()) return;
    const std::set<UUID> done(entryIDs.begin(), entryIDs.end());
    std::erase_if(it->second.entries, [&](const AutoMoveLogEntry& e) { return done.contains(e.id); });
}

void MoveIntentLog::complete(const UUID& intentID) {
    std::lock_guard lock(mutex_);
    intents_.erase(intentID);
}

std::vector<MoveIntent> MoveIntentLog::pending(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<MoveIntent> out;
    for (const auto& [id, intent] : intents_)
        if (intent.accountID == accountID) out.push_back(intent);
    return out;
}

void MoveIntentLog::beginApply(const UUID& ruleID, const UUID& accountID) {
    std::lock_guard lock(mutex_);
    runningApplies_[ruleID] = accountID;
}

void MoveIntentLog::endApply(const UUID& ruleID) {
    std::lock_guard lock(mutex_);
    inheritedApplies_.erase(ruleID);
    runningApplies_.erase(ruleID);
    givenUp_.erase(ruleID);
}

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

void MoveIntentLog::dismissGivenUp(const UUID& ruleID) {
    {
        std::lock_guard lock(mutex_);
        if (!givenUp_.contains(ruleID)) return;
    }
    endApply(ruleID);
}

MoveIntentLog::AccountRecords MoveIntentLog::takeAccountRecords(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    AccountRecords records;
    std::erase_if(intents_, [&](const auto& entry) {
        if (entry.second.accountID != accountID) return false;
        records.intents.push_back(entry.first);
        return true;
    });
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
    return records;
}

void MoveIntentLog::forgetAccount(const UUID& accountID) { takeAccountRecords(accountID); }

std::vector<UUID> MoveIntentLog::inheritedApplies(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<UUID> out;
    for (const auto& [rule, account] : inheritedApplies_)
        if (account == accountID) out.push_back(rule);
    return out;
}

namespace {

Json applyJson(const UUID& ruleID, const UUID& accountID) {
    return Json{{"apply", ruleID.uuidString()}, {"account", accountID.uuidString()}};
}

Json givenUpJson(const GivenUpApply& apply) {
    return Json{{"gaveUp", apply.ruleID.uuidString()},
                {"account", apply.accountID.uuidString()},
                {"message", apply.message}};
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
                inheritedApplies_[fromJson<UUID>(j.at("apply"))] = fromJson<UUID>(j.at("account"));
            } else if (j.contains("gaveUp")) {
                MoveIntentLog::giveUpApply(fromJson<UUID>(j.at("gaveUp")), fromJson<UUID>(j.at("account")),
                                           j.at("message").get<std::string>());
            } else if (j.contains("applied")) {
                MoveIntentLog::endApply(fromJson<UUID>(j.at("applied")));
            }
        } catch (const std::exception&) {
            // A line cut short by a crash was never acted on: its write had not returned.
        }
    }
    compact();
}

void FileMoveIntentLog::compact() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, intent] : intents_) text += intentJson(intent).dump() + "\n";
        for (const auto& [rule, account] : inheritedApplies_) text += applyJson(rule, account).dump() + "\n";
        for (const auto& [rule, apply] : givenUp_) text += givenUpJson(apply).dump() + "\n";
    }
    std::lock_guard lock(fileMutex_);
    replaceDurably(path_, text);
}

void FileMoveIntentLog::append(const std::string& line, bool durably) {
    // An intent must be on disk before the server is asked to move; a completion may wait for the
    // next synced write, as losing it only settles that move once more.
    std::lock_guard lock(fileMutex_);
    if (durably)
        appendDurably(path_, line + "\n");
    else
        appendLazily(path_, line + "\n");
}

void FileMoveIntentLog::begin(const MoveIntent& intent) {
    append(intentJson(intent).dump());
    MoveIntentLog::begin(intent);
}

void FileMoveIntentLog::logged(const UUID& intentID, const std::vector<UUID>& entryIDs) {
    Json ids = Json::array();
    for (const auto& id : entryIDs) ids.push_back(id.uuidString());
    append(Json{{"logged", intentID.uuidString()}, {"entries", std::move(ids)}}.dump());
    MoveIntentLog::logged(intentID, entryIDs);
}

void FileMoveIntentLog::complete(const UUID& intentID) {
    // Everything it logged is on disk already: lost in a system crash, the intent is only
    // finished once more, with nothing left to log.
    append(Json{{"complete", intentID.uuidString()}}.dump(), false);
    MoveIntentLog::complete(intentID);
}

void FileMoveIntentLog::beginApply(const UUID& ruleID, const UUID& accountID) {
    append(applyJson(ruleID, accountID).dump());
    MoveIntentLog::beginApply(ruleID, accountID);
}

void FileMoveIntentLog::endApply(const UUID& ruleID) {
    append(Json{{"applied", ruleID.uuidString()}}.dump());
    MoveIntentLog::endApply(ruleID);
}

void FileMoveIntentLog::giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message) {
    const GivenUpApply apply{ruleID, accountID, message};
    append(givenUpJson(apply).dump());
    MoveIntentLog::giveUpApply(ruleID, accountID, message);
}

void FileMoveIntentLog::forgetAccount(const UUID& accountID) {
    // Taken from memory first, so that this run never acts on them, whether or not the write goes
    // through.
    const auto records = takeAccountRecords(accountID);
    std::string lines;
    for (const auto& id : records.intents) lines += Json{{"complete", id.uuidString()}}.dump() + "\n";
    for (const auto& rule : records.applies) lines += Json{{"applied", rule.uuidString()}}.dump() + "\n";
    if (lines.empty()) return;
    lines.pop_back();  // append ends the last line
    append(lines);
}

namespace {

std::optional<std::string> folderOf(const RuleDestination& destination) {
    if (destination.kind == RuleDestination::Kind::folder) return destination.name;
    return std::nullopt;
}

// Logs the entries of the ids a move command reported, in the order of the intent.
class EntryLogger {
public:
    EntryLogger(StorageClient& storage, MoveIntentLog& intents, const MoveIntent& intent, const NowFunction& now,
                int64_t* logged = nullptr)
        : storage_(storage), intents_(intents), intent_(intent), now_(now), logged_(logged) {}

    void operator()(const std::vector<MessageID>& moved) {
        const std::unordered_set<MessageID> reported(moved.begin(), moved.end());
        std::vector<AutoMoveLogEntry> batch;
        for (const auto& entry : intent_.entries) {
            if (!reported.contains(entry.messageID) || done_.contains(entry.messageID)) continue;
            batch.push_back(entry);
            batch.back().movedAt = now_();
        }
        if (batch.empty()) return;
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
        intents_.logged(intent_.id, ids);
    }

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

std::vector<AutoMoveLogEntry> moveAndLog(MailProvider& provider, StorageClient& storage, MoveIntentLog& intents,
                                         const UUID& accountID, const RuleDestination& destination,
                                         std::vector<AutoMoveLogEntry> entries, const NowFunction& now,
                                         bool createMissingFolder, int64_t* logged) {
    if (entries.empty()) return {};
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
        if (!createMissingFolder || !folder || !isMissingFolderError(error)) throw;
        provider.createFolder(*folder);
        provider.moveReporting(logger.remaining(), folder, progress);
    }
    intents.complete(intent.id);
    return logger.take();
}

size_t reconcileMoves(const UUID& accountID, StorageClient& storage, MailProvider& provider, MoveIntentLog& intents,
                      const NowFunction& now, bool* held) {
    size_t written = 0;
    for (const auto& intent : intents.pending(accountID)) {
        if (!intent.entries.empty()) {
            EntryLogger logger(storage, intents, intent, now);
            try {
                logger(provider.findMoved(logger.remaining(), folderOf(intent.destination)));
            } catch (const UnsettledMovesError&) {
                // Copied, the originals kept by the server: logged once the move is finished.
                if (held) *held = true;
                continue;
            }
            written += logger.take().size();
        }
        intents.complete(intent.id);
    }
    return written;
}

}  // namespace qh
