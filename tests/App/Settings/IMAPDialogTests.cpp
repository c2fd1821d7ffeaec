#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <iterator>

#include "App/Settings/AccountNameField.h"
#include "App/Settings/SettingsView.h"
#include "App/Settings/SheetStatusLine.h"
#include "Common/TempDir.h"
#include "Dovecot/DovecotServer.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "SettingsTestSupport.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using NewAccount = AccountManagementViewModel::NewAccount;

std::string fileBytes(const std::filesystem::path& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// The local IMAP add: the credential check by listing the inbox, then the keyring.
AccountManagementViewModel::AddIMAPAccountFlow localIMAPFlow(std::shared_ptr<IMAPCredentialStore> store,
                                                             IMAPConnectionOptions options) {
    return [store, options](const IMAPCredentialBundle& bundle, const std::string& displayName) {
        return runBlocking([store, options, bundle, displayName] {
            const Account account{UUID::random(), ProviderKind::imap, bundle.username, displayName,
                                  AccountStatus::active, 180, std::nullopt};
            auto provider = std::make_shared<IMAPMailProvider>(
                account, bundle, std::make_shared<PostlynIMAPClient>(bundle.host, bundle.port, options));
            provider->listInbox();
            store->save(bundle, account.id);
            return NewAccount{account, provider};
        });
    };
}

TEST(IMAPDialog, AddsTheAccountWithItsPasswordOnlyInTheKeyring) {
    auto& server = testing::DovecotServer::shared();
    const auto user = server.createUser("dialog");
    test::TempDir folder("qh-dialog");
    auto storage = std::make_shared<SwiftDataStorageClient>(StorageContainer::make(folder / "store.sqlite"));
    auto keyring = std::make_shared<SystemKeychainIMAPCredentialStore>("org.quillharbor.Quillharbor.test");
    auto backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, keyring, 3600);
    AppEnvironment env(backend);
    SettingsContext context;
    context.imapAddAccountFlow = [&] {
        return localIMAPFlow(keyring, IMAPConnectionOptions{IMAPSecurity::tls, server.caFile(), 10});
    };
    SettingsView page(&env, context);
    page.show();

    page.showIMAPSheet();
    AddIMAPSheetView* sheet = page.imapSheet();
    ASSERT_TRUE(sheet);
    sheet->serverPicker()->setCurrentIndex(sheet->serverPicker()->findText("Custom IMAP server"));
    sheet->hostField()->setText("127.0.0.1");
    sheet->portField()->setText(QString::number(server.port()));
    sheet->usernameField()->setText(QString::fromStdString(user.name));
    sheet->passwordField()->setText(QString::fromStdString(user.password) + "-wrong");
    sheet->displayNameField()->setText("Work mail");

    sheet->addButton()->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return !page.viewModel()->isAdding(); }));
    ASSERT_TRUE(page.imapSheet()) << "a refused login keeps the dialog open";
    EXPECT_FALSE(sheet->statusLine()->errorText().isEmpty());
    EXPECT_TRUE(env.accounts().empty());

    sheet->passwordField()->setText(QString::fromStdString(user.password));
    sheet->addButton()->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return !page.imapSheet(); }));

    ASSERT_EQ(env.accounts().size(), 1u);
    const Account& account = env.accounts().front();
    EXPECT_EQ(account.displayName, "Work mail");
    EXPECT_EQ(account.emailAddress, user.name);
    ASSERT_EQ(page.rows().size(), 1u);
    EXPECT_EQ(page.rows().front()->nameField()->text(), "Work mail");
    EXPECT_EQ(keyring->load(account.id),
              (IMAPCredentialBundle{"127.0.0.1", server.port(), user.name, user.password}));
    EXPECT_EQ(fileBytes(folder.path()).find(user.password), std::string::npos) << "the password is in the store";
    backend->stop();
}

}  // namespace
}  // namespace qh
