/*
 * Covers buildLocalStack and the settings it reads: how the fake-mode variable is parsed, which
 * stored accounts get providers, which keychain failures stop start-up, where Gmail client
 * settings come from, what fake mode leaves untouched, how unreadable move-journal lines are
 * logged, and what an unusable data folder does. Each test writes a config file first and may seed
 * the real store with accounts before building the stack.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "App/Shell/LocalStack.h"
#include "CompositionFixture.h"
#include "Core/Error.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The error text expected whenever no usable client settings are found and the built-in ones are
// placeholders.
constexpr const char* placeholderText = "OAuth credentials not configured. See docs/setup/google-oauth.md.";

class LocalStackTest : public test::CompositionFixture {
protected:
    // The client ID id-from-file that the provider test expects comes from this file.
    void SetUp() override { writeConfig(); }

    // Accounts put into the real store beforehand, as an earlier run left them.
    void storeAccounts(const std::vector<Account>& accounts) {
        // The store is opened in the folder before buildLocalStack has made it.
        fs::create_directories(settings.dataFolder);
        SwiftDataStorageClient store(StorageContainer::make(settings.dataFolder / storeFileName));
        for (const Account& account : accounts) store.insertAccount(account);
    }

    // Random id, with the address doubling as display name; status and the remaining fields keep
    // their defaults.
    static Account account(ProviderKind kind, const std::string& address) {
        Account a;
        a.id = UUID::random();
        a.provider = kind;
        a.emailAddress = address;
        a.displayName = address;
        return a;
    }

};

// Only the exact text 1 switches fake mode on: true, 01, an empty value, a leading space and an
// unset variable all leave it off.
TEST_F(LocalStackTest, OnlyExactlyOneSelectsFakeMode) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {std::nullopt, false}};
    for (const auto& [value, fake] : cases) {
        // Cleared on each pass so an earlier case's value never carries over.
        environment.clear();
        if (value) environment["QUILLHARBOR_USE_FAKE"] = *value;
        EXPECT_EQ(settings.usesFakeMode(), fake) << value.value_or("(unset)");
    }
}

TEST_F(LocalStackTest, ProvidersForStoredAccounts) {
    Account gmail = account(ProviderKind::gmail, "g@example.com");
    Account imap = account(ProviderKind::imap, "i@example.com");
    Account imapWithoutSecret = account(ProviderKind::imap, "nosecret@example.com");
    storeAccounts({gmail, imap, imapWithoutSecret});
    // Only the second IMAP account gets a password, so the third has nothing to load.
    SystemKeychainIMAPCredentialStore(applicationIdentifier, secrets)
        .save({"imap.example.com", 993, "i@example.com", "pw"}, imap.id);

    LocalStack stack = buildLocalStack(settings);
    ASSERT_TRUE(stack.backend);
    EXPECT_TRUE(stack.backend->provider(gmail.id));
    EXPECT_TRUE(stack.backend->provider(imap.id));
    EXPECT_FALSE(stack.backend->provider(imapWithoutSecret.id)) << "no credentials: no provider, and no failure";
    // Two IMAP accounts mean two lookups; the Gmail account's tokens are not read while the stack
    // is built.
    EXPECT_EQ(secrets->calls(InMemorySecretBackend::Operation::copyMatching), 2) << "no Gmail token is read";
    ASSERT_TRUE(stack.gmail);
    EXPECT_EQ(stack.gmail->config.clientID, "id-from-file");
    ASSERT_TRUE(stack.imap.journal) << "IMAP providers remember their moves in the data folder";
}

TEST_F(LocalStackTest, KeychainFailuresOtherThanAMissingItemEndTheStartUp) {
    storeAccounts({account(ProviderKind::imap, "i@example.com")});
    // A failure other than a missing item, which buildLocalStack raises instead of skipping the
    // account.
    secrets->forceStatus(InMemorySecretBackend::Operation::copyMatching, SecretStatus::interactionNotAllowed);
    EXPECT_THROW(buildLocalStack(settings), KeychainError);
}

TEST_F(LocalStackTest, ClientSettingsComeFromAUsableFileElseTheBuiltInOnes) {
    // With real built-in settings the fallback would succeed, and the failing cases would not
    // hold.
    if (!OAuthClientConfig::builtIn().isPlaceholder()) GTEST_SKIP() << "this build has real built-in settings";
    struct Case {
        const char* name;
        std::optional<std::string> dict;  // none: no file
        std::optional<std::string> clientID;
    };
    const std::vector<Case> cases = {
        {"usable file", "<dict><key>OAuthClientID</key><string>a</string><key>OAuthClientSecret</key><string>b</string></dict>",
         "a"},
        {"empty secret", "<dict><key>OAuthClientID</key><string>a</string><key>OAuthClientSecret</key><string></string></dict>",
         std::nullopt},
        {"not a property list", "<dict><key>OAuthClientID", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts with no file, so an earlier case's file is never read. The empty secret
        // case has the ID a but a blank secret, so, like a broken or missing file, it falls back
        // to the built-in settings and fails with the placeholder text.
        fs::remove(configFile());
        if (c.dict) writeConfig(*c.dict);
        if (c.clientID) {
            EXPECT_EQ(loadGmailOAuthConfig(settings).clientID, *c.clientID) << c.name;
            continue;
        }
        try {
            loadGmailOAuthConfig(settings);
            ADD_FAILURE() << c.name << ": the placeholder build must fail";
        } catch (const GmailProviderError& error) {
            EXPECT_EQ(error.kind(), GmailProviderError::Kind::oauthFailed) << c.name;
            EXPECT_EQ(error.text(), placeholderText) << c.name;
        }
    }
    // The start-up goes on without Gmail sign-in; a stored Gmail account fails its calls with the text.
    fs::remove(configFile());
    Account gmail = account(ProviderKind::gmail, "g@example.com");
    storeAccounts({gmail});
    // With no file the stack still builds and keeps the text in gmailUnavailable; the Gmail
    // account gets a provider that throws it on use.
    LocalStack stack = buildLocalStack(settings);
    EXPECT_FALSE(stack.gmail);
    EXPECT_EQ(stack.gmailUnavailable, placeholderText);
    ASSERT_TRUE(stack.backend->provider(gmail.id));
    try {
        stack.backend->provider(gmail.id)->fetchNewMessages(std::nullopt);
        ADD_FAILURE() << "a Gmail account cannot sync without a client";
    } catch (const GmailProviderError& error) {
        EXPECT_EQ(error.kind(), GmailProviderError::Kind::oauthFailed);
        EXPECT_EQ(error.text(), placeholderText);
    }
}

TEST_F(LocalStackTest, FakeModeOpensItsOwnStoreAndNoKeychain) {
    Account real = account(ProviderKind::imap, "real@example.com");
    storeAccounts({real});
    // The real store's write time shows that fake mode never writes it.
    const auto realStoreBefore = fs::last_write_time(settings.dataFolder / storeFileName);
    // Set only after the real store was seeded, so storeAccounts wrote the real file.
    environment["QUILLHARBOR_USE_FAKE"] = "1";

    LocalStack stack = buildLocalStack(settings);
    EXPECT_TRUE(stack.storage->listAccounts().empty()) << "the real accounts are not in the demo store";
    EXPECT_TRUE(fs::exists(settings.dataFolder / fakeStoreFileName));
    EXPECT_FALSE(stack.tokenStore);
    EXPECT_FALSE(stack.imapCredStore);
    EXPECT_FALSE(stack.gmail) << "fake mode loads no client settings";
    EXPECT_EQ(fs::last_write_time(settings.dataFolder / storeFileName), realStoreBefore);
    EXPECT_EQ(secrets->itemCount(), 0u);
}

// What unreadable lines of the move journal held is gone once it is opened: the log says how much.
TEST_F(LocalStackTest, UnreadableMoveJournalLinesAreCountedInTheLog) {
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::string> line;
    };
    const std::string record = "{\"account\":\"" + UUID::random().uuidString() +
                               "\",\"inboxUIDValidity\":7,\"inboxUID\":42,\"mailbox\":\"Junk\","
                               "\"mailboxUIDValidity\":11,\"uid\":100}\n";
    // The second text holds three lines: a good record, one cut off inside a string, and a copy of
    // the record with inboxUID 42 replaced by 1e30. The last two count as dropped=2, while the
    // readable text logs nothing.
    for (const Case& c :
         {Case{"readable", record, std::nullopt},
          Case{"cut short and out of range", record + "{\"account\": \"cut\n" + record.substr(0, record.find("42")) +
                                                "1e30" + record.substr(record.find("42") + 2),
               "openMoveJournal dropped=2 unreadable lines"}}) {
        SCOPED_TRACE(c.label);
        fs::create_directories(settings.dataFolder);
        // Overwrites the journal on each pass.
        std::ofstream(settings.dataFolder / moveJournalFileName) << c.text;
        // Taken before the build so that entries from earlier passes are not counted.
        const Date since = Date::now();
        LocalStack stack = buildLocalStack(settings);
        std::vector<std::string> lines;
        for (const auto& entry : processLogBuffer().entries(since, AppLog::subsystem))
            if (entry.message.starts_with("openMoveJournal")) lines.push_back(entry.message);
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    }
}

TEST_F(LocalStackTest, AnUnusableDataFolderEndsTheStartUp) {
    // The filesystem error propagates out of buildLocalStack.
    makeDataFolderUnusable();
    EXPECT_THROW(buildLocalStack(settings), fs::filesystem_error);
}

}  // namespace
}  // namespace qh
