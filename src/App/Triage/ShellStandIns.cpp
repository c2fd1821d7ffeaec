/*
 * Supplies small UI helpers for the triage pages: per-account colours, icons by symbol name,
 * derived fonts and text colours, relative-time text, and a timer-driven spinning-arc busy widget.
 */
#include "App/Triage/ShellStandIns.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <array>
#include <map>

namespace qh {

// The colour follows the account's rank among the sorted ID strings, not the order accounts arrive
// in, so callers with the same account set get the same colour; ranks wrap past eight, e.g. index
// 8 reuses the first colour. An unknown ID gets grey.
QColor accountColor(const UUID& accountID, const std::vector<Account>& accounts) {
    static const std::array<QColor, 8> palette{QColor(0x0a, 0x84, 0xff), QColor(0x30, 0xd1, 0x58),
                                               QColor(0xff, 0x9f, 0x0a), QColor(0xbf, 0x5a, 0xf2),
                                               QColor(0xff, 0x37, 0x5f), QColor(0x64, 0xd2, 0xff),
                                               QColor(0xff, 0xd6, 0x0a), QColor(0xac, 0x8e, 0x68)};
    std::vector<std::string> ids;
    for (const Account& account : accounts) ids.push_back(account.id.uuidString());
    std::sort(ids.begin(), ids.end());
    const auto found = std::find(ids.begin(), ids.end(), accountID.uuidString());
    if (found == ids.end()) return QColor(0x8e, 0x8e, 0x93);
    return palette[static_cast<size_t>(found - ids.begin()) % palette.size()];
}

QIcon symbolIcon(const QString& symbol) {
    static const std::map<QString, QString> themeNames{
        {"arrow.clockwise", "view-refresh"}, {"trash", "user-trash"},
        {"trash.fill", "user-trash-full"},   {"folder", "folder"},
        {"eye.slash", "view-hidden"},        {"eye.slash.fill", "view-hidden"},
        {"minus.circle", "list-remove"},     {"plus.circle", "list-add"},
        {"tray", "mail-folder-inbox"},       {"exclamationmark.triangle.fill", "dialog-warning"}};
    // The bundled SVG is used directly for symbols with no theme mapping, and as the fallback when
    // the theme lacks the mapped icon.
    QIcon fallback(QStringLiteral(":/icons/%1.svg").arg(symbol));
    const auto name = themeNames.find(symbol);
    return name == themeNames.end() ? fallback : QIcon::fromTheme(name->second, fallback);
}

QFont captionFont(const QFont& base) {
    QFont font = base;
    // Fonts sized in pixels report a point size of -1 and come back unchanged.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

void setSecondaryStyle(QWidget* widget) {
    widget->setForegroundRole(QPalette::PlaceholderText);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

QColor statusRed() {
    return QColor(0xe0, 0x3c, 0x31);
}
QColor statusOrange() {
    return QColor(0xf3, 0x9c, 0x12);
}

QString relativeDateText(Date date, Date now) {
    // Dates after now clamp to zero seconds.
    const auto seconds =
        static_cast<long long>(std::max(0.0, now.secondsSinceReferenceDate - date.secondsSinceReferenceDate));
    auto unit = [](long long n, const char* name) {
        return QStringLiteral("%1 %2%3").arg(n).arg(name).arg(n == 1 ? "" : "s");
    };
    // Units truncate and take an "s" except for one: e.g. 7,300 seconds gives "2 hours" and 86,400
    // gives "1 day".
    if (seconds < 60) return unit(seconds, "second");
    if (seconds < 3600) return unit(seconds / 60, "minute");
    if (seconds < 86400) return unit(seconds / 3600, "hour");
    return unit(seconds / 86400, "day");
}

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Each 80 ms tick turns the arc 30 degrees, so a full turn takes 12 ticks, just under a
        // second.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

QSize Spinner::sizeHint() const {
    const int side = fontMetrics().height();
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height()) - 2;
    const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    QPen pen(palette().color(QPalette::PlaceholderText), std::max(1.5, side / 8.0));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt arc angles are in sixteenths of a degree and run counter-clockwise, so negating angle_
    // turns the 270-degree arc clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) {
    // The timer runs only while the spinner is shown; hideEvent stops it.
    timer_->start();
}
void Spinner::hideEvent(QHideEvent*) {
    timer_->stop();
}

}  // namespace qh
