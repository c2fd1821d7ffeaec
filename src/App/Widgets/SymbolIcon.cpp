#include "App/Widgets/SymbolIcon.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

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

QPixmap recoloured(QPixmap pixmap, const QColor& colour) {
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), colour);
    return pixmap;
}

// On a selected row a drawing takes the selection's text colour, as a theme's symbolic icons do:
// grey would all but vanish into the highlight. Every other form is the drawing's own.
class SelectableDrawing : public QIconEngine {
public:
    explicit SelectableDrawing(QIcon drawing) : drawing_(std::move(drawing)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        if (mode != QIcon::Selected) return drawing_.pixmap(size, scale, mode, state);
        return recoloured(drawing_.pixmap(size, scale, QIcon::Normal, state),
                          QGuiApplication::palette().color(QPalette::HighlightedText));
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device()->devicePixelRatioF();
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawing_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawing_.availableSizes(mode, state);
    }
    bool isNull() override { return drawing_.isNull(); }
    QString key() const override { return QStringLiteral("SelectableDrawing"); }
    QIconEngine* clone() const override { return new SelectableDrawing(drawing_); }

private:
    QIcon drawing_;
};

}  // namespace

QString themeNameForSymbol(const QString& symbol) {
    auto it = themeNames().find(symbol);
    return it == themeNames().end() ? QString() : it->second;
}

QPixmap symbolPixmap(const QString& symbol, int side, const QColor& colour) {
    return recoloured(symbolIcon(symbol).pixmap(side, side), colour);
}

QString bundledIconPath(const QString& symbol) { return QStringLiteral(":/icons/%1.svg").arg(symbol); }

QIcon symbolIcon(const QString& symbol) {
    QIcon fallback(new SelectableDrawing(QIcon(bundledIconPath(symbol))));
    const QString name = themeNameForSymbol(symbol);
    if (name.isEmpty()) return fallback;
    return QIcon::fromTheme(name, fallback);
}

}  // namespace qh
