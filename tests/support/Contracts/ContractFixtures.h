#pragma once

// Small builders shared by the contract suites and module tests.

#include <ostream>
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

namespace qh {
// Test failures print values as their JSON.
void PrintTo(const Account& value, std::ostream* out);
void PrintTo(const Rule& value, std::ostream* out);
void PrintTo(const AutoMoveLogEntry& value, std::ostream* out);
void PrintTo(const Message& value, std::ostream* out);
void PrintTo(const EmailAddress& value, std::ostream* out);
void PrintTo(const MessageID& value, std::ostream* out);
void PrintTo(const RuleDestination& value, std::ostream* out);
void PrintTo(const RuleClause& value, std::ostream* out);
}  // namespace qh
