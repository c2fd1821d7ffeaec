#include "App/Widgets/LinesLabel.h"

#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "App/Widgets/Graphemes.h"
#include "App/Widgets/ShownText.h"

namespace qh {
namespace {

using triage::PictureText;
using Range = ShownLines::Range;

// What the lines may take less than the label's width: a document given the label's text lays it
// out a pixel or so wider than the lines measure here.
constexpr int slack = 2;
// What the label asks room for: about the characters of a line of a sheet.
constexpr int lineLength = 60;
// How often a long text before a kept tail is cut shorter when its lines leave the tail no room.
constexpr int maxKeptTries = 4;

const QChar ellipsisCharacter(0x2026);

QTextOption wrappedOption(const QString& text) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Each text reads in its own direction, as a paragraph does.
    const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    option.setTextDirection(direction);
    option.setAlignment(QStyle::visualAlignment(direction, Qt::AlignLeading | Qt::AlignTop));
    return option;
}

// Draws the ranges of the text bold in the accent colour; a range past `size` is cut there. The
// text is the one given from `from` on.
void highlight(PictureText& shaped, qsizetype size, const std::vector<Range>& ranges, const QColor& accent,
               qsizetype from = 0) {
    QList<QTextLayout::FormatRange> formats;
    for (const Range& range : ranges) {
        const qsizetype start = std::max<qsizetype>(0, range.start - from);
        const qsizetype end = std::min(range.end - from, size);
        if (start >= end) continue;
        QTextLayout::FormatRange format;
        format.start = shaped.positionOf(start);
        format.length = shaped.positionOf(end) - format.start;
        format.format.setFontWeight(QFont::Bold);
        if (accent.isValid()) format.format.setForeground(accent);
        formats.push_back(format);
    }
    if (!formats.isEmpty()) shaped.layout().setFormats(formats);
}

// Lays out a head of the text on at most `maxLines` lines of the width, the head grown only until
// its lines reach past the last one shown, and cuts the last shown line when more text follows.
void layOutHead(const QString& text, const QFont& font, int width, int maxLines, const QColor& accent,
                ShownLines* out) {
    PictureText& shaped = out->layout;
    const QTextOption option = wrappedOption(text);
    const QFontMetricsF metrics(font);
    // Enough characters of the font's average width for the lines and one more, counted as the
    // reader sees them: an emoji or a flag takes several units but shows as one character, mostly
    // wider. One try is then enough for all but texts of narrow letters.
    const qsizetype characters = 16 + qsizetype(maxLines + 1) * width / std::max(1.0, metrics.averageCharWidth());
    const QString head = triage::shapeHead(text, graphemesLength(text, characters), font, option, shaped, [&](const QString& head) {
        highlight(shaped, head.size(), out->highlights, accent);
        QTextLayout& layout = shaped.layout();
        layout.beginLayout();
        qreal y = 0;
        qreal reached = 0;
        while (layout.lineCount() <= maxLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
            reached += line.naturalTextWidth();
        }
        layout.endLayout();
        return triage::HeadTry{layout.lineCount() > maxLines, reached, qreal(maxLines + 1) * width};
    });

    const QTextLayout& layout = shaped.layout();
    out->lineCount = std::min(layout.lineCount(), maxLines);
    out->height = 0;
    for (int i = 0; i < out->lineCount; ++i) {
        const QTextLine line = layout.lineAt(i);
        out->height += line.height();
        out->lines.push_back({shaped.indexOf(line.textStart()), shaped.indexOf(line.textStart() + line.textLength())});
    }
    out->cut = layout.lineCount() > maxLines;
    if (!out->cut) {
        out->text = head;
        return;
    }
    // The last shown line keeps the characters that, laid out on their own with the ellipsis after
    // them, fit the line, and shows them so: those before a place of a line read in both directions
    // lie on both sides of it there.
    const Range last = out->lines.back();
    const QString ellipsis(ellipsisCharacter);
    QTextOption alone = option;
    alone.setWrapMode(QTextOption::ManualWrap);
    const auto layOutCut = [&](qsizetype end) {
        const QString kept = head.mid(last.start, end - last.start) + ellipsis;
        out->cutLine.setText(kept, font, alone);
        highlight(out->cutLine, end - last.start, out->highlights, accent, last.start);
        QTextLayout& layout = out->cutLine.layout();
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(width);
        layout.endLayout();
        return line.naturalTextWidth();
    };
    const QTextLine lastLine = layout.lineAt(out->lineCount - 1);
    const qreal ellipsisWidth = QFontMetricsF(font).horizontalAdvance(ellipsis);
    const qsizetype end = triage::cutToFit(
        head, last.start, last.end, width, ellipsisWidth, true,
        [&](qsizetype from, qsizetype) { return shaped.advanceOf(lastLine, from); }, layOutCut);
    layOutCut(end);
    out->lines.back().end = end;
    out->text = head.left(end) + ellipsis;
}

// The ranges of `ranges` that lie in [from, to), moved by `shift`.
void keepWithin(const std::vector<Range>& ranges, qsizetype from, qsizetype to, qsizetype shift,
                std::vector<Range>* into) {
    for (const Range& range : ranges) {
        const Range within{std::max(range.start, from), std::min(range.end, to)};
        if (within.start < within.end) into->push_back({within.start + shift, within.end + shift});
    }
}

// A shown line as the label's plain text holds it, without the ellipsis of a cut line.
QString plainLine(const ShownLines& shown, size_t i) {
    const Range& line = shown.lines[i];
    QString piece = shown.text.mid(line.start, line.end - line.start);
    // A space where the line breaks would only push the line wider.
    const bool cut = shown.cut && i + 1 == shown.lines.size();
    while (!cut && piece.endsWith(u' ')) piece.chop(1);
    return piece;
}

// The lines as the label's text: joined with line breaks, the highlighted parts marked up when
// `rich`.
QString labelText(const ShownLines& shown, bool rich, const QColor& accent) {
    QString result;
    if (rich) result = QStringLiteral("<span style=\"white-space:pre\">");
    for (size_t i = 0; i < shown.lines.size(); ++i) {
        const Range& line = shown.lines[i];
        const bool cut = shown.cut && i + 1 == shown.lines.size();
        if (i > 0) result += rich ? QStringLiteral("<br>") : QStringLiteral("\n");
        if (rich) {
            qsizetype at = line.start;
            std::vector<Range> marked;
            keepWithin(shown.highlights, line.start, line.end, 0, &marked);
            for (const Range& range : marked) {
                result += shown.text.mid(at, range.start - at).toHtmlEscaped();
                result += QStringLiteral("<b style=\"color:%1\">").arg(accent.name()) +
                          shown.text.mid(range.start, range.end - range.start).toHtmlEscaped() + QStringLiteral("</b>");
                at = range.end;
            }
            result += shown.text.mid(at, line.end - at).toHtmlEscaped();
        } else {
            result += plainLine(shown, i);
        }
        if (cut) result += ellipsisCharacter;
    }
    if (rich) result += QStringLiteral("</span>");
    return result;
}

// What of the shown lines a selection in the label's text takes: a range of the shown text, and
// whether it reaches over the ellipsis of a cut line.
struct Selected {
    Range range;
    bool ellipsis = false;
};

// Maps [from, to) in the label's text (the lines joined, or the text whole) onto the shown text.
Selected selectedIn(const ShownLines& shown, qsizetype from, qsizetype to, bool whole, bool rich) {
    Selected selected;
    if (shown.lines.empty() || from >= to) return selected;
    if (whole) {
        const qsizetype end = shown.lines.back().end;
        selected.range = {std::min(from, end), std::min(to, end)};
        selected.ellipsis = shown.cut && to > end;
        return selected;
    }
    qsizetype lineAt = 0;  // where the line starts in the label's text
    for (size_t i = 0; i < shown.lines.size(); ++i) {
        const Range& line = shown.lines[i];
        const qsizetype length = rich ? line.end - line.start : plainLine(shown, i).size();
        const auto shownIndex = [&](qsizetype at) { return line.start + std::clamp<qsizetype>(at - lineAt, 0, length); };
        if (from >= lineAt) selected.range.start = shownIndex(from);
        if (to >= lineAt) selected.range.end = shownIndex(to);
        const bool cut = shown.cut && i + 1 == shown.lines.size();
        if (cut && to > lineAt + length) selected.ellipsis = true;
        lineAt += length + (cut ? 1 : 0) + 1;  // the ellipsis, the line break
    }
    return selected;
}

// A line break of the text would start a line of its own; it reads as a space of the same length,
// so that what is highlighted stays where it was.
QString withoutBreaks(const QString& text) {
    QString result = shownText(text);
    for (QChar& c : result)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    return result;
}

// What assistive technology reads of a label: its text whole, not the lines it shows, broken and cut.
class LinesLabelAccessible : public QAccessibleWidget {
  public:
    explicit LinesLabelAccessible(LinesLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const LinesLabel*>(widget())->fullText();
        return QAccessibleWidget::text(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectableText = static_cast<const LinesLabel*>(widget())->textInteractionFlags() & Qt::TextSelectableByMouse;
        return state;
    }
};

QAccessibleInterface* linesLabelAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(LinesLabel::staticMetaObject.className()) && object && object->isWidgetType())
        return new LinesLabelAccessible(static_cast<LinesLabel*>(object));
    return nullptr;
}

}  // namespace

