/*
 * Tests the account-management view model over a fake backend whose storage can be told to fail,
 * with an app environment between the two. The fixture builds the view model with a Gmail flow
 * and, unless told otherwise, an IMAP flow. Each flow returns the future of a promise that the
 * test settles, and the fixture counts Gmail runs and records each IMAP call's arguments. Adds are
 * checked for the busy flag and the shown error, failed adds for which credentials get thrown
 * away, renames for the trimmed name and the reload they cause, and removals for going through the
 * environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Samples.h"
#include "FakeBackend.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/State/AppEnvironment.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using test::failureOf;
using test::makeAccount;
using NewAccount = AccountManagementViewModel::NewAccount;

// The one injected failure most tests share; a failure is checked by comparing its text with this
// error's description().
const ProviderError down = ProviderError::network("down");

class AccountManagementViewModelTest : public ::testing::Test {
protected:
    // Passing false leaves the IMAP flow default-constructed, which addIMAPAccount must treat as
    // not configured. The Gmail flow ignores the view model it is handed.
    std::unique_ptr<AccountManagementViewModel> makeViewModel(bool withIMAPFlow = true) {
        auto gmail = [this](AccountManagementViewModel&) {
            ++gmailFlows;
            // Reads gmailAnswer at call time, so a test that assigns a fresh promise gives the
            // next add a future that is still pending.
            return gmailAnswer.future();
        };
        AccountManagementViewModel::AddIMAPAccountFlow imap;
        if (withIMAPFlow)
            imap = [this](const IMAPCredentialBundle& bundle, const std::string& displayName) {
                // Kept in call order, so a test can check exactly what the sheet handed to the
                // flow.
                imapRequests.emplace_back(bundle, displayName);
                return imapAnswer.future();
            };
        return std::make_unique<AccountManagementViewModel>(env.get(), gmail, imap);
    }
    // The value a successful flow hands back: the account paired with an in-memory provider for
    // it.
    NewAccount connected(const Account& account) {
        return {account, std::make_shared<InMemoryMailProvider>(account)};
    }

    Account account = makeAccount("new@example.com");
    // The test holds this storage as well, so rename tests can read and seed the stored accounts
    // directly, below the backend.
    std::shared_ptr<test::FaultyStorageClient> storage = std::make_shared<test::FaultyStorageClient>();
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>(storage);
    std::unique_ptr<AppEnvironment> env = std::make_unique<AppEnvironment>(backend);
    Promise<NewAccount> gmailAnswer;
    Promise<NewAccount> imapAnswer;
    int gmailFlows = 0;
    std::vector<std::pair<IMAPCredentialBundle, std::string>> imapRequests;
};

TEST_F(AccountManagementViewModelTest, SuccessfulAddHandsTheAccountToTheEnvironmentAndClearsTheError) {
    auto vm = makeViewModel();
    backend->fail("addAccount", down);
    gmailAnswer.succeed(connected(account));
    failureOf(vm->addGmailAccount());
    ASSERT_TRUE(vm->addError().has_value());
    backend->stopFailing("addAccount");
    // Without a fresh promise the second flow's future would already be settled, and the test
    // could not catch the add while it is still running.
    gmailAnswer = Promise<NewAccount>();

    auto add = vm->addGmailAccount();
    // While the flow is pending, the add is marked busy and the error from the first attempt is
    // already cleared.
    EXPECT_TRUE(vm->isAdding());
    EXPECT_EQ(vm->addError(), std::nullopt);
    gmailAnswer.succeed(connected(account));
    awaitSuccess(add);

    EXPECT_FALSE(vm->isAdding());
    EXPECT_EQ(env->accounts(), std::vector<Account>{account});
    // Two: the failed add ran the flow as well.
    EXPECT_EQ(gmailFlows, 2);
}

TEST_F(AccountManagementViewModelTest, FailedFlowOrFailedAddIsShownAndReported) {
    auto vm = makeViewModel();
    gmailAnswer.fail(std::make_exception_ptr(down));
    EXPECT_EQ(failureOf(vm->addGmailAccount()), down.description());
    EXPECT_EQ(vm->addError(), down.description());
    EXPECT_FALSE(vm->isAdding());
    // A failing flow stops before the backend is asked to add anything.
    EXPECT_EQ(backend->callCount("addAccount"), 0);

    const auto refused = ProviderError::notAuthenticated();
    backend->fail("addAccount", refused);
    imapAnswer.succeed(connected(account));
    // The IMAP flow succeeds here, so the error comes from the backend refusing the add, and it is
    // shown the same way.
    EXPECT_EQ(failureOf(vm->addIMAPAccount(IMAPCredentialBundle{}, "Work")), refused.description());
    EXPECT_EQ(vm->addError(), refused.description());
    EXPECT_FALSE(vm->isAdding());
}

TEST_F(AccountManagementViewModelTest, IMAPAddPassesTheSheetsValuesToItsFlow) {
    auto vm = makeViewModel();
    const IMAPCredentialBundle bundle{"imap.example.com", 993, "ann", "secret"};
    imapAnswer.succeed(connected(account));

    awaitSuccess(vm->addIMAPAccount(bundle, "Work"));

    ASSERT_EQ(imapRequests.size(), 1u);
    EXPECT_EQ(imapRequests[0].first, bundle);
    EXPECT_EQ(imapRequests[0].second, "Work");
    EXPECT_EQ(env->accounts(), std::vector<Account>{account});
}

TEST_F(AccountManagementViewModelTest, IMAPAddWithoutAFlowFailsAndRecordsNothing) {
    auto vm = makeViewModel(false);
    // Leaves an error shown first, so the test can check that the missing flow does not overwrite
    // it.
    gmailAnswer.fail(std::make_exception_ptr(down));
    failureOf(vm->addGmailAccount());

    auto outcome = test::await(vm->addIMAPAccount(IMAPCredentialBundle{}, "Work"));

    ASSERT_TRUE(outcome.failed());
    try {
        std::rethrow_exception(outcome.error());
    } catch (const GenericError& error) {
        EXPECT_EQ(error.domain(), "Features");
        EXPECT_EQ(error.code(), -1);
        EXPECT_EQ(error.localizedDescription(), "IMAP onboarding flow not configured");
    } catch (...) {
        ADD_FAILURE() << "failed with " << describe(outcome.error());
    }
    // The earlier Gmail error still shows: failing for lack of a flow records nothing on the view
    // model.
    EXPECT_EQ(vm->addError(), down.description());
    EXPECT_FALSE(vm->isAdding());
}

// A failed add may still have stored its account: only the credentials of an account the backend
// does not hold are thrown away, and when that cannot be told they are kept.
struct FailedAddCase {
    std::string name;
    // Sets up the backend failures for the case; discarded says whether the account's id must
    // reach the discard callback.
    std::function<void(test::FakeBackend&)> inject;
    bool discarded;
};
// Lets gtest print a case by its name.
void PrintTo(const FailedAddCase& c, std::ostream* out) { *out << c.name; }

class AccountManagementFailedAdd : public AccountManagementViewModelTest,
                                   public ::testing::WithParamInterface<FailedAddCase> {};

TEST_P(AccountManagementFailedAdd, DiscardsTheCredentialsOnlyOfAnAccountNotStored) {
    std::mutex mutex;
    std::vector<UUID> discarded;  // guarded by `mutex`: the check runs on a worker
    auto vm = makeViewModel();
    vm->setDiscardCredentials([&](const Account& dropped) {
        std::lock_guard lock(mutex);
        discarded.push_back(dropped.id);
    });
    GetParam().inject(*backend);
    gmailAnswer.succeed(connected(account));

    EXPECT_EQ(failureOf(vm->addGmailAccount()), down.description());
    // Only once no call is running has the check finished, so `discarded` can be read safely.
    ASSERT_TRUE(test::waitForRunningCalls(0));  // the check, started before the add failed

    std::lock_guard lock(mutex);
    // Either exactly the new account's id or nothing at all.
    EXPECT_EQ(discarded, GetParam().discarded ? std::vector<UUID>{account.id} : std::vector<UUID>{});
    EXPECT_EQ(vm->addError(), down.description());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AccountManagementFailedAdd,
    ::testing::Values(
        FailedAddCase{"refused", [](test::FakeBackend& b) { b.fail("addAccount", down); }, true},
        FailedAddCase{"storedButNotListed", [](test::FakeBackend& b) { b.failNext("listAccounts", down); }, false},
        FailedAddCase{"refusedAndTheCheckCannotList",
                      [](test::FakeBackend& b) {
                          // The add is refused and the check cannot list either: it cannot tell
                          // whether the account is stored, so the credentials stay.
                          b.fail("addAccount", down);
                          b.fail("listAccounts", down);
                      },
                      false}),
    [](const auto& info) { return info.param.name; });

struct RenameCase {
    std::string name;
    std::string storedName;
    std::string typed;
    bool knownAccount;
    // When this is empty, the stored name must stay storedName and no reload may follow.
    std::optional<std::string> expectedStored;  // none: nothing is written
};

// Each case adds one more account to the shared storage; it is then found by its own id. The last
// case shows that trimming alone counts as a change: "  Work  " becomes "Work", which differs from
// the stored value.
TEST_F(AccountManagementViewModelTest, RenameStoresTheTrimmedNameOnlyWhenItChangesAnything) {
    const std::vector<RenameCase> cases{
        {"a new name, trimmed", "Work", "  Office \n", true, "Office"},
        {"only blanks", "Work", " \n\t", true, std::nullopt},
        {"the current name in blanks", "Work", "  Work  ", true, std::nullopt},
        {"an unlisted account", "Work", "Office", false, std::nullopt},
        {"a stored name with blanks, typed again", "  Work  ", "  Work  ", true, "Work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account listed = makeAccount("ann@example.com");
        listed.displayName = c.storedName;
        // Stored for the rename to overwrite, and listed by the backend so the environment knows
        // the account.
        storage->inner().insertAccount(listed);
        backend->setAccounts({listed});
        awaitSuccess(env->reload());
        // The reload count before the rename, so only the reloads the rename caused are compared.
        const int reloads = backend->callCount("listAccounts");
        auto vm = makeViewModel();

        awaitSuccess(vm->renameAccount(c.knownAccount ? listed.id : UUID::random(), c.typed));

        const auto stored = storage->inner().listAccounts();
        const auto found =
            std::find_if(stored.begin(), stored.end(), [&](const Account& a) { return a.id == listed.id; });
        ASSERT_NE(found, stored.end());
        EXPECT_EQ(found->displayName, c.expectedStored.value_or(c.storedName));
        // A written name causes exactly one reload, and a skipped write causes none.
        EXPECT_EQ(backend->callCount("listAccounts") - reloads, c.expectedStored ? 1 : 0);
    }
}

TEST_F(AccountManagementViewModelTest, FailedRenameIsReportedWithoutReloading) {
    storage->inner().insertAccount(account);
    backend->setAccounts({account});
    awaitSuccess(env->reload());
    // Fails the storage write beneath the backend rather than the backend call itself.
    storage->plan().fail("updateAccount", down);
    auto vm = makeViewModel();

    EXPECT_EQ(failureOf(vm->renameAccount(account.id, "Office")), down.description());

    // Only the setup reload: a failed rename does not reload the list.
    EXPECT_EQ(backend->callCount("listAccounts"), 1);
    // A rename failure goes to the caller, not into the add error.
    EXPECT_EQ(vm->addError(), std::nullopt);
}

// The scanner moves the stored cursor while the listed copy of the account stays as it was loaded:
// a rename must not put that copy's cursor back, or the mail that arrived meanwhile is never matched.
TEST(AccountRenameOverTheScanner, KeepsTheCursorThePollsMoved) {
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed" : "not renamed");
        auto storage = std::make_shared<InMemoryStorageClient>();
        Account account = makeAccount("ann@example.com");
        storage->insertAccount(account);
        auto provider = std::make_shared<InMemoryMailProvider>(account);
        storage->insertRule(test::makeRule(account.id, RuleClause::from(AddressMatch::domain("spam.example")),
                                           RuleDestination::spam()));
        auto backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{{account.id, provider}},
                                                      nullptr, nullptr, 3600);
        AppEnvironment env(backend);
        awaitSuccess(env.reload());  // the listed copy: no cursor yet
        // No Gmail flow: only renaming is used.
        AccountManagementViewModel vm(&env, nullptr);

        backend->refreshNow(account.id);  // the baseline
        // A second poll moves the stored cursor past the baseline.
        backend->refreshNow(account.id);
        // Delivered after the cursor moved, so only a cursor at least that new leads the next poll
        // to match it.
        provider->deliver({test::makeMessage(account.id, "m1", "offers@spam.example")});
        if (rename) awaitSuccess(vm.renameAccount(account.id, "Ann at work"));
        backend->refreshNow(account.id);

        // The rule moved m1 to spam, and one log entry was written, whether or not the rename
        // happened in between.
        EXPECT_EQ(provider->spamSnapshot(), std::vector<std::string>{"m1"});
        EXPECT_EQ(storage->listLogEntries(account.id, 10).size(), 1u);
        // "Someone" is the display name the account was stored with.
        EXPECT_EQ(storage->listAccounts().at(0).displayName, rename ? "Ann at work" : "Someone");
    }
}

TEST_F(AccountManagementViewModelTest, RemoveGoesThroughTheEnvironment) {
    backend->setAccounts({account});
    awaitSuccess(env->reload());
    auto vm = makeViewModel();
    awaitSuccess(vm->removeAccount(account.id));
    EXPECT_TRUE(env->accounts().empty());

    backend->fail("removeAccount", down);
    EXPECT_EQ(failureOf(vm->removeAccount(account.id)), down.description());
    // A failed removal goes to the caller and leaves the add error empty.
    EXPECT_EQ(vm->addError(), std::nullopt);
}

}  // namespace
}  // namespace qh
