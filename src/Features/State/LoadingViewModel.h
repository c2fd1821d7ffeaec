#pragma once

#include <QFuture>
#include <QObject>

#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

Q_SIGNALS:
    void loadErrorChanged();
    void isLoadingChanged();

protected:
    void beginLoad();
    // Shows the failure's text, or clears it, then ends the load and settles the caller's future.
    void endLoad(const std::exception_ptr& firstFailure, const Promise<void>& done);
    // A whole load that reads one account after the other on a worker: `readAccount` gives an
    // account's items (a failing account adds none), then `show` gets them all on the GUI thread
    // before the load ends with the first failure.
    template <class ReadAccount, class Show>
    QFuture<void> loadEachAccount(std::vector<UUID> accountIDs, ReadAccount readAccount, Show show);

private:
    void setLoadError(std::optional<std::string> error);
    void setIsLoading(bool value);

    std::optional<std::string> loadError_;
    bool isLoading_ = false;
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

template <class ReadAccount, class Show>
QFuture<void> LoadingViewModel::loadEachAccount(std::vector<UUID> accountIDs, ReadAccount readAccount,
                                                Show show) {
    using Items = std::invoke_result_t<const ReadAccount&, const UUID&>;
    struct Read {
        Items items;
        std::exception_ptr firstFailure;
    };
    beginLoad();
    // Handed over behind a pointer: a future's result is read by copy.
    auto readAll = [accountIDs = std::move(accountIDs), readAccount = std::move(readAccount)] {
        auto read = std::make_shared<Read>();
        std::vector<Items> perAccount;
        perAccount.reserve(accountIDs.size());
        read->firstFailure =
            readEachAccount(accountIDs, [&](const UUID& accountID) { perAccount.push_back(readAccount(accountID)); });
        // Joined into one block of the full size, so each item moves once.
        size_t total = 0;
        for (const Items& items : perAccount) total += items.size();
        read->items.reserve(total);
        for (Items& items : perAccount)
            read->items.insert(read->items.end(), std::make_move_iterator(items.begin()),
                               std::make_move_iterator(items.end()));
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
