#include "App/Shell/QSettingsStore.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Storage/StoreLocation.h"

namespace qh {

namespace {

std::unique_ptr<QSettings> open(const QString& filePath) {
    if (filePath.isEmpty())
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillharbor"),
                                           QStringLiteral("Quillharbor"));
    return std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

// The file names the server that receives the session token, so only its owner may read or change
// it, whatever the umask: a 0700 folder and a 0600 file, made so before Qt writes. Qt keeps the
// mode of a file it rewrites. A folder that cannot be made fails Qt's write the same way.
void makePrivate(const QSettings& settings) {
    const std::filesystem::path file = settings.fileName().toStdString();
    try {
        privateFolder(file.parent_path());
    } catch (const std::filesystem::filesystem_error&) {
        return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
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
    makePrivate(*settings);
    settings->setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void QSettingsStore::remove(const std::string& key) {
    auto settings = open(filePath_);
    makePrivate(*settings);
    settings->remove(QString::fromStdString(key));
}

}  // namespace qh
