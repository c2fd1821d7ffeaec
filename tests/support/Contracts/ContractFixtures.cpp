#include "Contracts/ContractFixtures.h"

namespace qh::test {

Account makeAccount(ProviderKind provider, std::string email) {
    return Account{UUID::random(), provider, std::move(email), "Work mail", AccountStatus::active, 180, std::nullopt};
}

Rule makeRule(const UUID& accountID, Date createdAt, RuleDestination destination, std::vector<RuleClause> clauses) {
    return Rule::make(UUID::random(), accountID, Combinator::any, std::move(clauses), createdAt, std::nullopt,
                      std::move(destination), 0);
}

AutoMoveLogEntry makeLogEntry(const UUID& accountID, Date movedAt, std::optional<UUID> ruleID) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, "m-" + UUID::random().uuidString()},
                            MessageSnapshot{EmailAddress::make("Sender@Example.com", "Sender"), "Hello", movedAt - 60},
                            ruleID,
                            movedAt,
                            false,
                            RuleDestination::folder("Receipts")};
}

}  // namespace qh::test
