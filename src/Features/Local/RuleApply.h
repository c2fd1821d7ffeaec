#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Core/Error.h"
#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// The inbox as listed once, for several applies in a row that look for the messages their rules
// were made from: listed at the first look, not again.
class InboxListing {
public:
    explicit InboxListing(MailProvider& provider) : provider_(provider) {}
    const std::vector<Message>& messages();
    // These left the inbox.
    void drop(const std::vector<MessageID>& ids);
    // The inbox may have changed in ways not known: the next look lists it again.
    void forget() { messages_.reset(); }

private:
    MailProvider& provider_;
    std::optional<std::vector<Message>> messages_;
};

// Moves the inbox messages the rule matches now, and the message it was made from, to the rule's
// destination, logging each as its command completes (a hide rule only logs them). A missing
// folder is created first only when `createMissingFolder` is set. `logged`, when given, counts the
// entries as they are written, so that it still holds them when the apply fails; `matched`, when
// given, gets the number of messages to handle once they are known. The message the rule was made
// from is looked for in `listing` when given, else in a listing of its own.
RuleApplyResult applyRuleToInbox(const Rule& rule, MailProvider& provider, StorageClient& storage,
                                 MoveIntentLog& intents, const NowFunction& now, bool createMissingFolder,
                                 int64_t* logged = nullptr, std::optional<int64_t>* matched = nullptr,
                                 InboxListing* listing = nullptr);

// The rule as a line of text names it: its clauses (values cut to a bound) and its destination.
std::string ruleLabel(const Rule& rule);

// An apply an earlier run left unfinished, which the server refused: a poll fails with it until
// the rule changes or goes. Its description names the rule, how many messages stay in the inbox
// and the server's answer.
class GivenUpApplyError : public Error {
public:
    using Error::Error;
};

// What finishing the inherited applies did: the messages they logged, those of a failed apply
// included, and the first failure, for the poll to pass on once it has reported what it did.
struct InheritedAppliesResult {
    int64_t handled = 0;
    std::exception_ptr failure;
};

// Carries out the account's applies that an earlier run began and never ended (it quit or died
// between storing a rule and moving what it matched). An apply whose rule is no longer stored is
// dropped. One the server refused (`refusedForGood`) is logged and given up: the rule then only
// catches new mail, and every poll fails with a `GivenUpApplyError` until the rule changes or goes.
// One cut by any other failure (the way to the server, the sign-in, the store) or by the quit
// (`quitting`) stays for the next poll, and so do those after it. Never throws.
InheritedAppliesResult finishInheritedApplies(const UUID& accountID, StorageClient& storage, MailProvider& provider,
                                              MoveIntentLog& intents, const NowFunction& now,
                                              const QuitCheck& quitting = nullptr);

}  // namespace qh
