#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Contracts/FactoryName.h"
#include "MailProvider/MailProvider.h"

namespace qh::test {

// A message as a test writes it; each harness turns it into real mail on its server.
struct TestMail {
    std::string fromAddress;
    std::optional<std::string> fromName;
    std::vector<std::string> to;
    std::string subject;
    std::string body;
};

// A provider over a mailbox that the test can put new mail into.
class MailProviderHarness {
public:
    virtual ~MailProviderHarness() = default;
    virtual MailProvider& provider() = 0;
    // New mail arriving in the inbox, after whatever was delivered before it.
    virtual void deliver(const TestMail& mail) = 0;
};

struct MailProviderFactory {
    std::string name;
    std::function<std::unique_ptr<MailProviderHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, MailProviderContract, testing::Values(...),
// factoryName<MailProviderFactory>).
class MailProviderContract : public testing::TestWithParam<MailProviderFactory> {
protected:
    void SetUp() override { harness = GetParam().make(); }
    MailProvider& provider() { return harness->provider(); }
    std::unique_ptr<MailProviderHarness> harness;
};

}  // namespace qh::test
