#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

#include "MailProvider/MailProvider.h"
#include "MailProviderIMAP/FolderDiscovery.h"
#include "MailProviderIMAP/IMAPClient.h"
#include "MailProviderIMAP/IMAPCredentials.h"
#include "MailProviderIMAP/IMAPMoveJournal.h"

namespace qh {

// One IMAP account's mailbox. Message ids carry the INBOX UID; the cursor is the highest INBOX
// UID already handed out. Operations run one after another (the selected mailbox is shared
// state of the connection), and a lost connection is reopened once per operation.
class IMAPMailProvider final : public MailProvider {
public:
    // Without a journal, moves are remembered for the life of the provider only.
    IMAPMailProvider(Account account, IMAPCredentials credentials, std::shared_ptr<IMAPClient> client,
                     int pageSize = 50, std::shared_ptr<IMAPMoveJournal> journal = nullptr);

    const Account& account() const override { return account_; }
    // New mail comes without body text; `addBodyTexts` fetches the text parts alone.
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) override;
    void addBodyTexts(std::vector<Message>& messages) override;
    // Where the rules read bodies, the structures come with the envelopes and the text parts
    // right after, in the same operation.
    FetchedBatch fetchNewMessagesForRules(const std::optional<SyncCursor>& cursor,
                                          const std::function<bool()>& bodiesWanted) override;
    void moveToSpam(const std::vector<MessageID>& ids) override;
    void restoreFromSpam(const MessageID& id) override;
    std::vector<Message> searchInbox(const Rule& rule) override;
    std::vector<Message> listInbox() override;
    std::vector<std::string> listFolders() override;
    void createFolder(const std::string& name) override;
    void moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) override;
    void restoreFromFolder(const MessageID& id, const std::string& folder) override;
    std::string fetchBody(const MessageID& id) override;
    void moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                       const MoveProgress& progress) override;
    std::vector<MessageID> findMoved(const std::vector<MessageID>& ids,
                                     const std::optional<std::string>& folder) override;
    void forgetAccountRecords() override;
    void restoresMarked(const std::vector<MessageID>& ids) override;

