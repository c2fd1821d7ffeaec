#pragma once

#include <QString>

#include "Core/SettingsStore.h"

namespace qh {

// The per-user settings of the application in its settings file (by default
// ~/.config/Quillharbor/Quillharbor.ini), which only its owner may read or change. Safe from any
// thread: each call uses its own QSettings.
class QSettingsStore : public SettingsStore {
public:
    QSettingsStore();
    explicit QSettingsStore(QString filePath);

    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

private:
    QString filePath_;  // empty: the application's default file
};

}  // namespace qh
