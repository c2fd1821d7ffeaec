#pragma once

#include <QFuture>
#include <QObject>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Date.h"
#include "Core/UUID.h"
#include "Features/State/Async.h"

namespace qh {

// What the list view models share: a loading flag, and the text of the first failure of the
// last load. Both change only when a load starts and ends. GUI thread only.
class LoadingViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<std::string> loadError READ loadError NOTIFY loadErrorChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    using QObject::QObject;

    // The default text form of the first failure of the last load; none after a load without one.
    const std::optional<std::string>& loadError() const { return loadError_; }
    bool isLoading() const { return isLoading_; }
    // Loads begun so far: a caller can tell whether one has begun since it looked.
    int64_t loadsBegun() const { return loadsBegun_; }

Q_SIGNALS:
    void loadErrorChanged();
    void isLoadingChanged();

protected:
    void beginLoad();
    // Shows the failure's text, or clears it, then ends the load and settles the caller's future.
    void endLoad(const std::exception_ptr& firstFailure, const Promise<void>& done);
    // A whole load that reads one account after the other on a worker: `readAccount` gives an
    // account's items (a failing account adds none), `join` makes one list of every account's, in
    // account order, on the worker too; then `show` gets it on the GUI thread before the load ends
    // with the first failure.
    template <class ReadAccount, class Join, class Show>
    QFuture<void> loadEachAccount(std::vector<UUID> accountIDs, ReadAccount readAccount, Join join, Show show);

private:
    void setLoadError(std::optional<std::string> error);
    void setIsLoading(bool value);

    std::optional<std::string> loadError_;
    bool isLoading_ = false;
    int64_t loadsBegun_ = 0;
};

// Runs `read` for each account in turn; a failing account is passed over. Gives the first failure.
template <class Read>
std::exception_ptr readEachAccount(const std::vector<UUID>& accountIDs, Read read) {
    std::exception_ptr firstFailure;
    for (const UUID& accountID : accountIDs) {
        try {
            read(accountID);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    return firstFailure;
}

// Joins lists into one, newest first by `timeOf`; equal times keep the lists' order, then the order
// within a list. Sorting small keys, not items, moves each item once.
template <class T, class TimeOf>
std::vector<T> joinNewestFirst(std::vector<std::vector<T>> lists, TimeOf timeOf) {
    struct Key {
        Date time;
        uint32_t list;
        uint32_t position;
    };
    std::vector<Key> keys;
    size_t total = 0;
    for (const auto& list : lists) total += list.size();
    keys.reserve(total);
    for (size_t l = 0; l < lists.size(); ++l)
        for (size_t p = 0; p < lists[l].size(); ++p)
            keys.push_back({timeOf(lists[l][p]), static_cast<uint32_t>(l), static_cast<uint32_t>(p)});
    std::stable_sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.time > y.time; });
    std::vector<T> joined;
    joined.reserve(total);
    for (const Key& key : keys) joined.push_back(std::move(lists[key.list][key.position]));
    return joined;
}

template <class ReadAccount, class Join, class Show>
QFuture<void> LoadingViewModel::loadEachAccount(std::vector<UUID> accountIDs, ReadAccount readAccount, Join join,
                                                Show show) {
    using Items = std::invoke_result_t<const ReadAccount&, const UUID&>;
    using Joined = std::invoke_result_t<Join&, std::vector<Items>>;
    struct Read {
        Joined items;
        std::exception_ptr firstFailure;
    };
    beginLoad();
    // Handed over behind a pointer: a future's result is read by copy.
    auto readAll = [accountIDs = std::move(accountIDs), readAccount = std::move(readAccount),
                    join = std::move(join)]() mutable {
        std::vector<Items> perAccount;
        perAccount.reserve(accountIDs.size());
        auto read = std::make_shared<Read>();
        read->firstFailure = readEachAccount(
            accountIDs, [&](const UUID& accountID) { perAccount.push_back(readAccount(accountID)); });
        read->items = join(std::move(perAccount));
        return read;
    };
    Promise<void> done;
    whenDone(this, runBlocking(std::move(readAll)),
             [this, done, show = std::move(show)](Outcome<std::shared_ptr<Read>> outcome) {
                 Read read = outcome.failed() ? Read{{}, outcome.error()} : std::move(*outcome.value());
                 show(std::move(read.items));
                 endLoad(read.firstFailure, done);
             });
    return done.future();
}

}  // namespace qh
