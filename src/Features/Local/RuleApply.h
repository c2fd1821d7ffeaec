#pragma once

#include <cstdint>

#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// Moves the inbox messages the rule matches now, and the message it was made from, to the rule's
// destination, logging each as its command completes (a hide rule only logs them). A missing
// folder is created first only when `createMissingFolder` is set.
RuleApplyResult applyRuleToInbox(const Rule& rule, MailProvider& provider, StorageClient& storage,
                                 MoveIntentLog& intents, const NowFunction& now, bool createMissingFolder);

// What finishing the inherited applies did: messages they handled, and whether there were any.
struct InheritedAppliesResult {
    int64_t handled = 0;
    bool any = false;
};

// Carries out the account's applies that an earlier run began and never ended (it quit or died
// between storing a rule and moving what it matched), and says how many messages they
// handled. An apply whose rule is no longer stored is dropped. A failed apply is logged and ended,
// as one the user is shown is: the rule then only catches new mail. Only a failure while
// `quitting` says so, or a rejected login, is passed on, and the apply stays for the next poll.
InheritedAppliesResult finishInheritedApplies(const UUID& accountID, StorageClient& storage, MailProvider& provider,
                                              MoveIntentLog& intents, const NowFunction& now,
                                              const QuitCheck& quitting = nullptr);

}  // namespace qh
