#include "Features/Backend/AppMode.h"

#include <string>

#include "Features/Backend/StandardSettings.h"

namespace qh {

std::optional<AppMode> AppMode::fromRawValue(std::string_view raw) {
    if (raw == "local") return AppMode(local);
    if (raw == "cloud") return AppMode(cloud);
    return std::nullopt;
}

AppMode AppMode::fromDefaults(const SettingsStore& settings) {
    const auto stored = settings.string(std::string(defaultsKey));
    return stored && *stored == "cloud" ? AppMode(cloud) : AppMode(local);
}

AppMode AppMode::current() { return fromDefaults(*standardSettings()); }

}  // namespace qh
