#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Engine/FaultPlan.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

namespace qh::test {

// An in-memory mailbox whose calls are recorded and can fail. Calls are recorded with their
// arguments: "moveToFolder Lists m1", "moveToSpam m1,m2", "fetchNewMessages c1" / "none".
class FaultyMailProvider : public MailProvider {
public:
    explicit FaultyMailProvider(Account account, std::shared_ptr<Journal> journal = nullptr)
        : inner_(std::make_shared<InMemoryMailProvider>(std::move(account))), plan_("provider ", std::move(journal)) {}

    FaultPlan& plan() { return plan_; }
    InMemoryMailProvider& inner() { return *inner_; }

    // Moves into `folder` fail with `error` until the folder is created through this provider.
    template <class E>
    void makeFolderMissing(const std::string& folder, E error) {
        std::lock_guard lock(mutex_);
        missing_[folder] = [error] { throw error; };
    }

    // From now on new mail comes without body text, which only `addBodyTexts` fills in.
    void leaveBodiesOut() { bodiesOut_ = true; }

    const Account& account() const override { return inner_->account(); }
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) override;
    void addBodyTexts(std::vector<Message>& messages) override;
    void moveToSpam(const std::vector<MessageID>& ids) override;
    void restoreFromSpam(const MessageID& id) override;
    std::vector<Message> searchInbox(const Rule& rule) override;
    std::vector<Message> listInbox() override;
    std::vector<std::string> listFolders() override;
    void createFolder(const std::string& name) override;
    void moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) override;
    void restoreFromFolder(const MessageID& id, const std::string& folder) override;
    std::string fetchBody(const MessageID& id) override;
    std::vector<MessageID> findMoved(const std::vector<MessageID>& ids,
                                     const std::optional<std::string>& folder) override;
    void forgetAccountRecords() override;

private:
    std::shared_ptr<InMemoryMailProvider> inner_;
    FaultPlan plan_;
    std::mutex mutex_;
    std::map<std::string, std::function<void()>> missing_;
    bool bodiesOut_ = false;
};

}  // namespace qh::test
