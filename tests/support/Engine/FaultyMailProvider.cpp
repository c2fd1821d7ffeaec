#include "Engine/FaultyMailProvider.h"

namespace qh::test {
namespace {

std::string joined(const std::vector<MessageID>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ',';
        out += id.value;
    }
    return out;
}

}  // namespace

FetchedBatch FaultyMailProvider::fetchNewMessages(const std::optional<SyncCursor>& cursor) {
    plan_.enter("fetchNewMessages", cursor ? cursor->raw : "none");
    auto batch = inner_->fetchNewMessages(cursor);
    if (bodiesOut_)
        for (auto& message : batch.messages) message.bodyText.clear();
    return batch;
}
void FaultyMailProvider::addBodyTexts(std::vector<Message>& messages) {
    std::vector<MessageID> ids;
    for (const auto& message : messages) ids.push_back(message.id);
    plan_.enter("addBodyTexts", joined(ids));
    for (auto& message : messages) message.bodyText = inner_->fetchBody(message.id);
}
void FaultyMailProvider::moveToSpam(const std::vector<MessageID>& ids) {
    plan_.enter("moveToSpam", joined(ids));
    inner_->moveToSpam(ids);
}
void FaultyMailProvider::restoreFromSpam(const MessageID& id) {
    plan_.enter("restoreFromSpam", id.value);
    inner_->restoreFromSpam(id);
}
std::vector<Message> FaultyMailProvider::searchInbox(const Rule& rule) {
    plan_.enter("searchInbox");
    return inner_->searchInbox(rule);
}
std::vector<Message> FaultyMailProvider::listInbox() {
    plan_.enter("listInbox");
    return inner_->listInbox();
}
std::vector<std::string> FaultyMailProvider::listFolders() {
    plan_.enter("listFolders");
    return inner_->listFolders();
}
void FaultyMailProvider::createFolder(const std::string& name) {
    plan_.enter("createFolder", name);
    inner_->createFolder(name);
    std::lock_guard lock(mutex_);
    missing_.erase(name);
}
void FaultyMailProvider::moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) {
    plan_.enter("moveToFolder", folder + " " + joined(ids));
    std::function<void()> missing;
    {
        std::lock_guard lock(mutex_);
        if (auto it = missing_.find(folder); it != missing_.end()) missing = it->second;
    }
    if (missing) missing();
    inner_->moveToFolder(ids, folder);
}
void FaultyMailProvider::restoreFromFolder(const MessageID& id, const std::string& folder) {
    plan_.enter("restoreFromFolder", folder + " " + id.value);
    inner_->restoreFromFolder(id, folder);
}
std::string FaultyMailProvider::fetchBody(const MessageID& id) {
    plan_.enter("fetchBody", id.value);
    return inner_->fetchBody(id);
}

std::vector<MessageID> FaultyMailProvider::findMoved(const std::vector<MessageID>& ids,
                                                     const std::optional<std::string>& folder) {
    plan_.enter("findMoved", folder.value_or("spam") + " " + joined(ids));
    return inner_->findMoved(ids, folder);
}

void FaultyMailProvider::forgetAccountRecords() {
    plan_.enter("forgetAccountRecords");
    inner_->forgetAccountRecords();
}

}  // namespace qh::test
