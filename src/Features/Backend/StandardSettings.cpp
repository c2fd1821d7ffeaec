#include "Features/Backend/StandardSettings.h"

#include <mutex>

namespace qh {
namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SettingsStore>& slot() {
    static std::shared_ptr<SettingsStore> store = std::make_shared<InMemorySettingsStore>();
    return store;
}

}  // namespace

std::shared_ptr<SettingsStore> standardSettings() {
    std::lock_guard lock(slotMutex());
    return slot();
}

void setStandardSettings(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(slotMutex());
    slot() = store ? std::move(store) : std::make_shared<InMemorySettingsStore>();
}

}  // namespace qh
