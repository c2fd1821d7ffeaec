#pragma once
// The yardstick of the poll benchmarks: the IMAP commands a poll needs (NOOP on the selected
// INBOX, the same UID FETCH the provider sends, a UID MOVE; the inbox page's FETCH of the newest
// messages; a rule's UID SEARCH), straight through libetpan on a
// session that is already connected, logged in and has INBOX selected, with no parsing or
// mapping of the answer beyond the UIDs.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct mailimap;

namespace qh::bench {

class BareSession {
public:
    BareSession(const std::string& host, int port, const std::string& caFile, const std::string& user,
                const std::string& password);
    ~BareSession();
    BareSession(const BareSession&) = delete;
    BareSession& operator=(const BareSession&) = delete;

    // NOOP: the server reports (and, for a maildir, first looks for) new mail.
    void noop();
    // Fetches every message of INBOX from UID `from`, what a list row needs and, with `bodies`, the
    // raw message up to 1 MiB as well; returns their UIDs.
    std::vector<unsigned> fetchFrom(unsigned from, bool bodies);
    // UID SEARCH FROM `text` in INBOX: the matching UIDs, ascending.
    std::vector<unsigned> searchFrom(const std::string& text);
    // Moves these messages of INBOX (ascending) to `mailbox` in one command.
    void move(const std::vector<unsigned>& uids, const std::string& mailbox);

    // SELECT of `mailbox`; then the Message-ID headers of its messages from UID `from` on, in one
    // UID FETCH; returns how many came.
    size_t fetchMessageIDs(const std::string& mailbox, unsigned from);
    void select(const std::string& mailbox);
    // What a list row needs (UID, ENVELOPE, INTERNALDATE), no body, of the newest `count` messages
    // of INBOX by sequence number, as many as the session knows it holds (after the NOOP); returns
    // how many came.
    size_t fetchNewestEnvelopes(unsigned count);
    // SEARCHRES: UID SEARCH RETURN (SAVE) FROM `text` keeps the result on the server as "$";
    // UID FETCH $ (UID ENVELOPE INTERNALDATE) returns how many came; UID MOVE $ moves them.
    void searchSavingFrom(const std::string& text);
    size_t fetchSavedEnvelopes();
    void moveSaved(const std::string& mailbox);

    // Opening one message of INBOX for reading: UID FETCH of its BODYSTRUCTURE, then of the one
    // section named `section` (for example "1"); returns the octets of that section, which go to
    // `octets` as well when it is given.
    size_t fetchStructureAndSection(unsigned uid, const std::string& section,
                                    const std::function<void(std::string_view)>& octets = {});
    // The whole raw message in one UID FETCH (BODY.PEEK[]); returns its octets.
    size_t fetchWhole(unsigned uid);

private:
    mailimap* imap_;
};

}  // namespace qh::bench
