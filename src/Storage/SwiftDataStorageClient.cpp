#include "Storage/SwiftDataStorageClient.h"

#include <limits>

#include "Storage/Records.h"

namespace qh {

namespace {

template <class Model>
FetchDescriptor<Model> whereEquals(const char* attribute, const UUID& value) {
    FetchDescriptor<Model> descriptor;
    descriptor.predicate = Predicate{attribute, value};
    return descriptor;
}

// The account's newest log entries first, at most `limit` of them.
FetchDescriptor<AutoMoveLogModel> newestLogEntries(const UUID& accountID, int64_t limit) {
    auto descriptor = whereEquals<AutoMoveLogModel>("accountID", accountID);
    descriptor.sortBy = {{"movedAt", SortOrder::reverse}};
    descriptor.fetchLimit = limit;
    return descriptor;
}

}  // namespace

SwiftDataStorageClient::SwiftDataStorageClient(std::shared_ptr<ModelContainer> container)
    : container_(std::move(container)) {}

ModelContext& SwiftDataStorageClient::context() {
    if (!context_) context_.emplace(container_);
    return *context_;
}

template <class Body>
auto SwiftDataStorageClient::perform(Body&& body) {
    std::lock_guard lock(mutex_);
    auto& ctx = context();
    try {
        return body(ctx);
    } catch (...) {
        ctx.rollback();
        throw;
    }
}

std::vector<Account> SwiftDataStorageClient::listAccounts() {
    return perform([](ModelContext& ctx) {
        std::vector<Account> accounts;
        for (const auto& record : ctx.fetch(FetchDescriptor<AccountModel>{})) accounts.push_back(record.toAccount());
        return accounts;
    });
}

void SwiftDataStorageClient::insertAccount(const Account& account) {
    perform([&](ModelContext& ctx) {
        ctx.insert(AccountModel(account));
        ctx.save();
    });
}

void SwiftDataStorageClient::updateAccount(const Account& account) {
    perform([&](ModelContext& ctx) {
        auto records = ctx.fetch(whereEquals<AccountModel>("id", account.id));
        if (records.empty()) return;
        auto& record = records.front();
        record.setProviderRaw(std::string(toString(account.provider)));
        record.setEmailAddress(account.emailAddress);
        record.setDisplayName(account.displayName);
        record.setStatusRaw(std::string(toString(account.status)));
        record.setPollingInterval(account.pollingInterval);
        record.setSyncCursorRaw(account.syncCursorRaw);
        ctx.save();
    });
}

void SwiftDataStorageClient::deleteAccount(const UUID& accountID) {
    perform([&](ModelContext& ctx) {
        for (const auto& record : ctx.fetch(whereEquals<RuleModel>("accountID", accountID))) ctx.remove(record);
        for (const auto& record : ctx.fetch(whereEquals<AutoMoveLogModel>("accountID", accountID))) ctx.remove(record);
        for (const auto& record : ctx.fetch(whereEquals<AccountModel>("id", accountID))) ctx.remove(record);
        ctx.save();
    });
}

std::vector<Rule> SwiftDataStorageClient::listRules(const UUID& accountID) {
    return perform([&](ModelContext& ctx) {
        auto descriptor = whereEquals<RuleModel>("accountID", accountID);
        descriptor.sortBy = {{"createdAt", SortOrder::forward}};
        std::vector<Rule> rules;
        for (const auto& record : ctx.fetch(descriptor)) rules.push_back(record.toRule());
        return rules;
    });
}

void SwiftDataStorageClient::insertRule(const Rule& rule) {
    perform([&](ModelContext& ctx) {
        ctx.insert(RuleModel(rule));
        ctx.save();
    });
}

void SwiftDataStorageClient::updateRule(const Rule& rule) {
    perform([&](ModelContext& ctx) {
        auto records = ctx.fetch(whereEquals<RuleModel>("id", rule.id));
        if (records.empty()) return;
        auto& record = records.front();
        // Encode first, so that a failure leaves the record untouched.
        auto clausesData = encodeJsonText(rule.clauses);
        auto destination = storedDestination(rule.destination);
        record.setCombinatorRaw(std::string(toString(rule.combinator)));
        record.setClausesData(std::move(clausesData));
        record.setDestinationKind(std::move(destination.kind));
        record.setDestinationName(std::move(destination.name));
        ctx.save();
    });
}

void SwiftDataStorageClient::deleteRule(const UUID& ruleID) {
    perform([&](ModelContext& ctx) {
        for (const auto& record : ctx.fetch(whereEquals<RuleModel>("id", ruleID))) ctx.remove(record);
        ctx.save();
    });
}

std::vector<AutoMoveLogEntry> SwiftDataStorageClient::listLogEntries(const UUID& accountID, int64_t limit) {
    return perform([&](ModelContext& ctx) {
        std::vector<AutoMoveLogEntry> entries;
        for (const auto& record : ctx.fetch(newestLogEntries(accountID, limit))) entries.push_back(record.toEntry());
        return entries;
    });
}

void SwiftDataStorageClient::readLogEntries(const UUID& accountID, size_t batchSize, const std::stop_token& stop,
                                            const std::function<void(std::vector<AutoMoveLogEntry>&&)>& take) {
    perform([&](ModelContext& ctx) {
        ctx.fetchInBatches<AutoMoveLogModel>(newestLogEntries(accountID, std::numeric_limits<int64_t>::max()),
                                             batchSize, stop, [&](std::vector<AutoMoveLogModel>&& records) {
                                                 std::vector<AutoMoveLogEntry> entries;
                                                 entries.reserve(records.size());
                                                 for (const auto& record : records) entries.push_back(record.toEntry());
                                                 take(std::move(entries));
                                             });
    });
}

std::unordered_map<UUID, int64_t> SwiftDataStorageClient::ruleHitCounts(const UUID& accountID, int64_t window) {
    return perform([&](ModelContext& ctx) {
        std::unordered_map<UUID, int64_t> hits;
        for (const auto& [ruleID, count] : ctx.countBy(newestLogEntries(accountID, window), "ruleID"))
            if (const auto* id = std::get_if<UUID>(&ruleID)) hits[*id] = count;
        return hits;
    });
}

void SwiftDataStorageClient::insertLogEntry(const AutoMoveLogEntry& entry) {
    perform([&](ModelContext& ctx) {
        ctx.insert(AutoMoveLogModel(entry));
        ctx.save();
    });
}

void SwiftDataStorageClient::atomically(const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    try {
        container_->inTransaction(body);
    } catch (...) {
        context().rollback();  // records the body left pending belong to the undone work
        throw;
    }
}

void SwiftDataStorageClient::updateLogEntry(const UUID& entryID) {
    perform([&](ModelContext& ctx) {
        auto records = ctx.fetch(whereEquals<AutoMoveLogModel>("id", entryID));
        if (records.empty()) return;
        records.front().setRestored(true);
        ctx.save();
    });
}

}  // namespace qh
