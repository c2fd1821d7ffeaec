/*
 * Stands in for the IMAP client: each override first logs its call through record and then answers
 * from public fields that a test sets beforehand. record is also where queued failures fire, so
 * any call can be made to throw after it has been logged. selectMailbox copies the stored status
 * into selected, and noop later brings that copy up to date from status. A test can therefore
 * change status between the two calls to mimic the server changing.
 */
#pragma once
// An IMAPClient that records every call and answers from its fields; failures can be queued per
// operation name.
#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MailProviderIMAP/IMAPClient.h"

namespace qh::test {

class FakeIMAPClient : public IMAPClient {
public:
    std::vector<std::string> calls;
    // Keyed by the operation names that record logs, such as "select", "move" or "fetchRange", not
    // by method names. Each queue yields one entry per call.
    std::map<std::string, std::deque<std::exception_ptr>> failures;

    std::vector<MailboxEntry> specialUse{{"INBOX", {"\\Inbox"}, "/"}, {"Junk", {"\\Junk"}, "/"}};
    std::vector<MailboxEntry> mailboxes{{"INBOX", {"\\Inbox"}, "/"}, {"Junk", {"\\Junk"}, "/"}};
    // Mailboxes missing here are added on first select.
    std::map<std::string, SelectionStatus> status{{"INBOX", SelectionStatus{0, 0, 0, 7, 1, false, {}, {}}}};
    std::vector<MessageSummary> summaries;       // answers for every fetch
    std::vector<UID> searchHits;
    std::optional<UID> highest;                  // the selected mailbox's highest UID
    uint32_t destinationValidity = 11;           // COPYUID's UIDVALIDITY; 0: no COPYUID
    UID nextDestinationUID = 100;
    std::vector<UIDSet> moved;
    bool answersNoop = true;
    bool announcesUIDValidity = true;
    // A test's later changes to status reach this only through noop. Only messageCount and, when
    // announced, uidValidity are refreshed.
    std::optional<SelectionStatus> selected;  // as the last SELECT reported it
    std::string selectedName;

    template <class E>
    void failNext(const std::string& operation, E error) {
        // The stored copy has the static type E, so the catch site sees E and not a derived type.
        failures[operation].push_back(std::make_exception_ptr(error));
    }
    void connect() override { record("connect"); }
    void login(const std::string& user, const std::string&) override { record("login", user); }
    std::vector<MailboxEntry> listSpecialUseMailboxes() override {
        record("listSpecialUseMailboxes");
        return specialUse;
    }
    std::vector<MailboxEntry> listMailboxes(const std::string& pattern) override {
        record("listMailboxes", pattern);
        return mailboxes;
    }
    std::vector<MailboxEntry> listAllMailboxes() override {
        record("listAllMailboxes");
        return mailboxes;
    }
    void createMailbox(const std::string& name) override { record("create", name); }
    // Clearing before record means a select that fails through its queue leaves no mailbox
    // selected.
    SelectionStatus selectMailbox(const std::string& name) override {
        selected.reset();
        record("select", name);
        // An unknown name such as "Archive" gets an entry with uidValidity 11 and every other
        // field value-initialized.
        if (!status.count(name)) status[name].uidValidity = destinationValidity;
        selected = status[name];
        selectedName = name;
        return status[name];
    }
    // As a server answers NOOP: the message count as it is now; UIDNEXT as the SELECT said; a
    // changed UIDVALIDITY only when the server announces it.
    std::optional<SelectionStatus> noop() override {
        // Returns before record, so a silent NOOP is neither logged nor takes a queued "noop"
        // failure.
        if (!answersNoop) return std::nullopt;
        record("noop");
        // This check runs after logging, so the call appears in calls even when it throws.
        if (!selected) throw std::logic_error("NOOP without a selected mailbox");
        const SelectionStatus& now = status[selectedName];
        selected->messageCount = now.messageCount;
        if (announcesUIDValidity) selected->uidValidity = now.uidValidity;
        return selected;
    }
    std::vector<MessageSummary> fetchMessageInfosInUIDRange(UIDRange r) override {
        record("fetchRange", std::to_string(r.lower) + ":" + std::to_string(r.upper));
        return summaries;
    }
    std::vector<MessageSummary> fetchNewMessageInfos(UID from) override {
        record("fetchNew", std::to_string(from));
        return summaries;
    }
    std::vector<MessageSummary> fetchMessageInfos(const UIDSet& uids, bool withBodyText) override {
        record("fetch", text(uids) + (withBodyText ? " with bodies" : ""));
        return summaries;
    }
    std::vector<MessageSummary> fetchRecentMessageInfos(SequenceRange r) override {
        record("fetchRecent", std::to_string(r.lower) + ":" + std::to_string(r.upper));
        return summaries;
    }
    std::optional<UID> highestUID() override {
        record("highestUID");
        return highest;
    }
    std::vector<UID> search(const IMAPSearchCriteria&) override {
        record("search");
        return searchHits;
    }
    std::vector<UID> searchMessageID(const std::string& messageID) override {
        record("searchMessageID", messageID);
        return searchHits;
    }
    // The move is logged and added to moved even when a queued failure or a zero validity follows.
    CopyUIDs moveMessages(const UIDSet& uids, const std::string& mailbox) override {
        record("move", text(uids) + " -> " + mailbox);
        moved.push_back(uids);
        CopyUIDs copied;
        if (destinationValidity == 0) return copied;
        copied.uidValidity = destinationValidity;
        // UIDs are numbered in the set's iteration order. For example, moving {3,5} with
        // nextDestinationUID 100 maps 3 to 100 and 5 to 101, and leaves the counter at 102.
        for (UID u : uids) copied.uids[u] = nextDestinationUID++;
        return copied;
    }
    std::string fetchMessage(UID uid) override {
        record("fetchMessage", std::to_string(uid));
        return {};
    }
    void disconnect() override {
        // Reset first, so a failing disconnect still drops the selection.
        selected.reset();
        record("disconnect");
    }
    static std::string text(const UIDSet& uids) {
        std::string out;
        // Joins UIDs with commas and no spaces, e.g. "3,5"; an empty set gives "".
        for (UID u : uids) out += (out.empty() ? "" : ",") + std::to_string(u);
        return out;
    }

private:
    void record(const std::string& operation, const std::string& argument = {}) {
        // The argument is appended after a single space only when it is non-empty.
        calls.push_back(argument.empty() ? operation : operation + " " + argument);
        // operator[] creates an empty queue for names never queued, so the lookup always succeeds.
        auto& queue = failures[operation];
        if (!queue.empty()) {
            auto error = queue.front();
            queue.pop_front();
            if (error) std::rethrow_exception(error);  // an empty entry lets one call pass
        }
    }
};

}  // namespace qh::test
