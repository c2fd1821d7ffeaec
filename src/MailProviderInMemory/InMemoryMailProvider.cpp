#include "MailProviderInMemory/InMemoryMailProvider.h"

#include <algorithm>

#include "Core/Text.h"
#include "Rules/RuleEngine.h"

namespace qh {
namespace {

std::vector<std::string> sortedValues(const std::unordered_map<MessageID, Message>& store) {
    std::vector<std::string> out;
    out.reserve(store.size());
    for (const auto& [id, message] : store) out.push_back(id.value);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
    return out;
}

}  // namespace

void InMemoryMailProvider::seedInbox(const std::vector<Message>& messages) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) inbox_.insert_or_assign(m.id, m);
}

void InMemoryMailProvider::deliver(const std::vector<Message>& messages) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
        inbox_.insert_or_assign(m.id, m);
        pendingDeliveries_.push_back(m);
    }
}

FetchedBatch InMemoryMailProvider::fetchNewMessages(const std::optional<SyncCursor>& cursor) {
    std::lock_guard lock(mutex_);
    FetchedBatch batch;
    // Without a cursor this is the baseline: what was queued before it is never handed out.
    if (cursor) batch.messages = std::move(pendingDeliveries_);
    pendingDeliveries_.clear();
    ++cursorCounter_;
    batch.newCursor = SyncCursor{std::string("c").append(std::to_string(cursorCounter_))};
    return batch;
}

void InMemoryMailProvider::moveToSpam(const std::vector<MessageID>& ids) {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
        auto node = inbox_.extract(id);
        if (!node.empty()) spam_.insert_or_assign(id, std::move(node.mapped()));
    }
}

void InMemoryMailProvider::restoreFromSpam(const MessageID& id) {
    std::lock_guard lock(mutex_);
    auto node = spam_.extract(id);
    if (!node.empty()) {
        inbox_.insert_or_assign(id, std::move(node.mapped()));
        return;
    }
    if (inbox_.contains(id)) return;
    throw ProviderError::messageNotFound();
}

std::vector<Message> InMemoryMailProvider::searchInbox(const Rule& rule) {
    std::lock_guard lock(mutex_);
    const std::vector<Rule> rules{rule};
    std::vector<Message> out;
    for (const auto& [id, message] : inbox_)
        if (RuleEngine::firstMatch(message, rules)) out.push_back(message);
    return out;
}

std::vector<Message> InMemoryMailProvider::listInbox() {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    out.reserve(inbox_.size());
    for (const auto& [id, message] : inbox_) out.push_back(message);
    std::stable_sort(out.begin(), out.end(),
                     [](const Message& a, const Message& b) { return a.receivedAt > b.receivedAt; });
    return out;
}

std::vector<Message> InMemoryMailProvider::listNewestInbox(size_t limit) {
    std::lock_guard lock(mutex_);
    // The same order as listInbox: by time, then in the order the inbox yields them.
    std::vector<const Message*> order;
    order.reserve(inbox_.size());
    for (const auto& [id, message] : inbox_) order.push_back(&message);
    std::vector<size_t> positions(order.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    const auto kept = positions.begin() + static_cast<std::ptrdiff_t>(std::min(limit, positions.size()));
    std::partial_sort(positions.begin(), kept, positions.end(), [&](size_t a, size_t b) {
        if (order[a]->receivedAt != order[b]->receivedAt) return order[a]->receivedAt > order[b]->receivedAt;
        return a < b;
    });
    std::vector<Message> newest;
    newest.reserve(static_cast<size_t>(kept - positions.begin()));
    for (auto at = positions.begin(); at != kept; ++at) {
        const Message& message = *order[*at];
        newest.push_back(Message{message.id, message.accountID, message.from, message.to, message.subject, {},
                                 message.receivedAt});
    }
    return newest;
}

std::vector<std::string> InMemoryMailProvider::listFolders() {
    std::lock_guard lock(mutex_);
    ++listFoldersCalled_;
    std::vector<std::string> out;
    out.reserve(folders_.size());
    for (const auto& [name, contents] : folders_) out.push_back(name);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
    return out;
}

void InMemoryMailProvider::createFolder(const std::string& name) {
    std::lock_guard lock(mutex_);
    folders_.try_emplace(name);
    createdFolders_.push_back(name);
}

void InMemoryMailProvider::moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) {
    std::lock_guard lock(mutex_);
    movesToFolder_.push_back(FolderMove{ids, folder});
    auto& target = folders_[folder];
    for (const auto& id : ids) {
        auto node = inbox_.extract(id);
        if (!node.empty()) target.insert_or_assign(id, std::move(node.mapped()));
    }
}

void InMemoryMailProvider::restoreFromFolder(const MessageID& id, const std::string& folder) {
    std::lock_guard lock(mutex_);
    restoresFromFolder_.push_back(FolderRestore{id, folder});
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    auto node = it->second.extract(id);
    if (!node.empty()) inbox_.insert_or_assign(id, std::move(node.mapped()));
}

std::string InMemoryMailProvider::fetchBody(const MessageID& id) {
    std::lock_guard lock(mutex_);
    if (auto it = inbox_.find(id); it != inbox_.end()) return it->second.bodyText;
    if (auto it = spam_.find(id); it != spam_.end()) return it->second.bodyText;
    for (const auto& [name, contents] : folders_)
        if (auto it = contents.find(id); it != contents.end()) return it->second.bodyText;
    return {};
}

void InMemoryMailProvider::seedFolder(const std::string& name, const std::vector<Message>& messages) {
    std::lock_guard lock(mutex_);
    Store contents;
    for (const auto& m : messages) contents.insert_or_assign(m.id, m);
    folders_[name] = std::move(contents);
}

std::vector<std::string> InMemoryMailProvider::inboxSnapshot() const {
    std::lock_guard lock(mutex_);
    return sortedValues(inbox_);
}

std::vector<std::string> InMemoryMailProvider::spamSnapshot() const {
    std::lock_guard lock(mutex_);
    return sortedValues(spam_);
}

std::map<std::string, std::vector<std::string>> InMemoryMailProvider::foldersSnapshot() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [name, contents] : folders_) out.emplace(name, sortedValues(contents));
    return out;
}

int64_t InMemoryMailProvider::listFoldersCalled() const {
    std::lock_guard lock(mutex_);
    return listFoldersCalled_;
}

std::vector<std::string> InMemoryMailProvider::createdFolders() const {
    std::lock_guard lock(mutex_);
    return createdFolders_;
}

std::vector<InMemoryMailProvider::FolderMove> InMemoryMailProvider::movesToFolder() const {
    std::lock_guard lock(mutex_);
    return movesToFolder_;
}

std::vector<InMemoryMailProvider::FolderRestore> InMemoryMailProvider::restoresFromFolder() const {
    std::lock_guard lock(mutex_);
    return restoresFromFolder_;
}

std::vector<MessageID> InMemoryMailProvider::findMoved(const std::vector<MessageID>& ids,
                                                       const std::optional<std::string>& folder) {
    std::lock_guard lock(mutex_);
    const Store* where = &spam_;
    if (folder) {
        auto it = folders_.find(*folder);
        if (it == folders_.end()) return {};
        where = &it->second;
    }
    std::vector<MessageID> moved;
    for (const auto& id : ids)
        if (where->contains(id)) moved.push_back(id);
    return moved;
}

}  // namespace qh
