#pragma once

#include <memory>

#include "Core/SettingsStore.h"

namespace qh {

// The application's per-user settings store. Until the application installs its own, an
// in-memory store stands in, so that readers always find one.
std::shared_ptr<SettingsStore> standardSettings();
void setStandardSettings(std::shared_ptr<SettingsStore> store);

}  // namespace qh
