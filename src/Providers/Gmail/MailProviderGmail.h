#pragma once

#include "MailProvider/MailProvider.h"
#include "Providers/Gmail/GmailWire.h"
#include "Providers/Gmail/HTTPClient.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// The mail provider of one Gmail account over the Gmail REST API. A folder is a user label, spam is
// the system label "SPAM" and the inbox the system label "INBOX".
class MailProviderGmail final : public MailProvider {
public:
    static constexpr const char* defaultAPIBase = "https://gmail.googleapis.com/gmail/v1/users/me";
    static constexpr int maxConcurrentMessageFetches = 6;
    // Gmail refuses a batchModify with more ids than this.
    static constexpr int maxBatchModifyIDs = 1000;

    MailProviderGmail(Account account, std::shared_ptr<HTTPClient> httpClient, int pageSize,
                      std::string apiBase = defaultAPIBase);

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

    struct Profile {
        std::string emailAddress;
        std::optional<std::string> historyID;
    };
    // The signed-in address and current history id, without a provider (the add-account flows).
    static Profile fetchProfile(HTTPClient& httpClient, const std::string& apiBase = defaultAPIBase);

    std::string labelID(const std::string& name);

    // Fails with ProviderError or GmailProviderError::unexpectedStatus for anything but 2xx.
    static void checkStatus(const HTTPResponse& response, const std::string& body);
    // The search text for a rule. Values are quoted where needed, and a double quote inside a
    // value is dropped, so rule text can never add search operators of its own.
    static std::string gmailSearchQuery(const Rule& rule);
    static bool ruleMatches(const Rule& rule, const Message& message);

private:
    HTTPRequest makeRequest(const std::string& method, const std::vector<std::string>& path,
                            const std::vector<std::pair<std::string, std::string>>& query = {},
                            const std::optional<Json>& body = std::nullopt) const;
    HTTPResult sendChecked(const HTTPRequest& request);
    Message fetchFullMessage(const std::string& id);
    FetchedBatch baseline();
    void batchModify(const std::vector<MessageID>& ids, const std::string& add, const std::string& remove);
    void modify(const MessageID& id, const std::string& add, const std::string& remove);

    const Account account_;
    const std::shared_ptr<HTTPClient> httpClient_;
    const int pageSize_;
    const std::string apiBase_;
    std::mutex mutex_;
};

} // namespace qh
