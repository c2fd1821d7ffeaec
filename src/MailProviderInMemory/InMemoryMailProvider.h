#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MailProvider/MailProvider.h"

namespace qh {

// A complete mailbox held in memory: the fake mode's mailbox and the scripted mailbox of tests.
// `deliver` plays new mail in; the call records tell a driver what the engine asked for.
class InMemoryMailProvider : public MailProvider {
public:
    struct FolderMove {
        std::vector<MessageID> uids;
        std::string folder;
        bool operator==(const FolderMove&) const = default;
    };
    struct FolderRestore {
        MessageID uid;
        std::string folder;
        bool operator==(const FolderRestore&) const = default;
    };

    explicit InMemoryMailProvider(Account account) : account_(std::move(account)) {}

    // Puts messages into the inbox without queueing them as new mail.
    void seedInbox(const std::vector<Message>& messages);
    // Puts messages into the inbox and queues them for the next fetch.
    void deliver(const std::vector<Message>& messages);

    const Account& account() const override { return account_; }
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) override;
    void moveToSpam(const std::vector<MessageID>& ids) override;
    void restoreFromSpam(const MessageID& id) override;
    std::vector<Message> searchInbox(const Rule& rule) override;
    std::vector<Message> listInbox() override;
    // Copies only the newest, without their bodies.
    std::vector<Message> listNewestInbox(size_t limit) override;
    std::vector<std::string> listFolders() override;
    void createFolder(const std::string& name) override;
    void moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) override;
    void restoreFromFolder(const MessageID& id, const std::string& folder) override;
    std::string fetchBody(const MessageID& id) override;
    std::vector<MessageID> findMoved(const std::vector<MessageID>& ids,
                                     const std::optional<std::string>& folder) override;

    // Replaces the folder's whole contents.
    void seedFolder(const std::string& name, const std::vector<Message>& messages);
    std::vector<std::string> inboxSnapshot() const;
    std::vector<std::string> spamSnapshot() const;
    std::map<std::string, std::vector<std::string>> foldersSnapshot() const;

    int64_t listFoldersCalled() const;
    std::vector<std::string> createdFolders() const;
    std::vector<FolderMove> movesToFolder() const;
    std::vector<FolderRestore> restoresFromFolder() const;

private:
    using Store = std::unordered_map<MessageID, Message>;

    const Account account_;
    mutable std::mutex mutex_;
    std::vector<Message> pendingDeliveries_;
    Store inbox_;
    Store spam_;
    std::unordered_map<std::string, Store> folders_;
    int64_t cursorCounter_ = 0;
    int64_t listFoldersCalled_ = 0;
    std::vector<std::string> createdFolders_;
    std::vector<FolderMove> movesToFolder_;
    std::vector<FolderRestore> restoresFromFolder_;
};

}  // namespace qh
