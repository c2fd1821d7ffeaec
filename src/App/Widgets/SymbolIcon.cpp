#include "App/Widgets/SymbolIcon.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPaintDevice>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <optional>

namespace qh {
namespace {

// The SVG text of each symbol, read once.
const QByteArray& drawingOf(const QString& symbol) {
    static QHash<QString, QByteArray> drawings;
    auto found = drawings.find(symbol);
    if (found == drawings.end()) {
        QFile file(bundledIconPath(symbol));
        found = drawings.insert(symbol, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *found;
}

// Every colour of the drawing but white takes `colour`: the shape changes colour, its marks stay.
QByteArray recolouredDrawing(const QByteArray& svg, const QColor& colour) {
    static const QRegularExpression paint(QStringLiteral("(fill|stroke)=\"(#[0-9a-fA-F]{3,6})\""));
    QString text = QString::fromUtf8(svg);
    QString result;
    qsizetype last = 0;
    for (auto it = paint.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString value = match.captured(2).toLower();
        if (value == QLatin1String("#fff") || value == QLatin1String("#ffffff")) continue;
        result += QStringView(text).mid(last, match.capturedStart(2) - last);
        result += colour.name(QColor::HexRgb);
        last = match.capturedEnd(2);
    }
    result += QStringView(text).mid(last);
    return result.toUtf8();
}

QImage render(const QByteArray& svg, int pixels) {
    QByteArray data = svg;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(pixels, pixels));
    return reader.read();
}

// Drawn pixmaps by symbol, size in device pixels, colour and icon mode: the window asks for the same
// few again and again, and drawing an SVG is the slow part of showing one.
QPixmap cachedPixmap(const QString& symbol, int pixels, std::optional<QColor> colour, QIcon::Mode mode) {
    static QHash<QString, QPixmap> drawn;
    const QString key = QStringLiteral("%1/%2/%3/%4")
                            .arg(symbol)
                            .arg(pixels)
                            .arg(colour ? colour->name(QColor::HexArgb) : QString())
                            .arg(static_cast<int>(mode));
    if (auto found = drawn.constFind(key); found != drawn.constEnd()) return *found;

    QPixmap pixmap;
    if (mode == QIcon::Disabled || mode == QIcon::Active) {
        pixmap = cachedPixmap(symbol, pixels, colour, QIcon::Normal);
        // A disabled symbol looks as the style greys every disabled icon.
        if (mode == QIcon::Disabled && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(QIcon::Disabled, pixmap, &option);
        }
    } else if (colour) {
        pixmap = QPixmap::fromImage(render(recolouredDrawing(drawingOf(symbol), *colour), pixels));
    } else {
        // Through the SVG icon engine that the window's own icon loads at start anyway.
        pixmap = QIcon(bundledIconPath(symbol)).pixmap(QSize(pixels, pixels), 1.0);
    }
    drawn.insert(key, pixmap);
    return pixmap;
}

// On a selected row a drawing takes the selection's text colour, as a theme's symbolic icons do:
// grey would all but vanish into the highlight. Every other form is the drawing's own.
class SymbolEngine : public QIconEngine {
public:
    explicit SymbolEngine(QString symbol) : symbol_(std::move(symbol)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        const int pixels = qRound(std::min(size.width(), size.height()) * scale);
        if (pixels <= 0) return {};
        std::optional<QColor> colour;
        if (mode == QIcon::Selected) {
            colour = QGuiApplication::palette().color(QPalette::HighlightedText);
            mode = QIcon::Normal;
        }
        QPixmap pixmap = cachedPixmap(symbol_, pixels, colour, mode);
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device()->devicePixelRatioF();
        const int side = std::min(rect.width(), rect.height());
        QRect square(0, 0, side, side);
        square.moveCenter(rect.center());
        painter->drawPixmap(square, scaledPixmap(square.size(), mode, state, scale));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    bool isNull() override { return drawingOf(symbol_).isEmpty(); }
    QString key() const override { return QStringLiteral("QuillharborSymbol"); }
    QIconEngine* clone() const override { return new SymbolEngine(symbol_); }

private:
    QString symbol_;
};

}  // namespace

QString bundledIconPath(const QString& symbol) { return QStringLiteral(":/icons/%1.svg").arg(symbol); }

QIcon symbolIcon(const QString& symbol) { return QIcon(new SymbolEngine(symbol)); }

QPixmap symbolPixmap(const QString& symbol, int side, const QColor& colour) {
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = cachedPixmap(symbol, qRound(side * scale), colour, QIcon::Normal);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

}  // namespace qh
