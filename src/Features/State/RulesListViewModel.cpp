#include "Features/State/RulesListViewModel.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "Features/State/Observed.h"

namespace qh {
namespace {

using Row = RulesListViewModel::Row;

// One account's rows: its rules in the store's order, each with its count among the newest log entries.
std::vector<Row> rowsOfAccount(StorageClient& storage, const UUID& accountID) {
    const std::vector<Rule> rules = storage.listRules(accountID);
    // Restored entries count too; the store counts them without reading them.
    const auto hits = storage.ruleHitCounts(accountID, RulesListViewModel::hitCountWindow);
    std::vector<Row> rows;
    for (const Rule& rule : rules) rows.push_back(Row{rule, hits.contains(rule.id) ? hits.at(rule.id) : 0});
    return rows;
}

// Newest first; rules made at the same moment by their id's text.
bool listedBefore(const Row& a, const Row& b) {
    if (a.rule.createdAt != b.rule.createdAt) return a.rule.createdAt > b.rule.createdAt;
    return a.rule.id.uuidString() < b.rule.id.uuidString();
}

}  // namespace

RulesListViewModel::RulesListViewModel(std::vector<UUID> accountIDs, std::shared_ptr<StorageClient> storage,
                                       Updater updater, Destroyer destroyer, QObject* parent)
    : LoadingViewModel(parent),
      accountIDs_(std::move(accountIDs)),
      storage_(std::move(storage)),
      updater_(std::move(updater)),
      destroyer_(std::move(destroyer)) {}

void RulesListViewModel::setRules(std::vector<Row> rules) {
    assertOnGuiThread();
    rules_ = std::move(rules);
    Q_EMIT rulesChanged();
}

QFuture<void> RulesListViewModel::load() {
    auto readAccount = [storage = storage_](const UUID& accountID) {
        return rowsOfAccount(*storage, accountID);
    };
    auto inListOrder = [](std::vector<std::vector<Row>> perAccount) {
        std::vector<Row> rows;
        for (auto& list : perAccount)
            rows.insert(rows.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        std::sort(rows.begin(), rows.end(), listedBefore);
        return rows;
    };
    return loadEachAccount(accountIDs_, readAccount, inListOrder,
                           [this](std::vector<Row> rows) { setRules(std::move(rows)); });
}

QFuture<Rule> RulesListViewModel::update(const Rule& rule) {
    return updater_(rule);
}

QFuture<void> RulesListViewModel::deleteRule(const UUID& ruleID) {
    return destroyer_(ruleID);
}

}  // namespace qh