LinesLabel::LinesLabel(int maxLines, QWidget* parent) : LinesLabel(maxLines, Reads::lines, parent) {}

LinesLabel::LinesLabel(int maxLines, Reads reads, QWidget* parent)
    : QLabel(parent), maxLines_(std::max(0, maxLines)), reads_(reads) {
    QLabel::setTextFormat(Qt::PlainText);
    // The lines are broken here; a text read whole reads as a paragraph, wrapped.
    QLabel::setWordWrap(reads_ == Reads::whole);
    // Where the label's own text lies, which a selection is made in by the mouse: over the lines
    // drawn here, from the top.
    QLabel::setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    static const bool accessible = [] {
        QAccessible::installFactory(linesLabelAccessible);
        return true;
    }();
    (void)accessible;
}

void LinesLabel::setText(const QString& text) {
    setText(text, {}, Highlight());
}

void LinesLabel::setText(const QString& text, const QString& kept) {
    setText(text, kept, Highlight());
}

void LinesLabel::setText(const QString& text, const QString& kept, const Highlight& highlight) {
    const QString shown = withoutBreaks(text);
    const QString shownKept = withoutBreaks(kept);
    // The highlight where the bounded texts hold it: a part of the text cut off is not shown.
    const qsizetype uncut = shown.size() == text.size() ? shown.size() : shown.size() - 1;
    const auto bound = [&](qsizetype index) {
        return index >= text.size() ? std::min(index - text.size(), shownKept.size()) + shown.size() : std::min(index, uncut);
    };
    Highlight bounded = highlight;
    if (bounded.start >= 0 && bounded.length > 0) {
        const qsizetype start = bound(bounded.start);
        bounded.length = bound(bounded.start + bounded.length) - start;
        bounded.start = start;
    }
    if (bounded.start < 0 || bounded.length <= 0) bounded = {};
    if (shown == text_ && shownKept == kept_ && bounded.start == highlight_.start &&
        bounded.length == highlight_.length && bounded.accent == highlight_.accent && !full_.isNull())
        return;
    text_ = shown;
    kept_ = shownKept;
    full_ = text_ + kept_;
    highlight_ = bounded;
    shown_.clear();
    QLabel::setTextFormat(highlight_.start < 0 || reads_ == Reads::whole ? Qt::PlainText : Qt::RichText);
    showAt(contentsRect().width());
    updateGeometry();
    update();
}

