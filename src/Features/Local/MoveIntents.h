#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/Local/PollStep.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// A move about to be asked of the server, written down first, so that a crash or a lost
// connection between the server's move and the log write cannot leave a moved message without
// its log entry. The entries are built before the move; each gets its movedAt when logged.
struct MoveIntent {
    UUID id;
    UUID accountID;
    RuleDestination destination;  // spam or a folder
    std::vector<AutoMoveLogEntry> entries;

    bool operator==(const MoveIntent&) const = default;
};

// An earlier run's apply that the server refused: the rule stands, and what it caught stays in the
// inbox. `message` says so, naming the rule and how many messages stay.
struct GivenUpApply {
    UUID ruleID;
    UUID accountID;
    std::string message;

    bool operator==(const GivenUpApply&) const = default;
};

// The unfinished moves. Thread-safe.
class MoveIntentLog {
public:
    virtual ~MoveIntentLog() = default;
    virtual void begin(const MoveIntent& intent);
    // These entries of the intent are in the log now.
    virtual void logged(const UUID& intentID, const std::vector<UUID>& entryIDs);
    virtual void complete(const UUID& intentID);
    // The account's unfinished intents, without the entries already logged.
    std::vector<MoveIntent> pending(const UUID& accountID);

    // A rule about to be stored and then applied to the inbox at once: written down first, so
    // that a quit or a crash between the two leaves the apply to be carried out later.
    virtual void beginApply(const UUID& ruleID, const UUID& accountID);
    // Ends the rule's apply, given up or not.
    virtual void endApply(const UUID& ruleID);
    // The account's applies that an earlier run began and never ended. Those begun by this run
    // are not among them: their own call is still under way.
    std::vector<UUID> inheritedApplies(const UUID& accountID);

    // An inherited apply the server refused: kept, no longer tried, until `endApply`.
    virtual void giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message);
    std::vector<GivenUpApply> givenUpApplies(const UUID& accountID);
    // The rule changed or went: its given-up apply, when it has one, ends. Writes nothing else.
    void dismissGivenUp(const UUID& ruleID);

    // The account was removed: its open moves and its applies, whichever run began them, end
    // with it, so that no later start reads them again.
    virtual void forgetAccount(const UUID& accountID);

protected:
    // What `forgetAccount` ends, read and dropped from memory at once.
    struct AccountRecords {
        std::vector<UUID> intents;
        std::vector<UUID> applies;
    };
    AccountRecords takeAccountRecords(const UUID& accountID);

    std::mutex mutex_;
    std::map<UUID, MoveIntent> intents_;
    std::map<UUID, UUID> inheritedApplies_;  // rule -> account
    std::map<UUID, UUID> runningApplies_;    // rule -> account, begun by this run
    std::map<UUID, GivenUpApply> givenUp_;   // by rule
};

// Survives a crash: one JSON line per change, each on disk before the call returns.
class FileMoveIntentLog final : public MoveIntentLog {
public:
    explicit FileMoveIntentLog(std::string path);
    void begin(const MoveIntent& intent) override;
    void logged(const UUID& intentID, const std::vector<UUID>& entryIDs) override;
    void complete(const UUID& intentID) override;
    void beginApply(const UUID& ruleID, const UUID& accountID) override;
    void endApply(const UUID& ruleID) override;
    void giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message) override;
    void forgetAccount(const UUID& accountID) override;

private:
    void append(const std::string& line, bool durably = true);
    // Writes the open intents alone, so the file does not grow for ever.
    void compact();
    std::string path_;
    std::mutex fileMutex_;
};

// Moves the entries' messages to `destination` (spam or a folder) and logs each entry as the
// command that moved its message completes. A missing folder is created and the move made again
// when `createMissingFolder` is set. Returns the entries logged; a failure is passed on, and the
// intent stays open for `reconcileMoves`. `logged`, when given, counts the entries as they are
// written, those before a failure included.
std::vector<AutoMoveLogEntry> moveAndLog(MailProvider& provider, StorageClient& storage, MoveIntentLog& intents,
                                         const UUID& accountID, const RuleDestination& destination,
                                         std::vector<AutoMoveLogEntry> entries, const NowFunction& now,
                                         bool createMissingFolder, int64_t* logged = nullptr);

// Finishes the account's unfinished intents: every message the server did move gets its log
// entry (once: an entry already written keeps its id), the rest are dropped. An intent whose
// moves the server has not let finish stays open, and sets `held`. Returns how many entries it
// wrote.
size_t reconcileMoves(const UUID& accountID, StorageClient& storage, MailProvider& provider, MoveIntentLog& intents,
                      const NowFunction& now, bool* held = nullptr);

}  // namespace qh