private:
    void ensureConnected();
    // SELECT that keeps track of the selected mailbox and of INBOX's UIDVALIDITY.
    SelectionStatus select(const std::string& mailbox);
    // Selects INBOX unless it is known to be selected already.
    void ensureInboxSelected();
    // INBOX's status now, selecting it when needed; `fresh` tells whether it comes from a SELECT
    // (else from a NOOP, with UIDNEXT a lower bound).
    SelectionStatus checkInbox(bool& fresh);
    bool isInboxName(const std::string& name) const;
    // The highest UID the selected mailbox holds now, from the status its SELECT gave.
    UID highestUIDOf(const SelectionStatus& status);
    // Moves in as few commands as fit a command line; `onMoved` hears each command's moved UIDs.
    void moveUIDs(const std::vector<UID>& uids, const std::string& destination,
                  const std::function<void(const std::vector<UID>&)>& onMoved = nullptr);
    // The destination's UIDVALIDITY and UIDNEXT before a move (zeros when not known).
    struct DestinationMark {
        uint32_t uidValidity = 0;
        UID uidNext = 0;
    };
    DestinationMark destinationMark(const std::string& destination);
    void raiseDestinationMark(const std::string& destination, const CopyUIDs& copied);
    void raiseDestinationMark(const std::string& destination, const SelectionStatus& status);
    // One move command: written down first, journalled after; `saved` sends "UID MOVE $".
    void moveCommand(const std::vector<UID>& batch, const std::string& destination, bool saved,
                     const std::function<void(const std::vector<UID>&)>& onMoved,
                     const DestinationMark& mark);
    // Sends a move written down already: the copy (or MOVE), its copies recorded, then the
    // expunge of the originals.
    void sendMove(const PendingMove& pending, bool saved, const std::function<void(const std::vector<UID>&)>& onMoved);
    // How many of `asked` messages an expunge that failed so left where they were: the server may
    // have let part of them go while answering OK; a NO removed none.
    static size_t keptOf(const std::exception& refusal, size_t asked);
    // Which open moves the server refused before a settling tries again: every one not tried yet
    // since the last fetch of new mail (a fetch: once a poll, whatever call noted the refusal),
    // those just refused in their own command (the next move or restore, as when the user tries
    // again), or none (a call that only asks what is done).
    enum class RetryRefused { all, justRefused, none };
    // Settles the move commands whose answers never arrived (a crash or a lost connection):
    // messages found where they were sent get their journal lines, restored ones their marks.
    // Returns the INBOX UIDs of the moves out of INBOX it settled. One the server refuses to
    // finish stays open and is passed over unless `retry` says otherwise.
    std::set<UID> reconcilePendingMoves(RetryRefused retry);
    // Settles one open move or restore; false when the server refused, the move kept open.
    // `byPoll`: a refusal counts as the try of the poll under way.
    bool settleOpen(const PendingMove& move, bool byPoll);
    void noteUnsettled(const PendingMove& move, size_t left, const std::exception& refusal);
    // INBOX UIDs of the current generation whose moves are still open: their originals are
    // still there and their copies made; they are neither copied again nor reported moved.
    std::set<UID> heldUIDs();
    // What is left open, in words; none when nothing is.
    std::optional<std::string> unsettledDescription();
    [[noreturn]] void throwUnsettled();
    // A refusal that keeps `move` open, its copies recorded: the next move or restore may try it
    // again, and this one fails naming what is left (`left` messages, unless the refusal was
    // noted already).
    [[noreturn]] void keepOpen(const PendingMove& move, size_t left, const std::exception& refusal);
    // The open restore of the message moved out of INBOX under this UID, if any.
    std::optional<PendingMove> openRestoreOf(UID inboxUID);
    // moveToSpam and moveToFolder: settles first, then moves what is not moved yet.
    void moveSettlingFirst(std::vector<UID> uids, const std::string& destination);
    // Finishes one move out of INBOX: finds the copies in the destination, records them, and
    // expunges the originals a cut left behind, so that each message ends in one place.
    // `copyAgain`: an original whose copy another client deleted is copied anew (once the others
    // are expunged); else it stays where it is.
    void settleMove(const PendingMove& move, bool copyAgain = true);
    // Moves again the originals of `move` whose copies went, in place of its record: a new copy
    // above `mark`, then the originals removed. What cannot be moved is said once by the next fetch.
    void moveAgain(const PendingMove& move, const std::vector<UID>& uids, const DestinationMark& mark);
    // Finishes a restore cut short: a copy in INBOX is recorded and the original expunged; without
    // one the message stays where it was, unless its recorded copy went (`copyAgain`): then it is
    // copied back anew.
    void settleRestore(const PendingMove& move, bool copyAgain = true);
    // A held restore whose copy in INBOX another client deleted: copied back anew, in place of its record.
    void restoreAgain(const PendingMove& move, const SelectionStatus& inbox);
    // Sends a restore written down already, from the selected mailbox: the copy, recorded, then the
    // original expunged. `settling`: the finished restore is kept for the poll to mark.
    void sendRestore(const PendingMove& back, bool settling);
    void noteLeftUnmoved(std::string text);
    // What a fetch says besides new mail: what is left open, the restores finished, what stays.
    void addSettlingNews(FetchedBatch& batch);
    // A restore's copy in INBOX: the poll passes over it, and the move's record is done with.
    void recordRestore(const PendingMove& back, uint32_t inboxValidity, UID copy);
    // Messages without a known Message-ID get what COPY keeps of them, to know their copies by.
    void learnKeys(PendingMove& move, const std::vector<UID>& unknown);
    UnmarkingHook unmarkingRecorder(const UUID& moveID);
    void remarkUnmarked(const PendingMove& move, uint32_t sourceUIDValidity);
    // The keys of the selected mailbox's messages above a move's mark (all of them without one).
    std::vector<MessageKey> keysAbove(const SelectionStatus& status, uint32_t markValidity, UID markNext,
                                      bool withArrival);
    // The folder, or the junk mailbox without one.
    std::string moveDestination(const std::optional<std::string>& folder) const;
    // Whether the journal has this INBOX UID of the current generation moved to `destination`.
    bool wasMovedTo(UID inboxUID, const std::string& destination);
    void rememberMessageIDs(const std::vector<MessageSummary>& summaries);
    // Summaries of these UIDs (ascending) of the selected mailbox, in as many commands as their
    // set needs.
    std::vector<MessageSummary> fetchInBatches(const std::vector<UID>& uids, bool withBodyText);
    // New mail since the cursor. With `bodiesWanted` the texts may come along: `withTexts` then
    // says whether they were asked for with the envelopes.
    FetchedBatch fetchNew(const std::optional<SyncCursor>& cursor, const std::function<bool()>* bodiesWanted,
                          bool& withTexts);
    // The text parts of these messages of INBOX, as last fetched; `uids` holds each message's
    // UID, in order.
    void fillBodyTexts(std::vector<Message>& messages, const std::vector<std::optional<UID>>& uids);
    FetchedBatch fetchAfterGenerationChange(const SelectionStatus& status, std::optional<int64_t> since);
    void restore(const MessageID& id, const std::string& mailbox);
    // The journal's record of where the message went, checked against the mailbox now selected.
    std::optional<MovedMessage> findMoved(const MessageID& id, const std::string& mailbox, bool select);
    struct Located {
        UID uid = 0;  // in the mailbox
        uint32_t mailboxUIDValidity = 0;
        std::string messageID;  // header, may be empty
        uint32_t inboxUIDValidity = 0;  // the record's key
        UID inboxUID = 0;
    };
    // Selects `mailbox` and looks there for the message moved out of INBOX: by the UID the move
    // recorded while the mailbox keeps its UIDVALIDITY, else by the recorded Message-ID. None when
    // it was looked for and is not there; fails when nothing tells what to look for.
    std::optional<Located> locateMoved(const MessageID& id, const std::string& mailbox);
    template <class Body>
    auto run(Body&& body) -> decltype(body());

    const Account account_;
    const IMAPCredentials credentials_;
    const std::shared_ptr<IMAPClient> client_;
    const int pageSize_;
    const std::shared_ptr<IMAPMoveJournal> journal_;

    std::recursive_mutex mutex_;
    bool connected_ = false;
    std::optional<IMAPFolderMap> folderMap_;
    std::optional<uint32_t> inboxUIDValidity_;
    // Unknown after a failed SELECT or a reconnect.
    std::optional<std::string> selected_;
    // INBOX's status from a SELECT within the current operation.
    std::optional<SelectionStatus> inboxSelection_;
    // No UID below this can still arrive in INBOX: the last SELECT's UIDNEXT, raised by the UIDs
    // fetched since.
    UID inboxUIDNext_ = 0;
    // INBOX's UIDVALIDITY at the last fetch of new mail; outlives reconnects.
    std::optional<uint32_t> lastSeenUIDValidity_;
    // Message-ID headers of INBOX messages handed out, by UID, for finding them after a move
    // whose answer was lost; they belong to `messageIDsValidity_`.
    std::unordered_map<UID, std::string> messageIDs_;
    std::optional<uint32_t> messageIDsValidity_;
    // The INBOX UIDs the server keeps as the last search's result ("$", SEARCHRES), while INBOX
    // stays selected and every one of them matched the rule.
    std::optional<std::set<UID>> savedSearch_;
    // Whether the rules read bodies when last asked: the guess, before a fetch of new mail,
    // whether the structures should come along.
    std::optional<bool> bodiesWantedLast_;
    // What each destination's UIDNEXT is known to be at least, by name.
    std::unordered_map<std::string, DestinationMark> destinationMarks_;
    // Open moves and restores whose settling the server refused: how many originals are left,
    // its words, whether it was refused in its own command and not tried again since, and whether
    // the poll under way tried it (a call that only asks what is done, at the poll's start, or
    // the fetch itself); a refusal met by the user's move or restore leaves the poll's try to come.
    struct Unsettled {
        size_t left = 0;
        std::string reason;
        bool justRefused = false;
        bool triedSinceFetch = false;
    };
    std::map<UUID, Unsettled> unsettled_;
    // Messages of earlier moves left where they were for good, in words, until the next fetch
    // hands them out.
    std::vector<std::string> leftUnmoved_;
};

}  // namespace qh
