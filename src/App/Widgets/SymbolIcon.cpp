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

#include "App/Widgets/TextStyle.h"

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

// The greys the drawings are made in: the main one takes the palette's text colour, the lighter
// ones its secondary text colour, so that a symbol keeps its contrast on a dark palette as on a light
// one. Coloured symbols (a red bin, a green tick) keep their colours.
const QColor primaryGrey(0x55, 0x55, 0x55);
const QColor secondaryGreys[] = {QColor(0x80, 0x80, 0x80), QColor(0x9a, 0x9a, 0x9a)};

// How the colours of a drawing are replaced: all but white by one colour (`whole`), or its greys
// by the text colours of a palette and its colours (a red bin, a green tick) by shades of them that
// stand out on the palette's window and base. White marks inside a shape always stay white.
struct Tint {
    std::optional<QColor> whole;
    QColor primary;
    QColor secondary;
    QColor window;
    QColor base;

    static Tint of(const QColor& colour) { return {colour, {}, {}, {}, {}}; }
    static Tint of(const QPalette& palette) {
        return {std::nullopt, palette.color(QPalette::Active, QPalette::WindowText),
                secondaryTextColor(palette, QPalette::Active),
                palette.color(QPalette::Active, QPalette::Window),
                palette.color(QPalette::Active, QPalette::Base)};
    }
    QString key() const {
        if (whole) return whole->name(QColor::HexArgb);
        return QStringList{primary.name(), secondary.name(), window.name(), base.name()}.join(u'+');
    }
    std::optional<QColor> replacement(const QColor& value) const {
        if (value == QColor(Qt::white)) return std::nullopt;
        if (whole) return whole;
        if (value == primaryGrey) return primary;
        for (const QColor& grey : secondaryGreys)
            if (value == grey) return secondary;
        return withContrast(withContrast(value, window, minimumSymbolContrast), base, minimumSymbolContrast);
    }
};

QByteArray recolouredDrawing(const QByteArray& svg, const Tint& tint) {
    static const QRegularExpression paint(QStringLiteral("(fill|stroke)=\"(#[0-9a-fA-F]{3,6})\""));
    QString text = QString::fromUtf8(svg);
    QString result;
    qsizetype last = 0;
    for (auto it = paint.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const std::optional<QColor> colour = tint.replacement(QColor(match.captured(2)));
        if (!colour) continue;
        result += QStringView(text).mid(last, match.capturedStart(2) - last);
        result += colour->name(QColor::HexRgb);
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

// Drawn pixmaps by symbol, size in device pixels, colours and icon mode: the window asks for the
// same few again and again, and drawing an SVG is the slow part of showing one.
QPixmap cachedPixmap(const QString& symbol, int pixels, const Tint& tint, QIcon::Mode mode) {
    static QHash<QString, QPixmap> drawn;
    const QString key =
        QStringLiteral("%1/%2/%3/%4").arg(symbol).arg(pixels).arg(tint.key()).arg(static_cast<int>(mode));
    if (auto found = drawn.constFind(key); found != drawn.constEnd()) return *found;

    QPixmap pixmap;
    if (mode == QIcon::Disabled || mode == QIcon::Active) {
        pixmap = cachedPixmap(symbol, pixels, tint, QIcon::Normal);
        // A disabled symbol looks as the style greys every disabled icon.
        if (mode == QIcon::Disabled && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(QIcon::Disabled, pixmap, &option);
        }
    } else {
        pixmap = QPixmap::fromImage(render(recolouredDrawing(drawingOf(symbol), tint), pixels));
    }
    drawn.insert(key, pixmap);
    return pixmap;
}

// A drawing in the text colours of the application palette in use, or in one colour of its own. On a
// selected row it takes the selection's text colour, as a theme's symbolic icons do: grey would all
// but vanish into the highlight.
class SymbolEngine : public QIconEngine {
public:
    SymbolEngine(QString symbol, std::optional<QColor> colour) : symbol_(std::move(symbol)), colour_(colour) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        const int pixels = qRound(std::min(size.width(), size.height()) * scale);
        if (pixels <= 0) return {};
        const QPalette palette = QGuiApplication::palette();
        Tint tint = colour_ ? Tint::of(*colour_) : Tint::of(palette);
        if (mode == QIcon::Selected) {
            tint = Tint::of(palette.color(QPalette::HighlightedText));
            mode = QIcon::Normal;
        }
        QPixmap pixmap = cachedPixmap(symbol_, pixels, tint, mode);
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
    QString iconName() override { return symbol_; }
    QIconEngine* clone() const override { return new SymbolEngine(symbol_, colour_); }

private:
    QString symbol_;
    std::optional<QColor> colour_;
};

}  // namespace

QString bundledIconPath(const QString& symbol) { return QStringLiteral(":/icons/%1.svg").arg(symbol); }

QIcon symbolIcon(const QString& symbol) { return QIcon(new SymbolEngine(symbol, std::nullopt)); }

QIcon symbolIcon(const QString& symbol, const QColor& colour) { return QIcon(new SymbolEngine(symbol, colour)); }

QString symbolName(const QIcon& icon) {
    const QString name = icon.name();
    return !name.isEmpty() && QFile::exists(bundledIconPath(name)) ? name : QString();
}

QPixmap symbolPixmap(const QString& symbol, int side, const QColor& colour) {
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = cachedPixmap(symbol, qRound(side * scale), Tint::of(colour), QIcon::Normal);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

}  // namespace qh
