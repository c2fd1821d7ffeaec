#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/Account.h"
#include "Core/Message.h"
#include "Core/StorageClient.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

// The demo data of the fake mode: one demo account, stored once in an empty store, and in-memory
// mailboxes whose inboxes hold six demo messages.
namespace qh::FakeFixture {

inline constexpr std::string_view demoAccountID = "DEADBEEF-0000-0000-0000-000000000001";
inline constexpr std::string_view demoAddress = "demo@quillharbor.local";

struct SeedResult {
    Account account;
    std::shared_ptr<InMemoryMailProvider> provider;  // its inbox already seeded
};

// Stores the demo account when the store holds no account; none when it holds any. Blocks; the
// store's failures pass through.
std::optional<SeedResult> seed(StorageClient& storage);
// A mailbox for the account with the demo messages in its inbox. Stores nothing.
std::shared_ptr<InMemoryMailProvider> makeProvider(const Account& account);
// The six demo messages of the account, newest first, timed from this moment.
std::vector<Message> demoMessages(const Account& account);

}  // namespace qh::FakeFixture
