#pragma once

#include <string>

#include "Core/Account.h"
#include "Core/Message.h"
#include "Core/Rule.h"

namespace qh::test {

Account makeAccount(std::string email = "user@example.com", ProviderKind provider = ProviderKind::imap);
// A message of the account from the given sender.
Message makeMessage(const UUID& accountID, std::string value, std::string from, std::string subject = "Hello",
                    double receivedAt = 700000000.0);
Rule makeRule(const UUID& accountID, RuleClause clause, RuleDestination destination, double createdAt = 1000.0);

}  // namespace qh::test
