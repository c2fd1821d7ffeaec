#include "Contracts/CredentialStoreContract.h"

#include <vector>

namespace qh::test {
namespace {

// The same checks for both stores: one value and a different one for each.
template <class Value>
void checkContract(CredentialStore<Value>& store, const std::vector<Value>& values) {
    const auto id = UUID::random();
    const auto other = UUID::random();

    EXPECT_EQ(store.load(id), std::nullopt);
    EXPECT_NO_THROW(store.remove(id));

    for (const auto& value : values) {
        store.save(value, id);
        EXPECT_EQ(store.load(id), value);
    }
    EXPECT_EQ(store.load(other), std::nullopt);

    store.save(values.front(), other);
    store.remove(id);
    EXPECT_EQ(store.load(id), std::nullopt);
    EXPECT_EQ(store.load(other), values.front());
    store.remove(other);
    EXPECT_EQ(store.load(other), std::nullopt);
}

TEST_P(TokenStoreContract, SavesLoadsReplacesAndRemovesPerAccount) {
    checkContract<TokenSet>(*store, {
        TokenSet{"ya29.first", "1//refresh", Date::fromUnix(1'700'000'000.25)},
        TokenSet{"ya29.second", "", Date{1e9}},  // an empty refresh token is kept as it is
        TokenSet{"tök€n with \"quotes\"", "r\nnewline", Date{-12.5}},
    });
}

TEST_P(IMAPCredentialStoreContract, SavesLoadsReplacesAndRemovesPerAccount) {
    checkContract<IMAPCredentialBundle>(*store, {
        IMAPCredentialBundle{"imap.example.com", 993, "ana@example.com", "s3cret"},
        IMAPCredentialBundle{"mail.例え.jp", 143, "ünï", "pä ss\"word\\"},
    });
}

}  // namespace
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TokenStoreContract);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(IMAPCredentialStoreContract);
}  // namespace qh::test
