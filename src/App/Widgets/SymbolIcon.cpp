#include "App/Widgets/SymbolIcon.h"

#include <QFile>

#include <map>

namespace qh {

namespace {

const std::map<QString, QString>& themeNames() {
    static const std::map<QString, QString> names{
        {"tray", "mail-folder-inbox"},
        {"arrow.uturn.backward.circle", "edit-undo"},
        {"list.bullet.rectangle", "view-list"},
        {"gearshape", "preferences-system"},
        {"envelope.open", "mail-read"},
        {"tray.and.arrow.down", "mail-send-receive"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"exclamationmark.circle", "dialog-error"},
        {"checkmark.circle", "emblem-default"},
        {"xmark.circle.fill", "window-close"},
        {"arrow.clockwise", "view-refresh"},
        {"trash", "user-trash"},
        {"trash.fill", "user-trash-full"},
        {"folder", "folder"},
        {"eye.slash", "view-hidden"},
        {"eye.slash.fill", "view-hidden"},
        {"minus.circle", "list-remove"},
        {"plus.circle", "list-add"},
        {"plus.circle.fill", "list-add"},
        {"checkmark.circle.fill", "emblem-default"},
        {"person.crop.circle.badge.plus", "contact-new"},
        {"lock.shield.fill", "security-high"},
        {"icloud", "folder-cloud"},
        {"applelogo", "user-identity"},
    };
    return names;
}

}  // namespace

QString themeNameForSymbol(const QString& symbol) {
    auto it = themeNames().find(symbol);
    return it == themeNames().end() ? QString() : it->second;
}

QString bundledIconPath(const QString& symbol) { return QStringLiteral(":/icons/%1.svg").arg(symbol); }

QIcon symbolIcon(const QString& symbol) {
    QIcon fallback(bundledIconPath(symbol));
    const QString name = themeNameForSymbol(symbol);
    if (name.isEmpty()) return fallback;
    return QIcon::fromTheme(name, fallback);
}

}  // namespace qh
