/*
 * Shared support for the settings tests. It provides a desktop double that records each request
 * and answers through switches a test sets, a base fixture that installs the double for one test,
 * an account builder, a store that can refuse account writes, and a memory-backed local backend.
 * DesktopTest installs the double in SetUp and clears it in TearDown, so fixtures deriving from it
 * must call both base methods.
 */
#pragma once

#include <gtest/gtest.h>

#include <QUrl>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/Settings/DesktopServices.h"
#include "Common/LogMark.h"
#include "Core/Account.h"
#include "Core/StorageClient.h"
#include "Features/Backend/AppLog.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/StateTestSupport.h"

namespace qh::test {

// Records what the page asked of the desktop; answers as a test decides.
class RecordingDesktop : public DesktopServices {
public:
    // Returned as is by downloadsFolder; empty means no folder is known.
    std::optional<std::filesystem::path> downloads;
    // When false, composeMail records nothing and returns false, so callers must fall back.
    bool composerAvailable = false;
    // openWebPage's answer; each URL is recorded either way.
    bool browserOpens = true;

    std::vector<QUrl> webPages;
    std::vector<QUrl> mailLinks;
    std::vector<std::filesystem::path> revealed;
    std::vector<MailDraft> drafts;
    int terminations = 0;

    bool openWebPage(const QUrl& url) override {
        webPages.push_back(url);
        return browserOpens;
    }
    // Mail links are always recorded and always reported as opened.
    bool openMailLink(const QUrl& url) override {
        mailLinks.push_back(url);
        return true;
    }
    void revealFile(const std::filesystem::path& file) override { revealed.push_back(file); }
    std::optional<std::filesystem::path> downloadsFolder() override { return downloads; }
    bool composeMail(const MailDraft& draft) override {
        if (composerAvailable) drafts.push_back(draft);
        return composerAvailable;
    }
    void terminateApplication() override { ++terminations; }
};

// Installs a recording desktop for the life of a test.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override { setDesktopServices(desktop); }
    void TearDown() override { setDesktopServices(nullptr); }
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
};

inline Account testAccount(const std::string& name, ProviderKind provider = ProviderKind::imap,
                           AccountStatus status = AccountStatus::active) {
    // Each call draws a fresh random id, so two accounts with the same name still differ; the
    // address is the name at example.org.
    Account account;
    account.id = UUID::random();
    account.provider = provider;
    account.emailAddress = name + "@example.org";
    account.displayName = name;
    account.status = status;
    return account;
}

// A store whose account writes fail as the cloud mode's read-only cache does, or a full disk.
class ReadOnlyAccountsStorage : public InMemoryStorageClient {
public:
    // With refuseWrites set, updateAccount throws writeError; with refuseInserts set,
    // insertAccount throws a disk-full error. Otherwise both calls, and every other call, go to
    // the in-memory store.
    bool refuseWrites = false;
    std::string writeError = "The offline cache is read-only.";
    bool refuseInserts = false;
    void insertAccount(const Account& account) override {
        if (refuseInserts) throw GenericError("Test", -1, "disk full");
        InMemoryStorageClient::insertAccount(account);
    }
    void updateAccount(const Account& account) override {
        if (refuseWrites) throw GenericError("Test", -1, writeError);
        InMemoryStorageClient::updateAccount(account);
    }
};

// A local backend over memory that never polls during a test.
inline std::shared_ptr<LocalBackend> memoryBackend(std::shared_ptr<StorageClient> storage,
                                                   std::shared_ptr<IMAPCredentialStore> imapStore = nullptr) {
    // Forwards an optional IMAP credential store, which stays null for tests that store no IMAP
    // password.
    return std::make_shared<LocalBackend>(std::move(storage), LocalBackend::ProviderMap{}, nullptr,
                                          std::move(imapStore), 3600);
}

}  // namespace qh::test