int LinesLabel::lineLimit() const {
    return maxLines_ > 0 ? maxLines_ : std::numeric_limits<int>::max() / 4;
}

int LinesLabel::shownLines() const {
    return full_.isEmpty() ? 0 : shownAt(contentsRect().width()).lineCount;
}

// The text cut before its kept tail to reach less than `budget` on one line, then the tail; the
// highlight moved to where it shows.
QString LinesLabel::keptCut(int budget, std::vector<Range>* highlights) const {
    const QFont font = this->font();
    const QFontMetricsF metrics(font);
    const std::vector<Range> whole =
        highlight_.start < 0 ? std::vector<Range>{} : std::vector<Range>{{highlight_.start, highlight_.start + highlight_.length}};
    // Cut where the text before the cut, laid out on its own, reaches the budget.
    const qsizetype headLength = 16 + qsizetype(std::max(0, budget) / std::max(1.0, metrics.averageCharWidth()));
    const QString head = triage::headOf(text_, headLength);
    QTextOption option;
    option.setWrapMode(QTextOption::ManualWrap);
    option.setTextDirection(text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    const auto layOut = [&](PictureText& shaped, qsizetype end) {
        shaped.setText(head.left(end), font, option);
        highlight(shaped, end, whole, highlight_.accent);
        return triage::layOutOneLine(shaped.layout());
    };
    PictureText shaped;
    QString shown = text_;
    qsizetype end = text_.size();
    if (layOut(shaped, head.size()) > budget || head.size() != text_.size()) {
        // The characters' widths are read off the head laid out whole.
        const QTextLine line = shaped.layout().lineAt(0);
        PictureText kept;
        end = triage::cutToFit(
            head, 0, head.size(), budget, 0, true, [&](qsizetype from, qsizetype) { return shaped.advanceOf(line, from); },
            [&](qsizetype end) { return layOut(kept, end); });
        shown = head.left(end) + ellipsisCharacter;
    }
    keepWithin(whole, 0, end, 0, highlights);
    keepWithin(whole, text_.size(), full_.size(), shown.size() - text_.size(), highlights);
    return shown + kept_;
}

const ShownLines& LinesLabel::shownAt(int width) const {
    if (ShownLines* found = shown_.object(width)) return *found;
    const int lineWidth = std::max(1, width - slack);
    const QFont font = this->font();
    const int limit = lineLimit();
    auto made = std::make_unique<ShownLines>();
    if (kept_.isEmpty() || maxLines_ == 0) {
        if (highlight_.start >= 0) made->highlights.push_back({highlight_.start, highlight_.start + highlight_.length});
        layOutHead(full_, font, lineWidth, limit, highlight_.accent, made.get());
    } else {
        // The kept tail takes the lines it needs on its own; the text before it ends by the line
        // above those, less what wrapping may leave empty at the end of each line it fills. The
        // tail then starts on that line or the next and still ends by the last; where wrapping
        // leaves more empty, the text is cut shorter.
        QFont keptFont = font;
        keptFont.setBold(highlight_.start >= 0 && highlight_.start + highlight_.length > text_.size());
        const QFontMetricsF metrics(font);
        const qsizetype keptHead = 16 + qsizetype(limit + 1) * lineWidth / std::max(1.0, metrics.averageCharWidth());
        const qreal keptWidth = QFontMetricsF(keptFont).horizontalAdvance(triage::headOf(kept_, keptHead));
        const int textLines = limit - std::max(1, int(std::ceil(keptWidth / lineWidth)));
        qreal budget = qreal(textLines) * lineWidth - std::max(0, textLines - 1) * 3 * metrics.height() -
                       metrics.horizontalAdvance(ellipsisCharacter);
        for (int tries = 0;; ++tries) {
            made = std::make_unique<ShownLines>();
            const QString text = keptCut(int(std::max(0.0, budget)), &made->highlights);
            layOutHead(text, font, lineWidth, limit, highlight_.accent, made.get());
            if (!made->cut || budget <= 0 || tries == maxKeptTries) break;
            budget -= lineWidth / 2.0;
        }
    }
    shown_.insert(width, made.release());
    return *shown_.object(width);
}

int LinesLabel::heightForWidth(int width) const {
    if (full_.isEmpty()) return 0;
    const QMargins margins = contentsMargins();
    // Each width asked for is laid out: a height guessed from the lines at another width differs
    // from the one the label then takes, and a scroll area that sizes its content by it resizes for
    // ever. A picture is shaped once whatever the width; the last few widths are kept.
    const int textWidth = width - margins.left() - margins.right();
    return int(std::ceil(shownAt(textWidth).height)) + margins.top() + margins.bottom();
}

QSize LinesLabel::sizeHint() const {
    // About a line of a sheet, or less for a short text; its height is that at the width it has: the
    // text is laid out at that width anyway.
    int width = fontMetrics().averageCharWidth() * lineLength;
    if (!full_.isEmpty()) {
        const ShownLines& shown = shownAt(width);
        if (shown.lineCount == 1 && !shown.cut)
            width = std::min(width, int(std::ceil(shown.layout.layout().lineAt(0).naturalTextWidth())) + 2 * slack);
    }
    return {width, heightForWidth(this->width() > 0 && testAttribute(Qt::WA_Resized) ? this->width() : width)};
}

QSize LinesLabel::minimumSizeHint() const {
    const int least = fontMetrics().averageCharWidth() * 8;
    return {least, heightForWidth(std::max(width(), least))};
}

void LinesLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (event->oldSize().width() == event->size().width()) return;
    showAt(contentsRect().width());
    // Laid out at the new width now: when its height there is not what the layout took it to be,
    // the layout asks again.
    if (heightForWidth(width()) != height()) updateGeometry();
}

void LinesLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        shown_.clear();
        showAt(contentsRect().width());
        updateGeometry();
    }
}

void LinesLabel::showAt(int width) {
    if (reads_ == Reads::whole) {
        if (full_ != QLabel::text()) QLabel::setText(full_);  // it never lays it out itself
        return;
    }
    const QString text =
        full_.isEmpty() ? QString() : labelText(shownAt(width), highlight_.start >= 0, highlight_.accent);
    if (text != QLabel::text()) QLabel::setText(text);
}

// How many characters the label's own text holds as plain text, its marked-up highlight left out.
qsizetype LinesLabel::ownTextLength() const {
    if (textFormat() != Qt::RichText) return QLabel::text().size();
    const ShownLines& shown = shownAt(contentsRect().width());
    qsizetype length = shown.cut ? 1 : 0;
    for (const Range& line : shown.lines) length += line.end - line.start + 1;
    return std::max<qsizetype>(0, length - 1);
}

QString LinesLabel::selectedAsWritten() const {
    if (!hasSelectedText()) return {};
    const ShownLines& shown = shownAt(contentsRect().width());
    const qsizetype from = selectionStart();
    const Selected selected =
        selectedIn(shown, from, from + selectedText().size(), reads_ == Reads::whole, textFormat() == Qt::RichText);
    QString text = shown.text.mid(selected.range.start, selected.range.end - selected.range.start);
    if (selected.ellipsis) text += ellipsisCharacter;
    return text;
}

