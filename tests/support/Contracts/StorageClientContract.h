#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Contracts/FactoryName.h"
#include "Core/StorageClient.h"

namespace qh::test {

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, StorageClientContract, testing::Values(factory),
// factoryName<StorageClientFactory>).
struct StorageClientFactory {
    std::string name;
    std::function<std::shared_ptr<StorageClient>()> make;
};

class StorageClientContract : public testing::TestWithParam<StorageClientFactory> {
protected:
    void SetUp() override { store = GetParam().make(); }
    std::shared_ptr<StorageClient> store;
};

}  // namespace qh::test
