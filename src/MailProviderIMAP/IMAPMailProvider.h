#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "MailProvider/MailProvider.h"
#include "MailProviderIMAP/FolderDiscovery.h"
#include "MailProviderIMAP/IMAPClient.h"
#include "MailProviderIMAP/IMAPCredentials.h"

namespace qh {

// One IMAP account's mailbox. Message ids carry the INBOX UID; the cursor is the highest INBOX
// UID already handed out. Operations run one after another (the selected mailbox is shared
// state of the connection), and a lost connection is reopened once per operation.
class IMAPMailProvider final : public MailProvider {
public:
    IMAPMailProvider(Account account, IMAPCredentials credentials, std::shared_ptr<IMAPClient> client,
                     int pageSize = 50);

    const Account& account() const override { return account_; }
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) override;
    void moveToSpam(const std::vector<MessageID>& ids) override;
    void restoreFromSpam(const MessageID& id) override;
    std::vector<Message> searchInbox(const Rule& rule) override;
    std::vector<Message> listInbox() override;
    std::vector<std::string> listFolders() override;
    void createFolder(const std::string& name) override;
    void moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) override;
    void restoreFromFolder(const MessageID& id, const std::string& folder) override;
    std::string fetchBody(const MessageID& id) override;

    // The keyword a moved message carries so that a restore finds exactly it again.
    static std::string movedMarker(uint32_t inboxUIDValidity, UID inboxUID);

private:
    void ensureConnected();
    void moveUIDs(const std::vector<UID>& uids, const std::string& destination);
    void restore(const MessageID& id, const std::string& mailbox);
    template <class Body>
    auto run(Body&& body) -> decltype(body());

    const Account account_;
    const IMAPCredentials credentials_;
    const std::shared_ptr<IMAPClient> client_;
    const int pageSize_;

    std::recursive_mutex mutex_;
    bool connected_ = false;
    std::optional<IMAPFolderMap> folderMap_;
    std::optional<uint32_t> inboxUIDValidity_;
    // Where this process moved a message (id value to mailbox), so its body can still be read.
    std::map<std::string, std::string> movedTo_;
};

}  // namespace qh
