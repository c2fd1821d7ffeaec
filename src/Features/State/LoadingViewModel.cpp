#include "Features/State/LoadingViewModel.h"

#include "Features/State/Observed.h"

namespace qh {

void LoadingViewModel::setLoadError(std::optional<std::string> error) {
    if (assignObserved(loadError_, std::move(error))) Q_EMIT loadErrorChanged();
}

void LoadingViewModel::setIsLoading(bool value) {
    if (assignObserved(isLoading_, value)) Q_EMIT isLoadingChanged();
}

// The error of the previous load stays in view while this one runs.
void LoadingViewModel::beginLoad() {
    ++loadsBegun_;
    setIsLoading(true);
}

void LoadingViewModel::endLoad(const std::exception_ptr& firstFailure, const Promise<void>& done) {
    setLoadError(firstFailure ? std::optional(describe(firstFailure)) : std::nullopt);
    setIsLoading(false);
    if (firstFailure)
        done.fail(firstFailure);
    else
        done.succeed();
}

}  // namespace qh
