#include <algorithm>

#include <gtest/gtest.h>

#include "Contracts/ContractFixtures.h"
#include "Contracts/CredentialStoreContract.h"
#include "Contracts/StorageClientContract.h"

namespace qh::test {
namespace {

INSTANTIATE_TEST_SUITE_P(InMemory, StorageClientContract,
                         testing::Values(StorageClientFactory{"InMemory", [] {
                                              return std::make_shared<InMemoryStorageClient>();
                                          }}),
                         factoryName<StorageClientFactory>);

INSTANTIATE_TEST_SUITE_P(InMemory, TokenStoreContract,
                         testing::Values(TokenStoreFactory{"InMemory", [] {
                                             return std::make_shared<InMemoryTokenStore>();
                                         }}),
                         factoryName<TokenStoreFactory>);

INSTANTIATE_TEST_SUITE_P(InMemory, IMAPCredentialStoreContract,
                         testing::Values(IMAPCredentialStoreFactory{"InMemory", [] {
                                             return std::make_shared<InMemoryIMAPCredentialStore>();
                                         }}),
                         factoryName<IMAPCredentialStoreFactory>);

TEST(InMemoryStorageClient, ListsAccountsInAscendingIdTextOrder) {
    InMemoryStorageClient store;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        auto account = makeAccount();
        expected.push_back(account.id.uuidString());
        store.insertAccount(account);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> listed;
    for (const auto& a : store.listAccounts()) listed.push_back(a.id.uuidString());
    EXPECT_EQ(listed, expected);
}

TEST(InMemoryStorageClient, UpdateRuleReplacesTheWholeRule) {
    InMemoryStorageClient store;
    const auto accountID = UUID::random();
    auto rule = makeRule(accountID, Date{100});
    store.insertRule(rule);
    rule.position = 9;
    rule.createdFromMessageID = MessageID{ProviderKind::imap, "7"};
    store.updateRule(rule);
    EXPECT_EQ(store.listRules(accountID), std::vector<Rule>{rule});
}

TEST(InMemoryCredentialStore, KeepsACopyOfTheSavedValue) {
    InMemoryTokenStore store;
    const auto id = UUID::random();
    TokenSet tokens{"access", "refresh", Date{10}};
    store.save(tokens, id);
    tokens.accessToken = "changed";
    EXPECT_EQ(store.load(id)->accessToken, "access");
}

}  // namespace
}  // namespace qh::test
