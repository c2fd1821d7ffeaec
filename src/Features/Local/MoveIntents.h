#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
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

// A restore the server has not let finish (the message back in the inbox, its original kept where
// it was), with what the user asked along with it: its entry is marked restored, and its rule
// deleted when asked, once the server lets it finish. `back` tells that it has finished and that
// only this is left to do.
struct HeldRestore {
    UUID entryID;
    UUID accountID;
    MessageID messageID;
    std::optional<UUID> ruleID;
    bool deleteRule = false;
    bool back = false;

    bool operator==(const HeldRestore&) const = default;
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
    // The intent's entries not logged yet; none when it is not open.
    std::unordered_set<UUID> stillOpen(const UUID& intentID);
    // The messages those intents still hold: each is in the middle of its move.
    std::unordered_set<MessageID> heldMessages(const UUID& accountID);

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

    // A restore the server holds; replaces what was held for the same entry.
    virtual void holdRestore(const HeldRestore& restore);
    // These messages of the account came back: their held restores are `back`. Returns those of
    // the ids that no held restore names.
    virtual std::vector<MessageID> restoresBack(const UUID& accountID, const std::vector<MessageID>& messageIDs);
    // The entry is marked restored, and its rule deleted where asked.
    virtual void endRestore(const UUID& entryID);
    std::vector<HeldRestore> heldRestores(const UUID& accountID);

    // The account was removed: its open moves, its applies (whichever run began them) and its
    // held restores end with it, so that no later start reads them again.
    virtual void forgetAccount(const UUID& accountID);

protected:
    // What `forgetAccount` ends, read and dropped from memory at once.
    struct AccountRecords {
        std::vector<UUID> intents;
        std::vector<UUID> applies;
        std::vector<UUID> restores;
    };
    AccountRecords takeAccountRecords(const UUID& accountID);

    std::mutex mutex_;
    std::map<UUID, MoveIntent> intents_;
    std::map<UUID, UUID> inheritedApplies_;  // rule -> account
    std::map<UUID, UUID> runningApplies_;    // rule -> account, begun by this run
    std::map<UUID, GivenUpApply> givenUp_;   // by rule
    std::map<UUID, HeldRestore> heldRestores_;  // by log entry
};

// Survives a crash: one JSON line per change, each on disk before the call returns.
class FileMoveIntentLog final : public MoveIntentLog {
public:
    // Once this much was appended, the file is written anew when no intent is left open.
    static constexpr size_t compactAfterBytes = 64 * 1024;

    explicit FileMoveIntentLog(std::string path);
    void begin(const MoveIntent& intent) override;
    void logged(const UUID& intentID, const std::vector<UUID>& entryIDs) override;
    void complete(const UUID& intentID) override;
    void beginApply(const UUID& ruleID, const UUID& accountID) override;
    void endApply(const UUID& ruleID) override;
    void giveUpApply(const UUID& ruleID, const UUID& accountID, const std::string& message) override;
    void holdRestore(const HeldRestore& restore) override;
    std::vector<MessageID> restoresBack(const UUID& accountID, const std::vector<MessageID>& messageIDs) override;
    void endRestore(const UUID& entryID) override;
    void forgetAccount(const UUID& accountID) override;

private:
    // Appends the line, then runs `update` on the memory, both under the file's lock.
    template <class Update>
    auto record(const std::string& line, bool durably, Update update);
    // Writes what is open alone, so the file does not grow for ever: at the start, and when the
    // last open intent ends after more than `compactAfterBytes` were appended.
    void compact();
    std::string path_;
    std::mutex fileMutex_;
    size_t appendedBytes_ = 0;  // since the last compaction
};

// Moves the entries' messages to `destination` (spam or a folder) and logs each entry as the
// command that moved its message completes. A missing folder is created and the move made again
// when `createMissingFolder` is set. Returns the entries logged; a failure is passed on, and the
// intent stays open for `reconcileMoves`. `logged`, when given, counts the entries as they are
// written, those before a failure included. A message an open intent holds already is neither
// written into a new one nor moved again: that intent logs it once its move finishes, and the call
// fails with an `UnsettledMovesError` while the server keeps it from finishing.
std::vector<AutoMoveLogEntry> moveAndLog(MailProvider& provider, StorageClient& storage, MoveIntentLog& intents,
                                         const UUID& accountID, const RuleDestination& destination,
                                         std::vector<AutoMoveLogEntry> entries, const NowFunction& now,
                                         bool createMissingFolder, int64_t* logged = nullptr);

// Finishes the account's unfinished intents: every message the server did move gets its log
// entry (once, however many intents name it: an entry already written keeps its id), the rest are
// dropped. An intent whose moves the server has not let finish stays open, and sets `held` to the
// server's words. Returns how many entries it wrote.
size_t reconcileMoves(const UUID& accountID, StorageClient& storage, MailProvider& provider, MoveIntentLog& intents,
                      const NowFunction& now, std::optional<std::string>* held = nullptr);

// Finishes the restores the server let finish (`back`, as the provider reports them) and those
// found back before: each entry is marked restored, and its rule deleted where the user asked. A
// message no held restore names (one whose restore began before they were written down) has its
// entries among the account's newest marked. A failure is passed on; what is left is done by the
// next call. Returns how many entries it marked.
size_t finishRestores(const UUID& accountID, StorageClient& storage, MoveIntentLog& intents,
                      const std::vector<MessageID>& back);

}  // namespace qh