// The label's own text breaks where the lines wrap: what it would copy is replaced by the selection
// as written.
void LinesLabel::copySelection(QClipboard::Mode mode) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!hasSelectedText() || (mode == QClipboard::Selection && !clipboard->supportsSelection())) return;
    clipboard->setText(selectedAsWritten(), mode);
}

void LinesLabel::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy) && hasSelectedText()) {
        copySelection(QClipboard::Clipboard);
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
    copySelection(QClipboard::Selection);  // a selection made by the keyboard
}

void LinesLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    copySelection(QClipboard::Selection);
}

void LinesLabel::contextMenuEvent(QContextMenuEvent* event) {
    if (!(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard))) {
        QLabel::contextMenuEvent(event);
        return;
    }
    // The menu a selectable label offers, its Copy giving the selection as written.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto withKeys = [](const QString& title, QKeySequence::StandardKey key) {
        const QString keys = QKeySequence(key).toString(QKeySequence::NativeText);
        return keys.isEmpty() ? title : title + u'\t' + keys;
    };
    QAction* copy = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), withKeys(tr("&Copy"), QKeySequence::Copy),
                                    this, [this] { copySelection(QClipboard::Clipboard); });
    copy->setObjectName(QStringLiteral("edit-copy"));
    copy->setEnabled(hasSelectedText());
    menu->addSeparator();
    QAction* all = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-select-all")),
                                   withKeys(tr("Select All"), QKeySequence::SelectAll), this,
                                   [this] { setSelection(0, int(ownTextLength())); });
    all->setObjectName(QStringLiteral("select-all"));
    all->setEnabled(!QLabel::text().isEmpty());
    event->accept();
    menu->popup(event->globalPos());
}

