/*
 * Runs the demo data through the local backend and the app environment end to end. The fixture
 * seeds in-memory storage with FakeFixture, builds a LocalBackend over the seeded demo provider
 * with a manual clock, and reloads the environment. The tests check that polling reports a sync
 * and that tagging and a restore from the log change the inbox and rules. The destructor awaits
 * shutdown so that work started by a test ends before the fixture's members go away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Engine/ManualClock.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/FakeFixture.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;

// The fake mode end to end: the demo data under the local backend, driven through the state.
class DemoModeTest : public ::testing::Test {
protected:
    DemoModeTest() {
        auto seeded = FakeFixture::seed(*storage);
        demo = seeded->account;
        // The map holds only the demo provider, so the environment lists the demo account alone,
        // as the first test checks.
        auto backend = std::make_shared<LocalBackend>(
            storage, LocalBackend::ProviderMap{{demo.id, seeded->provider}}, nullptr, nullptr, 120, clock);
        env = std::make_unique<AppEnvironment>(backend);
        // The reload fills accounts() and activeAccountID() before any test reads them.
        awaitSuccess(env->reload());
    }
    ~DemoModeTest() override { awaitSuccess(env->shutdown()); }

    std::vector<std::string> inboxIDs() {
        // A new view model on each call, so the ids reflect the current inbox.
        InboxViewModel inbox(env->inboxSource(), {demo.id});
        awaitSuccess(inbox.load());
        std::vector<std::string> ids;
        for (const auto& message : inbox.messages()) ids.push_back(message.id.value);
        return ids;
    }

    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    Account demo;
    std::unique_ptr<AppEnvironment> env;
};

TEST_F(DemoModeTest, StartPollsTheDemoAccountAndReportsItsSync) {
    EXPECT_EQ(env->accounts(), std::vector<Account>{demo});
    EXPECT_EQ(env->activeAccountID(), demo.id);

    awaitSuccess(env->start());

    // Sync states update through the event loop, so events are processed until the demo account
    // has a last-synced time.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return env->syncStates().contains(demo.id) && env->syncStates().at(demo.id).lastSyncedAt.has_value();
    }));
    const auto& state = env->syncStates().at(demo.id);
    EXPECT_EQ(state.status, SyncStatus::idle());
    EXPECT_EQ(state.lastFetched, 0);  // the first poll only takes a starting point
}

TEST_F(DemoModeTest, TaggingCatchesTheOtherLimitedTimeMessagesAndTheLogRestoresOne) {
    const auto inbox = env->providers().at(demo.id)->listInbox();
    TaggingPopoverViewModel tagging(inbox.at(0), env->ruleApplier(), env->folderManager(), "Limited time",
                                    TaggingPopoverViewModel::Mode::spamLocked);

    awaitSuccess(tagging.refreshPreview());
    // The preview counts the two other matching messages; committing moves those plus the tagged
    // one, 3 in all, leaving m2, m4 and m6.
    EXPECT_EQ(tagging.previewCount(), 2);
    awaitSuccess(tagging.commit());
    EXPECT_EQ(tagging.lastApplyResult()->movedCount, 3);
    EXPECT_EQ(inboxIDs(), (std::vector<std::string>{"m2", "m4", "m6"}));

    AutoMovedViewModel log({demo.id}, env->providers(), env->storage());
    awaitSuccess(log.load(1000));
    ASSERT_EQ(log.entries().size(), 3u);
    const auto restored = log.entries().at(0);
    awaitSuccess(log.restore(restored, true));
    awaitSuccess(log.load(1000));

    // Restoring one entry, with the rule deleted, brings one message back, giving 4 in the inbox;
    // only that entry shows as restored after the reload.
    EXPECT_EQ(inboxIDs().size(), 4u);
    EXPECT_TRUE(storage->listRules(demo.id).empty());
    for (const auto& entry : log.entries()) EXPECT_EQ(entry.restored, entry.id == restored.id);
}

}  // namespace
}  // namespace qh
