#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Contracts/FactoryName.h"
#include "Core/CredentialStores.h"

namespace qh::test {

template <class Value>
struct CredentialStoreFactory {
    std::string name;
    std::function<std::shared_ptr<CredentialStore<Value>>()> make;
};

using TokenStoreFactory = CredentialStoreFactory<TokenSet>;
using IMAPCredentialStoreFactory = CredentialStoreFactory<IMAPCredentialBundle>;

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, TokenStoreContract, testing::Values(...), factoryName<TokenStoreFactory>).
class TokenStoreContract : public testing::TestWithParam<TokenStoreFactory> {
protected:
    void SetUp() override { store = GetParam().make(); }
    std::shared_ptr<KeychainTokenStore> store;
};

class IMAPCredentialStoreContract : public testing::TestWithParam<IMAPCredentialStoreFactory> {
protected:
    void SetUp() override { store = GetParam().make(); }
    std::shared_ptr<IMAPCredentialStore> store;
};

}  // namespace qh::test
