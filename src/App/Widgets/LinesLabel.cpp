#include "App/Widgets/LinesLabel.h"

#include <QEvent>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "App/Widgets/ShownText.h"

namespace qh {
namespace {

// What the lines may take less than the label's width: a document lays text out a pixel or so
// wider than its font measures it.
constexpr int slack = 2;
// What the label asks room for: about the characters of a line of a sheet.
constexpr int lineLength = 60;

}  // namespace

LinesLabel::LinesLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);  // the lines are broken here
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LinesLabel::setLines(const QString& text) { setLines(text, -1, 0, QColor()); }

void LinesLabel::setLines(const QString& text, qsizetype highlightStart, qsizetype highlightLength,
                          const QColor& accent) {
    text_ = shownText(text);
    // A line break of the text would start a line of its own; it reads as a space of the same length.
    for (QChar& c : text_)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    highlightStart_ = highlightStart < 0 || highlightStart >= text_.size() ? -1 : highlightStart;
    highlightLength_ = highlightStart_ < 0 ? 0 : std::min(highlightLength, text_.size() - highlightStart_);
    accent_ = accent.isValid() ? accent.name() : QString();
    setTextFormat(highlightStart_ < 0 ? Qt::PlainText : Qt::RichText);
    heights_.clear();
    showAt(width());
    updateGeometry();
}

int LinesLabel::shownLines() const { return static_cast<int>(lines(width()).size()); }

// The width of text[start, start + length) as drawn, its highlighted part bold.
int LinesLabel::advance(qsizetype start, qsizetype length) const {
    const QFontMetrics normal = fontMetrics();
    QFont boldFont = font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    const qsizetype end = start + length;
    const qsizetype from = highlightStart_ < 0 ? end : std::clamp(highlightStart_, start, end);
    const qsizetype to = highlightStart_ < 0 ? end : std::clamp(highlightStart_ + highlightLength_, start, end);
    const QStringView text(text_);
    return normal.horizontalAdvance(text.mid(start, from - start).toString()) +
           bold.horizontalAdvance(text.mid(from, to - from).toString()) +
           normal.horizontalAdvance(text.mid(to, end - to).toString());
}

std::vector<LinesLabel::Line> LinesLabel::lines(int width) const {
    width = std::max(width - slack, 1);
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    if (highlightStart_ >= 0) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(highlightStart_);
        range.length = static_cast<int>(highlightLength_);
        range.format.setFontWeight(QFont::Bold);
        layout.setFormats({range});
    }
    std::vector<Line> result;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (maxLines_ > 0 && static_cast<int>(result.size()) == maxLines_) {
            result.back().cut = true;
            break;
        }
        result.push_back({line.textStart(), line.textLength(), false});
    }
    layout.endLayout();
    if (!result.empty() && result.back().cut) {
        // The last line holds as much of the rest as fits beside the ellipsis.
        Line& last = result.back();
        const int room = width - fontMetrics().horizontalAdvance(QString(QChar(0x2026)));
        qsizetype low = 0;
        qsizetype high = text_.size() - last.start;
        while (low < high) {
            const qsizetype mid = (low + high + 1) / 2;
            if (advance(last.start, mid) <= room)
                low = mid;
            else
                high = mid - 1;
        }
        if (low > 0 && text_.at(last.start + low - 1).isHighSurrogate()) --low;
        last.length = low;
    }
    return result;
}

QString LinesLabel::shown(int width) const {
    const std::vector<Line> broken = lines(width);
    const bool rich = highlightStart_ >= 0;
    const qsizetype from = highlightStart_;
    const qsizetype to = highlightStart_ + highlightLength_;
    QString shown;
    if (rich) shown = QStringLiteral("<span style=\"white-space:pre\">");
    for (size_t i = 0; i < broken.size(); ++i) {
        const Line& line = broken[i];
        if (i > 0) shown += rich ? QStringLiteral("<br>") : QStringLiteral("\n");
        const qsizetype end = line.start + line.length;
        if (rich) {
            const qsizetype a = std::clamp(from, line.start, end);
            const qsizetype b = std::clamp(to, line.start, end);
            shown += text_.mid(line.start, a - line.start).toHtmlEscaped();
            if (b > a)
                shown += QStringLiteral("<b style=\"color:%1\">").arg(accent_) + text_.mid(a, b - a).toHtmlEscaped() +
                         QStringLiteral("</b>");
            shown += text_.mid(b, end - b).toHtmlEscaped();
        } else {
            QString piece = text_.mid(line.start, line.length);
            // A space where the line breaks would only push the line wider.
            while (!line.cut && piece.endsWith(u' ')) piece.chop(1);
            shown += piece;
        }
        if (line.cut) shown += QChar(0x2026);
    }
    if (rich) shown += QStringLiteral("</span>");
    return shown;
}

int LinesLabel::heightForWidth(int width) const {
    if (text_.isEmpty()) return 0;
    if (auto known = heights_.find(width); known != heights_.end()) return known->second;
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(font());
    const QString text = shown(std::max(width, 1));
    if (highlightStart_ >= 0)
        document.setHtml(text);
    else
        document.setPlainText(text);
    const int height = static_cast<int>(std::ceil(document.size().height()));
    if (heights_.size() > 16) heights_.clear();
    heights_.emplace(width, height);
    return height;
}

QSize LinesLabel::sizeHint() const {
    const int whole = fontMetrics().horizontalAdvance(text_.left(lineLength)) + 2 * slack;
    const int width = std::min(whole, fontMetrics().averageCharWidth() * lineLength);
    return {width, heightForWidth(width)};
}

QSize LinesLabel::minimumSizeHint() const {
    const int least = fontMetrics().averageCharWidth() * 8;
    return {least, heightForWidth(std::max(width(), least))};
}

void LinesLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) showAt(event->size().width());
}

void LinesLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        heights_.clear();
        showAt(width());
        updateGeometry();
    }
}

void LinesLabel::showAt(int width) {
    const QString text = shown(width);
    if (text != QLabel::text()) setText(text);
}

}  // namespace qh
