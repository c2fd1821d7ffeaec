/*
 * Tests adding an IMAP account through the settings page's dialog, against a real test IMAP server
 * over TLS. The first test wires a local backend over an on-disk store and the system keyring,
 * submits a wrong password and then the right one, and checks that the account appears while its
 * password lives only in the keyring. The second installs the global flow and keyring slots, using
 * a watched flow and a store that refuses inserts. It checks that a password the flow saved is
 * removed again when the account cannot be stored.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <iterator>

#include "App/Settings/AccountNameField.h"
#include "App/Settings/SettingsView.h"
#include "App/Settings/SheetStatusLine.h"
#include "App/Shell/CompositionRoot.h"
#include "Common/TempDir.h"
#include "Dovecot/DovecotServer.h"
#include "SettingsTestSupport.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using NewAccount = AccountManagementViewModel::NewAccount;

// Concatenates the raw bytes of every file directly in the folder, not in subfolders, so a test
// can search them for a secret.
std::string fileBytes(const std::filesystem::path& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// TLS that trusts the test server's own CA file.
IMAPConnection connectionTo(testing::DovecotServer& server) {
    return IMAPConnection{IMAPConnectionOptions{IMAPSecurity::tls, server.caFile(), 10}, nullptr};
}

// Fills the custom-server form of the page's IMAP dialog and submits it.
void submitIMAPSheet(SettingsView& page, testing::DovecotServer& server, const std::string& user,
                     const std::string& password) {
    AddIMAPSheetView* sheet = page.imapSheet();
    // Picks the custom entry by its visible text, which shows the host and port fields.
    sheet->serverPicker()->setCurrentIndex(sheet->serverPicker()->findText("Custom IMAP server"));
    sheet->hostField()->setText("127.0.0.1");
    sheet->portField()->setText(QString::number(server.port()));
    sheet->usernameField()->setText(QString::fromStdString(user));
    sheet->passwordField()->setText(QString::fromStdString(password));
    sheet->displayNameField()->setText("Work mail");
    sheet->addButton()->click();
}

TEST(IMAPDialog, AddsTheAccountWithItsPasswordOnlyInTheKeyring) {
    auto& server = testing::DovecotServer::shared();
    // createUser returns the name and password used below.
    const auto user = server.createUser("dialog");
    test::TempDir folder("qh-dialog");
    auto storage = std::make_shared<SwiftDataStorageClient>(StorageContainer::make(folder / "store.sqlite"));
    auto keyring = std::make_shared<SystemKeychainIMAPCredentialStore>("org.quillharbor.Quillharbor.test");
    auto backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, keyring, 3600);
    AppEnvironment env(backend);
    SettingsContext context;
    // The flow is built on demand with the same keyring the backend holds, so the password it
    // stores can be loaded through that keyring.
    context.imapAddAccountFlow = [&] { return localIMAPAddAccountFlow(keyring, connectionTo(server)); };
    SettingsView page(&env, context);
    page.show();

    page.showIMAPSheet();
    AddIMAPSheetView* sheet = page.imapSheet();
    ASSERT_TRUE(sheet);
    // A wrong password first, so the server refuses the login.
    submitIMAPSheet(page, server, user.name, user.password + "-wrong");
    // Waits until the view model's add attempt ends before checking the dialog.
    ASSERT_TRUE(test::processEventsUntil([&] { return !page.viewModel()->isAdding(); }));
    ASSERT_TRUE(page.imapSheet()) << "a refused login keeps the dialog open";
    EXPECT_FALSE(sheet->statusLine()->errorText().isEmpty());
    EXPECT_TRUE(env.accounts().empty());

    sheet->passwordField()->setText(QString::fromStdString(user.password));
    sheet->addButton()->click();
    // A successful add closes the dialog, so its disappearance is the wait condition.
    ASSERT_TRUE(test::processEventsUntil([&] { return !page.imapSheet(); }));

    ASSERT_EQ(env.accounts().size(), 1u);
    const Account& account = env.accounts().front();
    EXPECT_EQ(account.displayName, "Work mail");
    EXPECT_EQ(account.emailAddress, user.name);
    ASSERT_EQ(page.rows().size(), 1u);
    EXPECT_EQ(page.rows().front()->nameField()->text(), "Work mail");
    // The keyring holds host, port, user and password under the new account's id.
    EXPECT_EQ(keyring->load(account.id),
              (IMAPCredentialBundle{"127.0.0.1", server.port(), user.name, user.password}));
    // Scans every file in the store's folder for the plain password.
    EXPECT_EQ(fileBytes(folder.path()).find(user.password), std::string::npos) << "the password is in the store";
    // Stops the backend explicitly while its storage and folder still exist.
    backend->stop();
}

// The local mode's slots, emptied again after each test.
class IMAPDialogInLocalMode : public ::testing::Test {
protected:
    // Clears the global slots so a later test does not pick up this test's flow or keyring.
    void TearDown() override {
        imapAddAccountFlow = nullptr;
        localIMAPCredentialStore.reset();
    }
};

TEST_F(IMAPDialogInLocalMode, AnAccountThatCannotBeStoredLeavesNoPasswordInTheKeyring) {
    auto& server = testing::DovecotServer::shared();
    const auto user = server.createUser("dialog-refused");
    auto storage = std::make_shared<test::ReadOnlyAccountsStorage>();
    storage->refuseInserts = true;  // as a full disk would, after the flow saved the password
    AppEnvironment env(test::memoryBackend(storage));
    auto keyring = std::make_shared<SystemKeychainIMAPCredentialStore>("org.quillharbor.Quillharbor.test");
    // settingsContextFromSlots reads these globals, so the page uses this keyring and the flow
    // below.
    localIMAPCredentialStore = keyring;
    // The composition root's flow, watched: which account it made and whether its password was saved.
    std::optional<UUID> made;
    bool saved = false;
    // Wraps the real flow: on success it records the new account's id and whether the keyring held
    // its password at that moment, then passes the outcome on unchanged.
    imapAddAccountFlow = [&, flow = localIMAPAddAccountFlow(keyring, connectionTo(server))](
                             const IMAPCredentialBundle& bundle, const std::string& displayName) {
        Promise<NewAccount> done;
        // done is captured by value into the callback, which settles it with the very outcome the
        // flow produced.
        whenDone(qApp, flow(bundle, displayName), [&, done](Outcome<NewAccount> outcome) {
            if (!outcome.failed()) {
                made = outcome.value().account.id;
                saved = keyring->load(*made).has_value();
            }
            done.settle(std::move(outcome));
        });
        return done.future();
    };
    SettingsView page(&env, settingsContextFromSlots());
    page.show();

    page.showIMAPSheet();
    ASSERT_TRUE(page.imapSheet());
    submitIMAPSheet(page, server, user.name, user.password);
    // Waits both for the flow to report an account and for the view model to finish, since the
    // insert fails only after the flow has succeeded.
    ASSERT_TRUE(test::processEventsUntil([&] { return made && !page.viewModel()->isAdding(); }));
    EXPECT_TRUE(saved);
    EXPECT_TRUE(env.accounts().empty());
    EXPECT_TRUE(page.imapSheet()) << "the failure keeps the dialog open";
    // The password is removed after the failed insert, so the test polls until loading it yields
    // nothing.
    EXPECT_TRUE(test::processEventsUntil([&] { return !keyring->load(*made); }));
}

}  // namespace
}  // namespace qh
