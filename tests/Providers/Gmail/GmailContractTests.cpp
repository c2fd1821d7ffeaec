#include "Contracts/MailProviderContract.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/TokenRefreshing.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh::test {
namespace {

// The Gmail provider as the application builds it (token refresh included), over the fake.
class GmailHarness : public MailProviderHarness {
public:
    GmailHarness() {
        server_.start();
        Account account;
        account.id = UUID::random();
        account.provider = ProviderKind::gmail;
        account.emailAddress = "me@home.example";
        account.displayName = "Me";
        // An expired access token: the first request goes through the refresh grant.
        auto store = std::make_shared<InMemoryTokenStore>();
        store->save({"ya29.expired", server_.issueRefreshToken(), Date::now() - 10.0}, account.id);
        auto transport = std::make_shared<URLSessionHTTPClient>();
        TokenRefreshing refreshing{{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}},
                                   transport, server_.tokenURL()};
        auto http = std::make_shared<AuthorizingHTTPClient>(transport, store, account.id,
                                                            [refreshing](const TokenSet& t) { return refreshing.refresh(t); });
        provider_ = std::make_unique<MailProviderGmail>(account, http, 50, server_.apiBase());
    }

    MailProvider& provider() override { return *provider_; }

    void deliver(const TestMail& mail) override {
        std::string from = mail.fromName ? "\"" + *mail.fromName + "\" <" + mail.fromAddress + ">" : mail.fromAddress;
        std::string to;
        for (const auto& address : mail.to) to += (to.empty() ? "" : ", ") + address;
        server_.deliver(FakeMessageSpec{from, to, mail.subject, mail.body, std::nullopt, nextDate_});
        nextDate_ += 60'000;
    }

private:
    FakeGmailServer server_;
    std::unique_ptr<MailProviderGmail> provider_;
    int64_t nextDate_ = 1'760'000'000'000;
};

INSTANTIATE_TEST_SUITE_P(Gmail, MailProviderContract,
                         testing::Values(MailProviderFactory{"GmailFake", [] { return std::make_unique<GmailHarness>(); }}),
                         factoryName<MailProviderFactory>);

} // namespace
} // namespace qh::test
