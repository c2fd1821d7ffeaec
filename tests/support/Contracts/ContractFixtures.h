#pragma once

// Small builders shared by the contract suites and module tests.

#include <string>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Rule.h"

namespace qh::test {

Account makeAccount(ProviderKind provider = ProviderKind::imap, std::string email = "user@example.com");
Rule makeRule(const UUID& accountID, Date createdAt, RuleDestination destination = RuleDestination::spam(),
              std::vector<RuleClause> clauses = {RuleClause::from(AddressMatch::makeDomain("spam.example"))});
AutoMoveLogEntry makeLogEntry(const UUID& accountID, Date movedAt, std::optional<UUID> ruleID = std::nullopt);

}  // namespace qh::test
