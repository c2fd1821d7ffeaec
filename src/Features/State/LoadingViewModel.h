#pragma once

#include <QObject>

#include <exception>
#include <optional>
#include <string>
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

}  // namespace qh
