#include "App/Triage/RowText.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QStyle>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <vector>

#include "App/Widgets/Graphemes.h"

namespace qh::triage {
namespace {

QTextOption textOption(const RowTextFormat& format) {
    QTextOption option;
    option.setWrapMode(!format.wrap           ? QTextOption::ManualWrap
                       : format.wrapAnywhere ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                             : QTextOption::WordWrap);
    option.setTextDirection(format.direction);
    option.setAlignment(QStyle::visualAlignment(format.direction, format.alignment));
    return option;
}

// Lays out the lines at the width, as an item view does. With a height, it stops after the last line
// that fits and tells which that is when more text follows (-1 when none does).
QSizeF layOutLines(QTextLayout& layout, int width, int maxHeight = -1, int* lastVisibleLine = nullptr) {
    if (lastVisibleLine) *lastVisibleLine = -1;
    qreal height = 0;
    qreal widthUsed = 0;
    layout.beginLayout();
    for (int i = 0;; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widthUsed = std::max(widthUsed, line.naturalTextWidth());
        // The next line is taken to be as tall as this one.
        if (maxHeight > 0 && lastVisibleLine && height + line.height() > maxHeight) {
            const QTextLine next = layout.createLine();
            *lastVisibleLine = next.isValid() ? i : -1;
            break;
        }
    }
    layout.endLayout();
    return {widthUsed, height};
}

// The line as QFontMetrics::elidedText cuts it, but never inside a character: its own boundaries
// fall inside some.
QString elidedByFont(const QString& line, const RowTextFormat& format, int width) {
    const QString shown = QFontMetrics(format.font).elidedText(line, format.elide, width);
    const qsizetype kept = shown.size() - 1;
    if (format.elide != Qt::ElideRight || kept >= line.size() || !shown.endsWith(QChar(0x2026)) ||
        QStringView(shown).left(kept) != QStringView(line).left(kept))
        return shown;
    const qsizetype cut = graphemeBoundaryAtOrBefore(line, kept);
    return cut == kept ? shown : line.left(cut) + QChar(0x2026);
}

// The line cut at the end as QFontMetrics::elidedText cuts it: the graphemes that reach less than
// the width less the ellipsis, never the last one. A line of pictures is measured on its pictures,
// which eliding it as text would shape anew, on line `lineIndex` of `laidOut` when that is it; other
// lines are elided as text.
QString elided(const QString& line, const RowTextFormat& format, int width, const PictureText* laidOut = nullptr,
               int lineIndex = 0) {
    const bool mayHoldPictures = std::any_of(line.begin(), line.end(), [](QChar c) { return mayBePicture(c.unicode()); });
    if (format.elide != Qt::ElideRight || !mayHoldPictures || !readsLeftToRight(line))
        return elidedByFont(line, format, width);
    PictureText own;
    if (!laidOut) {
        QTextOption option;
        option.setWrapMode(QTextOption::ManualWrap);
        own.setText(line, format.font, option);
        QTextLayout& layout = own.layout();
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        laidOut = &own;
    }
    const QTextLine shown = laidOut->layout().lineAt(lineIndex);
    const qsizetype lineStart = laidOut->indexOf(shown.textStart());
    const qreal start = shown.cursorToX(shown.textStart());
    // A line laid out at a width reaches no further than that width.
    const auto reach = [&](qsizetype index) { return shown.cursorToX(laidOut->positionOf(lineStart + index)) - start; };
    if (line.size() <= 1 || std::max(reach(line.size()), shown.naturalTextWidth()) <= width) return line;
    const qreal available = width - QFontMetricsF(format.font).horizontalAdvance(QChar(0x2026));
    if (available < 0) return {};
    return line.left(cutBefore(line, 0, line.size() - 1, available, false, reach)) + QChar(0x2026);
}

// A cut line as wrapping at the width keeps it on one line. Wrapping counts the overhang of a
// line's last glyph, which measuring the line leaves out (some Indic and Thai fonts' letters reach
// past their advance): a cut line that would wrap again gives up characters before its ellipsis,
// or the ellipsis would land on a line past the cell and the cut text look whole.
QString keptOnOneLine(const QString& cut, const RowTextFormat& format, int width) {
    if (!format.wrap || !cut.endsWith(QChar(0x2026)) || !readsLeftToRight(cut)) return cut;
    const QString body = cut.chopped(1);
    for (qsizetype kept = body.size();;) {
        const QString tried = body.left(kept) + QChar(0x2026);
        PictureText laidOut;
        laidOut.setText(tried, format.font, textOption(format));
        layOutLines(laidOut.layout(), width);
        if (laidOut.layout().lineCount() <= 1 || kept == 0) return tried;
        kept = boundaryBefore(body, kept - 1);
    }
}

// The shown text of a row and where it starts, its tries laid out in `shaped`; `reused` tells whether
// that holds the shown text laid out whole at the end (nothing cut), so that it need not be shaped
// again.
QString fitted(const QString& text, const RowTextFormat& format, QPointF& offset, PictureText& shaped, bool& reused) {
    const int width = format.size.width();
    const QRect rect(QPoint(0, 0), format.size);
    const QTextOption option = textOption(format);
    const QFontMetrics metrics(format.font);
    const int lineHeight = std::max(1, metrics.height());
    // Lines past the first come only from wrapping (or line separators, which end a head early).
    const int lines = format.wrap ? std::max(1, format.size.height() / lineHeight) : 1;
    // Shaping at the head's end sees no text after it, so the last glyphs may come out other than
    // in the whole text (joining forms, kerning, clusters): a head counts as long enough once it
    // overfills the rectangle by more than those glyphs take.
    const int slack = 3 * lineHeight;
    // Centred text shows its first lines, not the middle ones, when it has more than fit.
    const bool centred = format.alignment & Qt::AlignVCenter;
    // Wrapped lines from the top need only a line past the rectangle: it tells whether the last one
    // shown is cut, and shaping at the head's end changes no line above it.
    const int beyond = format.wrap && !centred ? 0 : lineHeight;
    // About what fills the lines and one more, to begin with, in units: a picture takes several but
    // shows wider than a letter, so a text of them is not shaped further than it shows.
    const qsizetype length = 16 + qsizetype(lines + 1) * std::max(1, width) / std::max(1, metrics.averageCharWidth());

    int lastVisibleLine = -1;
    const QString head = shapeHead(text, length, format.font, option, shaped, [&](const QString&) {
        QTextLayout& layout = shaped.layout();
        layOutLines(layout, width, centred ? format.size.height() : -1, &lastVisibleLine);
        const int lineCount = layout.lineCount();
        const qreal laidOutHeight = layout.boundingRect().height();
        const qreal lastWidth = lineCount > 0 ? layout.lineAt(lineCount - 1).naturalTextWidth() : 0;
        HeadTry tried;
        tried.enough = lastVisibleLine >= 0 || laidOutHeight > format.size.height() + beyond || lastWidth > width + slack;
        tried.reached = format.wrap ? laidOutHeight : lastWidth;
        tried.wanted = format.wrap ? format.size.height() + beyond + lineHeight : width + slack + lineHeight;
        return tried;
    });
    const QTextLayout& layout = shaped.layout();
    const int lineCount = layout.lineCount();
    // From here on as an item view elides the lines it shows.
    const QRect layoutRect = QStyle::alignedRect(Qt::LayoutDirectionAuto, format.alignment & Qt::AlignVertical_Mask,
                                                 layout.boundingRect().size().toSize(), rect);
    QPointF start(0, layoutRect.top());
    QString shown;
    // Where each line shown starts in `shown`.
    std::vector<qsizetype> lineStarts;
    bool endsCut = false;
    qreal height = 0;
    for (int i = 0; i < lineCount; ++i) {
        const QTextLine line = layout.lineAt(i);
        height += line.height();
        if (height + layoutRect.top() <= rect.top()) {  // above the rectangle
            start.ry() += line.height();
            continue;
        }
        const bool drawElided = line.naturalTextWidth() > width;
        bool elideLastVisibleLine = lastVisibleLine == i;
        if (!drawElided && i + 1 < lineCount) {
            const int nextHeight = int(height + layout.lineAt(i + 1).height() / 2);
            // elided when less than half of the next line would show
            if (nextHeight + layoutRect.top() > rect.height() + rect.top()) elideLastVisibleLine = true;
        }
        const qsizetype lineStart = shaped.indexOf(line.textStart());
        QString lineText = head.mid(lineStart, shaped.indexOf(line.textStart() + line.textLength()) - lineStart);
        if (drawElided || elideLastVisibleLine) {
            if (elideLastVisibleLine) {
                if (lineText.endsWith(QChar::LineSeparator)) lineText.chop(1);
                lineText += QChar(0x2026);
            }
            // A line cut as it is is measured where it is laid out, unless a right-to-left
            // paragraph reorders it there.
            const bool measuredAlone = elideLastVisibleLine || format.direction == Qt::RightToLeft;
            const QString cut = keptOnOneLine(
                measuredAlone ? elided(lineText, format, width) : elided(lineText, format, width, &shaped, i),
                format, width);
            lineStarts.push_back(shown.size());
            shown += cut;
            if (elideLastVisibleLine || (drawElided && i + 1 >= lineCount)) {
                endsCut = true;
                break;
            }
            if (!shown.endsWith(QChar::LineSeparator)) shown += QChar::LineSeparator;
        } else {
            lineStarts.push_back(shown.size());
            shown += lineText;
        }
        if (height + layoutRect.top() >= rect.bottom() || (lastVisibleLine >= 0 && lastVisibleLine == i)) break;
    }
    // A last line too narrow for even the ellipsis shows nothing of itself: the line above ends
    // the text then, cut with the ellipsis, or the text would look whole.
    while (endsCut && !shown.endsWith(QChar(0x2026)) && !lineStarts.empty()) {
        while (shown.endsWith(QChar::LineSeparator)) shown.chop(1);
        const qsizetype lineStart = std::min(lineStarts.back(), shown.size());
        lineStarts.pop_back();
        const QString cut = keptOnOneLine(elided(shown.mid(lineStart) + QChar(0x2026), format, width), format, width);
        shown.truncate(lineStart);
        shown += cut;
    }
    offset = start;
    reused = shown == head && lastVisibleLine < 0 && start.y() == 0;
    return shown;
}

}  // namespace

size_t qHash(const RowTextLayouts::Key& key, size_t seed) {
    const RowTextFormat& f = key.format;
    return qHashMulti(seed, key.text, f.font, f.size.width(), f.size.height(), int(f.alignment), int(f.direction),
                      f.wrap, f.wrapAnywhere, int(f.elide));
}

RowTextLayouts::RowTextLayouts(qsizetype maxCached) : cache_(maxCached) {}

const ShownRowText& RowTextLayouts::shown(const QString& text, const RowTextFormat& format) {
    Key key{text, format};
    if (ShownRowText* found = cache_.object(key)) return *found;
    auto* made = new ShownRowText;
    bool reused = false;
    made->text = fitted(text, format, made->offset, made->layout, reused);
    if (!reused) {
        made->layout.setText(made->text, format.font, textOption(format));
        layOutLines(made->layout.layout(), format.size.width());
    }
    cache_.insert(std::move(key), made);
    return *made;
}

void RowTextLayouts::draw(QPainter* painter, const QRect& rect, const QString& text, const RowTextFormat& format) {
    const ShownRowText& line = shown(text, format);
    line.layout.draw(painter, rect.topLeft() + line.offset);
}

void RowTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The style lays out the text it is handed on every paint, several times over: it gets none and
    // draws the rest of the cell.
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
    if (text.isEmpty()) return;

    QStyleOptionViewItem area = item;
    area.showDecorationSelected = true;  // the whole room the text may take
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &area, widget)
                               .adjusted(margin, 0, -margin, 0);
    RowTextFormat format;
    format.font = item.font;
    format.size = textRect.size().expandedTo(QSize(0, 0));
    format.alignment = item.displayAlignment;
    format.direction = item.direction;
    format.wrap = item.features & QStyleOptionViewItem::WrapText;
    format.elide = item.textElideMode;

    QPalette::ColorGroup group = item.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(item.state & QStyle::State_Active)) group = QPalette::Inactive;
    painter->save();
    painter->setClipRegion(painter->hasClipping() ? painter->clipRegion() & item.rect : QRegion(item.rect));
    painter->setPen(item.palette.color(group, item.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                   : QPalette::Text));
    layouts_.draw(painter, textRect, text, format);
    painter->restore();
}

}  // namespace qh::triage
