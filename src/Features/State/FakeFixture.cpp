#include "Features/State/FakeFixture.h"

namespace qh::FakeFixture {
namespace {

struct DemoMessage {
    const char* id;
    const char* senderAddress;
    const char* senderName;
    const char* subject;
    const char* body;
    double secondsAgo;
};

// Messages 1 and 5 share a sender domain; the bodies of 1, 3 and 5 say "Limited time".
constexpr DemoMessage demoTable[] = {
    {"m1", "marketing@lumenforge.example", "Lumenforge Marketing", "🔥 LIMITED TIME OFFER — 70% off!",
     "Don't miss our biggest sale of the year! Limited time offer expires tonight.", 300},
    {"m2", "receipts@stripe.com", "Stripe Receipts", "Your invoice for April",
     "Thank you for your payment. Receipt attached.", 1800},
    {"m3", "newsletter@shopnest.com", "Shopnest.com", "Weekend sale ends tonight",
     "Up to 60% off site-wide. Limited time deals.", 5400},
    {"m4", "alice@example.com", "Alice", "Coffee Thursday?",
     "Hey, are you free for coffee on Thursday around 3?", 10800},
    {"m5", "noreply@lumenforge.example", "Lumenforge Updates", "Check out our new product line",
     "We've launched a brand new collection. Limited time pricing this week!", 14400},
    {"m6", "team@github.com", "GitHub", "[quillharbor] PR review requested",
     "Orvik opened a pull request in your repository.", 18000},
};

Account demoAccount() {
    Account account;
    account.id = *UUID::fromString(demoAccountID);
    account.provider = ProviderKind::gmail;
    account.emailAddress = std::string(demoAddress);
    account.displayName = "Demo Account";
    account.status = AccountStatus::active;
    account.pollingInterval = 180;
    account.syncCursorRaw = std::nullopt;
    return account;
}

}  // namespace

std::vector<Message> demoMessages(const Account& account) {
    const Date now = Date::now();
    std::vector<Message> messages;
    for (const DemoMessage& demo : demoTable) {
        Message message;
        message.id = MessageID{ProviderKind::gmail, demo.id};
        message.accountID = account.id;
        message.from = EmailAddress::make(demo.senderAddress, demo.senderName);
        message.to = {EmailAddress::make(demoAddress)};
        message.subject = demo.subject;
        message.bodyText = demo.body;
        message.receivedAt = now - demo.secondsAgo;
        messages.push_back(std::move(message));
    }
    return messages;
}

std::shared_ptr<InMemoryMailProvider> makeProvider(const Account& account) {
    auto provider = std::make_shared<InMemoryMailProvider>(account);
    provider->seedInbox(demoMessages(account));
    return provider;
}

std::optional<SeedResult> seed(StorageClient& storage) {
    if (!storage.listAccounts().empty()) return std::nullopt;
    Account account = demoAccount();
    storage.insertAccount(account);
    return SeedResult{account, makeProvider(account)};
}

}  // namespace qh::FakeFixture
