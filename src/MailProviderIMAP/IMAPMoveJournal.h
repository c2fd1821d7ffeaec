#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Core/UUID.h"
#include "MailProviderIMAP/IMAPClient.h"

namespace qh {

// Where a message moved out of INBOX went, from the server's COPYUID answer. Within one
// UIDVALIDITY a UID is never reused, so (mailbox, UIDVALIDITY, UID) names exactly that message.
struct MovedMessage {
    uint32_t inboxUIDValidity = 0;
    UID inboxUID = 0;
    std::string mailbox;
    uint32_t mailboxUIDValidity = 0;
    UID uid = 0;
    // The Message-ID header when it was known at move time (may be empty): finds the message
    // again after the mailbox got a new UIDVALIDITY.
    std::string messageID;

    bool operator==(const MovedMessage&) const = default;
};

// A move command about to be sent: which messages (with their Message-ID headers, to find
// them again) leave which mailbox for which. Written before the command goes out, so that a
// move the server carried out whose answer never arrived can still be recorded. `toInbox` marks
// a restore, whose messages come back to INBOX under new UIDs.
struct PendingMove {
    UUID id;
    uint32_t sourceUIDValidity = 0;
    std::string mailbox;  // destination
    bool toInbox = false;
    std::vector<std::pair<UID, std::string>> messages;  // source UID, Message-ID header (may be empty)
    // The destination before the command (0: not known): its copies of the messages get UIDs from
    // `destinationUIDNext` on while it keeps `destinationUIDValidity`, so they are found by
    // fetching what lies above it.
    uint32_t destinationUIDValidity = 0;
    UID destinationUIDNext = 0;
    // Of the messages without a Message-ID: what COPY keeps of them, internal date and size, and
    // the digest of their envelope's header fields (none in lines of earlier versions).
    std::map<UID, std::pair<int64_t, uint64_t>> arrivals = {};
    std::map<UID, std::string> envelopes = {};
    // A restore: the mailbox it takes the message from, and the INBOX UID (with its UIDVALIDITY)
    // the message was moved from, under which its move is recorded.
    std::string source = {};
    uint32_t originUIDValidity = 0;
    UID originUID = 0;
    // Other messages of the source marked \Deleted, whose marks an expunge took off for a moment.
    std::vector<UID> unmarked = {};
    // Copies made anew, after another client deleted the first ones: an original still in the
    // source whose copy is not found above the mark is copied once more.
    bool again = false;

    bool operator==(const PendingMove&) const = default;
};

// A message the application moved back into INBOX: the poll hands it out no more.
struct RestoredMessage {
    uint32_t inboxUIDValidity = 0;
    UID inboxUID = 0;
    std::string messageID;  // header, to know it again after INBOX is renumbered
    // The INBOX UID (with its UIDVALIDITY) it had when it was moved out, when known.
    uint32_t originUIDValidity = 0;
    UID originUID = 0;

    bool operator==(const RestoredMessage&) const = default;
};

// Remembers moves so that a restore finds the moved message again. Thread-safe.
class IMAPMoveJournal {
public:
    virtual ~IMAPMoveJournal() = default;
    virtual void record(const UUID& accountID, const std::vector<MovedMessage>& moves);
    // The record under this INBOX generation, else the latest under another one.
    virtual std::optional<MovedMessage> find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID);
    // The record under this INBOX generation only: one lookup, where `find` may read every record.
    std::optional<MovedMessage> findInGeneration(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID);
    virtual void forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID);
    virtual void beginMove(const UUID& accountID, const PendingMove& move);
    virtual void endMove(const UUID& accountID, const UUID& moveID);
    // Before an expunge takes their marks off: the messages to mark \Deleted again should it be cut.
    virtual void recordUnmarked(const UUID& accountID, const UUID& moveID, const std::vector<UID>& uids);
    std::vector<PendingMove> pendingMoves(const UUID& accountID);
    virtual void recordRestored(const UUID& accountID, const std::vector<RestoredMessage>& restored);
    bool wasRestored(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID);
    bool wasRestoredMessageID(const UUID& accountID, const std::string& messageID);
    // Whether the message moved out of INBOX under this UID was brought back; without a
    // UIDVALIDITY, under any.
    bool wasRestoredFrom(const UUID& accountID, std::optional<uint32_t> inboxUIDValidity, UID inboxUID);
    // The latest copy in this INBOX generation of the message moved out under `originUID`.
    std::optional<RestoredMessage> restoredCopyOf(const UUID& accountID, uint32_t inboxUIDValidity,
                                                  uint32_t originUIDValidity, UID originUID);
    // Restores the server let finish, by the INBOX UID the message was moved out under: kept until
    // their log entries read restored, so that a crash in between loses none.
    virtual void recordSettledRestore(const UUID& accountID, UID originUID);
    std::vector<UID> settledRestores(const UUID& accountID);
    virtual void forgetSettledRestores(const UUID& accountID, const std::vector<UID>& originUIDs);
    // The account was removed: its open moves end and its records of moves go.
    virtual void forgetAccount(const UUID& accountID);

protected:
    using Key = std::tuple<std::string, uint32_t, UID>;
    std::mutex mutex_;
    std::map<Key, MovedMessage> entries_;
    std::map<std::pair<std::string, UUID>, PendingMove> pending_;
    std::map<Key, RestoredMessage> restored_;
    // Records in the order written, so the latest of several generations wins.
    uint64_t sequence_ = 0;
    std::map<Key, uint64_t> written_;
    std::map<std::string, std::set<UID>> settledRestores_;
};

using InMemoryMoveJournal = IMAPMoveJournal;

// Survives a restart and a crash: one JSON line per change, on disk before the call returns.
// Opening it rewrites the file with what is still in force, so it does not grow for ever.
class FileMoveJournal final : public IMAPMoveJournal {
public:
    explicit FileMoveJournal(std::string path);
    // Lines of the file that could not be read when it was opened (cut short by a crash, or
    // damaged): they are gone from it now, and the caller says so.
    size_t droppedLines() const { return droppedLines_; }
    void record(const UUID& accountID, const std::vector<MovedMessage>& moves) override;
    void forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) override;
    void beginMove(const UUID& accountID, const PendingMove& move) override;
    void endMove(const UUID& accountID, const UUID& moveID) override;
    void recordUnmarked(const UUID& accountID, const UUID& moveID, const std::vector<UID>& uids) override;
    void recordRestored(const UUID& accountID, const std::vector<RestoredMessage>& restored) override;
    void recordSettledRestore(const UUID& accountID, UID originUID) override;
    void forgetSettledRestores(const UUID& accountID, const std::vector<UID>& originUIDs) override;
    void forgetAccount(const UUID& accountID) override;

private:
    void append(const std::string& lines, bool durably = true);
    void compact();
    std::string path_;
    size_t droppedLines_ = 0;
    std::mutex fileMutex_;  // several accounts' providers may share one journal
};

}  // namespace qh
