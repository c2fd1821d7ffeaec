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

// A stored entry written again under another account or time is found only where it now belongs,
// and stays reachable for marking and for removal with that account.
TEST(InMemoryStorageClient, RewrittenLogEntryMovesBetweenAccountsAndTimes) {
    InMemoryStorageClient store;
    const auto first = UUID::random();
    const auto second = UUID::random();
    const auto older = makeLogEntry(second, Date{50});
    const auto newer = makeLogEntry(second, Date{300});
    auto moved = makeLogEntry(first, Date{100});
    for (const auto& e : {older, moved, newer}) store.insertLogEntry(e);

    moved.accountID = second;
    moved.movedAt = Date{200};
    store.insertLogEntry(moved);
    EXPECT_TRUE(store.listLogEntries(first, 10).empty());
    EXPECT_EQ(store.listLogEntries(second, 10), (std::vector<AutoMoveLogEntry>{newer, moved, older}));

    store.updateLogEntry(moved.id);
    moved.restored = true;
    EXPECT_EQ(store.listLogEntries(second, 2), (std::vector<AutoMoveLogEntry>{newer, moved}));

    store.deleteAccount(second);
    EXPECT_TRUE(store.listLogEntries(second, 10).empty());
    store.updateLogEntry(moved.id);  // gone with its account
    store.insertLogEntry(older);
    EXPECT_EQ(store.listLogEntries(second, 10), std::vector<AutoMoveLogEntry>{older});
}

// Entries moved at the same moment come back in the order they were written.
TEST(InMemoryStorageClient, LogEntriesAtTheSameTimeKeepWritingOrder) {
    InMemoryStorageClient store;
    const auto accountID = UUID::random();
    std::vector<AutoMoveLogEntry> written;
    for (int i = 0; i < 20; ++i) written.push_back(makeLogEntry(accountID, Date{100}));
    for (const auto& e : written) store.insertLogEntry(e);
    EXPECT_EQ(store.listLogEntries(accountID, 100), written);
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