void LinesLabel::paintEvent(QPaintEvent*) {
    if (full_.isEmpty()) return;
    const QRect area = contentsRect();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const ShownLines& shown = shownAt(area.width());
    const QTextLayout& layout = shown.layout.layout();
    const bool rightToLeft = layout.textOption().textDirection() == Qt::RightToLeft;
    // Each line lies across the label as the label's alignment puts it, where the lines of the
    // label's own text lie, which a selection is made in.
    const Qt::Alignment aligned =
        QStyle::visualAlignment(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight, alignment());
    // The label's own text carries the selection; it is drawn here over the lines as they show.
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    Selected selected;
    if (hasSelectedText()) {
        const qsizetype from = selectionStart();
        selected = selectedIn(shown, from, from + selectedText().size(), reads_ == Reads::whole,
                              textFormat() == Qt::RichText);
    }
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(palette().brush(group, QPalette::Highlight));
    selectedFormat.setForeground(palette().brush(group, QPalette::HighlightedText));
    // The selection in a layout of the text from `from` on, up to `end` and then its ellipsis.
    const auto selectionIn = [&](const PictureText& laidOut, qsizetype from, qsizetype end, bool ellipsis) {
        QList<QTextLayout::FormatRange> ranges;
        const qsizetype start = std::max(selected.range.start, from) - from;
        qsizetype stop = std::min(selected.range.end, end) - from;
        if (ellipsis && selected.ellipsis) stop = end - from + 1;
        if (start < stop) {
            QTextLayout::FormatRange range;
            range.start = laidOut.positionOf(start);
            range.length = laidOut.positionOf(stop) - range.start;
            range.format = selectedFormat;
            ranges.push_back(range);
        }
        return ranges;
    };
    const QList<QTextLayout::FormatRange> selection = selectionIn(shown.layout, 0, shown.text.size(), false);
    for (int i = 0; i < shown.lineCount; ++i) {
        const QTextLine line = layout.lineAt(i);
        const bool cut = shown.cut && i == shown.lineCount - 1;
        // A cut line shows its kept text and the ellipsis laid out on their own.
        const QTextLine drawn = cut ? shown.cutLine.layout().lineAt(0) : line;
        const QRectF natural = drawn.naturalTextRect();
        qreal across = 0;
        if (aligned & Qt::AlignRight) across = area.width() - natural.width();
        if (aligned & Qt::AlignHCenter) across = (area.width() - natural.width()) / 2;
        if (cut) {
            const ShownLines::Range kept = shown.lines.back();
            // On the baseline of the line it stands for.
            const QPointF origin = area.topLeft() + QPointF(across - natural.left(), line.y() + line.ascent() - drawn.ascent());
            shown.cutLine.layout().draw(&painter, origin, selectionIn(shown.cutLine, kept.start, kept.end, true));
            continue;
        }
        const QPointF origin = area.topLeft() + QPointF(across - natural.left(), 0);
        if (selection.isEmpty()) {
            line.draw(&painter, origin);
            continue;
        }
        // The line alone: the layout holds lines past those shown.
        const qreal top = origin.y() + line.y();
        const QRectF part(QPointF(rect().left(), top), QPointF(rect().right() + 1, top + line.height()));
        painter.save();
        painter.setClipRect(part, Qt::IntersectClip);
        layout.draw(&painter, origin, selection, part);
        painter.restore();
    }
}

}  // namespace qh
