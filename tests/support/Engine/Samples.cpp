#include "Engine/Samples.h"

namespace qh::test {

Account makeAccount(std::string email, ProviderKind provider) {
    Account account;
    account.id = UUID::random();
    account.provider = provider;
    account.emailAddress = std::move(email);
    account.displayName = "Someone";
    account.status = AccountStatus::active;
    account.pollingInterval = 300;
    return account;
}

Message makeMessage(const UUID& accountID, std::string value, std::string from, std::string subject,
                    double receivedAt) {
    Message message;
    message.id = MessageID{ProviderKind::imap, std::move(value)};
    message.accountID = accountID;
    message.from = EmailAddress::make(from, "Sender");
    message.to = {EmailAddress::make("user@example.com")};
    message.subject = std::move(subject);
    message.bodyText = "Body of " + message.id.value;
    message.receivedAt = Date{receivedAt};
    return message;
}

Rule makeRule(const UUID& accountID, RuleClause clause, RuleDestination destination, double createdAt) {
    return Rule::make(UUID::random(), accountID, Combinator::any, {std::move(clause)}, Date{createdAt}, std::nullopt,
                      std::move(destination), 0);
}

}  // namespace qh::test
