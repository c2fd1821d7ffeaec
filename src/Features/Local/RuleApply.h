#pragma once

#include <cstdint>
#include <exception>

#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// Moves the inbox messages the rule matches now, and the message it was made from, to the rule's
// destination, logging each as its command completes (a hide rule only logs them). A missing
// folder is created first only when `createMissingFolder` is set. `logged`, when given, counts the
// entries as they are written, so that it still holds them when the apply fails.
RuleApplyResult applyRuleToInbox(const Rule& rule, MailProvider& provider, StorageClient& storage,
                                 MoveIntentLog& intents, const NowFunction& now, bool createMissingFolder,
                                 int64_t* logged = nullptr);

// What finishing the inherited applies did: the messages they logged, those of a failed apply
// included, and the first failure, for the poll to pass on once it has reported what it did.
struct InheritedAppliesResult {
    int64_t handled = 0;
    std::exception_ptr failure;
};

// Carries out the account's applies that an earlier run began and never ended (it quit or died
// between storing a rule and moving what it matched). An apply whose rule is no longer stored is
// dropped. One that failed for good (the server refused) is logged and ended: the rule then only
// catches new mail. One cut by a lost connection, a timeout, a failed sign-in or the quit
// (`quitting`) stays for the next poll, and so do those after it. Never throws.
InheritedAppliesResult finishInheritedApplies(const UUID& accountID, StorageClient& storage, MailProvider& provider,
                                              MoveIntentLog& intents, const NowFunction& now,
                                              const QuitCheck& quitting = nullptr);

}  // namespace qh
