#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/State/LoadingViewModel.h"

namespace qh {

// The rules of every account in one list, newest first, each with the number of log entries that
// name it. Reads go to the store; changes go through the operations it is given, so the backend
// decides how they are stored. GUI thread only.
class RulesListViewModel final : public LoadingViewModel {
    Q_OBJECT
    Q_PROPERTY(std::vector<qh::RulesListViewModel::Row> rules READ rules NOTIFY rulesChanged)

public:
    // One line of the list, known by its rule's id. Rows have no equality, so every new list
    // tells the observers.
    struct Row {
        Rule rule;
        int64_t hitCount = 0;
    };
    using Updater = std::function<QFuture<Rule>(const Rule&)>;
    using Destroyer = std::function<QFuture<void>(const UUID&)>;

    // The log entries counted per account.
    static constexpr int64_t hitCountWindow = 10000;

    RulesListViewModel(std::vector<UUID> accountIDs, std::shared_ptr<StorageClient> storage, Updater updater,
                       Destroyer destroyer, QObject* parent = nullptr);

    const std::vector<Row>& rules() const { return rules_; }

    // Reads one account after the other. When an account failed, the list shows the others and
    // the future fails with the first failure.
    QFuture<void> load();
    // Neither changes the list; the caller loads again to show the change.
    QFuture<Rule> update(const Rule& rule);
    QFuture<void> deleteRule(const UUID& ruleID);

Q_SIGNALS:
    void rulesChanged();

private:
    void setRules(std::vector<Row> rules);

    std::vector<Row> rules_;
    const std::vector<UUID> accountIDs_;
    const std::shared_ptr<StorageClient> storage_;
    const Updater updater_;
    const Destroyer destroyer_;
};

}  // namespace qh
