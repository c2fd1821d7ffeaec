#include "App/Shell/QSettingsStore.h"

#include <QSettings>

#include <memory>

namespace qh {

namespace {

std::unique_ptr<QSettings> open(const QString& filePath) {
    if (filePath.isEmpty())
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillharbor"),
                                           QStringLiteral("Quillharbor"));
    return std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

}  // namespace

QSettingsStore::QSettingsStore() = default;
QSettingsStore::QSettingsStore(QString filePath) : filePath_(std::move(filePath)) {}

std::optional<std::string> QSettingsStore::string(const std::string& key) const {
    auto settings = open(filePath_);
    const QVariant value = settings->value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

void QSettingsStore::setString(const std::string& key, const std::string& value) {
    auto settings = open(filePath_);
    settings->setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void QSettingsStore::remove(const std::string& key) {
    auto settings = open(filePath_);
    settings->remove(QString::fromStdString(key));
}

}  // namespace qh
