#include "App/Triage/TriageWidgets.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QMimeData>
#include <QPixmap>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "App/Widgets/PictureText.h"
#include "App/Widgets/AccountPalette.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/TextStyle.h"
#include "Features/State/AppEnvironment.h"

namespace qh::triage {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void setUpTable(QTableView* table, const std::vector<int>& columnWidths, int rowHeight) {
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setSortingEnabled(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab would move from cell to cell and wrap round, never leaving the table.
    table->setTabKeyNavigation(false);
    table->setContextMenuPolicy(Qt::NoContextMenu);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(rowHeight);
    QHeaderView* header = table->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    header->setMinimumSectionSize(1);  // the colour bar's column is narrower than the style's minimum
    for (size_t column = 0; column < columnWidths.size(); ++column) {
        const int section = static_cast<int>(column);
        if (columnWidths[column] == 0) {
            header->setSectionResizeMode(section, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, columnWidths[column]);
        }
    }
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);  // drawn on its parent's background, as a label is
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setSelection(Selection::none);
    setText(text);
}

void WrappingLabel::setText(const QString& text) {
    if (text == text_ && !document()->isEmpty()) return;
    text_ = text;
    setPlainText(text);
    measuredWidth_ = -1;
    updateGeometry();
}

// Focus as a label of the same kind takes it.
void WrappingLabel::setSelection(Selection selection) {
    switch (selection) {
        case Selection::none:
            setTextInteractionFlags(Qt::NoTextInteraction);
            setFocusPolicy(Qt::NoFocus);
            viewport()->setCursor(Qt::ArrowCursor);
            break;
        case Selection::mouse:
            setTextInteractionFlags(Qt::TextSelectableByMouse);
            setFocusPolicy(Qt::ClickFocus);
            viewport()->setCursor(Qt::IBeamCursor);
            break;
        case Selection::mouseAndKeyboard:
            setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            setFocusPolicy(Qt::StrongFocus);
            viewport()->setCursor(Qt::IBeamCursor);
            break;
    }
}

int WrappingLabel::heightForWidth(int width) const {
    if (width != measuredWidth_) {
        QTextDocument* text = document();
        text->setTextWidth(width);
        measuredWidth_ = width;
        measuredHeight_ = static_cast<int>(std::ceil(text->size().height()));
        // The shown text stays laid out at the width it is shown at.
        const int shown = viewport()->width();
        if (shown > 0 && shown != width) text->setTextWidth(shown);
    }
    return measuredHeight_;
}

QSize WrappingLabel::sizeHint() const {
    // About a paragraph's width, or less for a short line.
    const QFontMetrics metrics(font());
    int width = metrics.averageCharWidth() * 60;
    if (text_.size() < 120 && !text_.contains(u'\n'))
        width = std::min(width, metrics.horizontalAdvance(text_) + 1);
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * 2, metrics.height()};
}

void WrappingLabel::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        measuredWidth_ = -1;
        updateGeometry();
    }
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QPoint scrolled(horizontalScrollBar()->value(), verticalScrollBar()->value());
    painter.translate(-scrolled);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
    context.clip = event->rect().translated(scrolled);
    const QTextCursor cursor = textCursor();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    if (cursor.hasSelection()) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = cursor;
        selection.format.setBackground(palette().brush(group, QPalette::Highlight));
        selection.format.setForeground(palette().brush(group, QPalette::HighlightedText));
        context.selections.append(selection);
    }
    if (hasFocus() && (textInteractionFlags() & Qt::TextSelectableByKeyboard))
        context.cursorPosition = cursor.position();
    painter.setClipRect(context.clip);
    document()->documentLayout()->draw(&painter, context);
}

namespace {

// A run of the text as the document gets it: its lines joined by line separators (U+2028, laid out
// and shown as line breaks) into paragraphs of at most the longest length; a longer line in pieces,
// each a paragraph of its own, broken after the last space in its allowed length when there is one,
// never inside a character as the reader sees it. `softBreaks` are the paragraph ends inside a line.
struct ShownRun {
    QString text;
    std::vector<qsizetype> softBreaks;  // indices in `text`
    bool joins = true;                  // whether a line separator in `text` joins two lines
};

// The last place at or before `cut` that does not split a character as it is read (a flag, an emoji
// with its modifiers, a letter with its accents); `start` is such a place, `end` where the line ends.
qsizetype graphemeCut(QStringView all, qsizetype start, qsizetype cut, qsizetype end) {
    // Below U+0300 nothing joins what follows it, nor what it follows.
    if (all[cut - 1].unicode() < 0x300 && all[cut].unicode() < 0x300) return cut;
    // A little of what follows, for the rules that look ahead.
    const QStringView window = all.mid(start, std::min(end, cut + 32) - start);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, window.data(), window.size());
    graphemes.setPosition(cut - start);
    if (graphemes.isAtBoundary()) return cut;
    const qsizetype before = graphemes.toPreviousBoundary();
    if (before > 0) return start + before;
    // One character longer than a paragraph: cut between its code points.
    return all[cut].isLowSurrogate() ? cut - 1 : cut;
}

// Made a run of whole lines at a time, so that a long text never stands in memory in two more forms.
class ShownForm {
public:
    explicit ShownForm(qsizetype longest) : longest_(longest) {}

    // Appends the form of `run`, the text's next stretch, to `shown`; `last` when it ends the text.
    // A line the run ends inside goes on in the next one.
    void add(QStringView run, bool last, ShownRun& shown) {
        // A text that holds line separators of its own keeps each line a paragraph from here on, so
        // that every separator shown is one of the text's own.
        if (joining_ && run.contains(QChar::LineSeparator)) joining_ = false;
        shown.joins = joining_;
        QString joined;
        QStringView all = run;
        if (!pending_.isEmpty()) {
            joined.reserve(pending_.size() + run.size());
            joined.append(pending_).append(run);
            all = joined;
            pending_.clear();
        }
        // The next line feed and carriage return, each looked for again only once passed: a
        // search over many characters at a time, where most texts have no carriage return at all.
        qsizetype feed = -1, carriageReturn = -1;
        const auto nextAt = [&](qsizetype& found, char16_t c, qsizetype from) {
            if (found != all.size() && found < from) {
                found = all.indexOf(QChar(c), from);
                if (found < 0) found = all.size();
            }
            return found;
        };
        for (qsizetype at = 0;;) {
            const qsizetype end = std::min(nextAt(feed, u'\n', at), nextAt(carriageReturn, u'\r', at));
            const bool unfinished = end == all.size() && !last;
            qsizetype start = at;
            // Where a line goes on, a piece is cut only where its whole allowed length is in view.
            while (end - start > longest_) {
                qsizetype cut = start + longest_;
                for (qsizetype back = cut; back > start + longest_ / 2; --back) {
                    if (all[back - 1].isSpace()) {
                        cut = back;
                        break;
                    }
                }
                cut = graphemeCut(all, start, cut, end);
                addPiece(all.mid(start, cut - start), start != at || continues_, shown);
                continues_ = false;
                start = cut;
            }
            if (unfinished) {
                // The rest of a piece already cut goes on in the same line.
                continues_ = continues_ || start != at;
                pending_ = all.mid(start).toString();
                break;
            }
            addPiece(all.mid(start, end - start), start != at || continues_, shown);
            continues_ = false;
            if (end == all.size()) break;
            // "\r\n" ends one line, as it does in a plain-text document.
            at = end + (all[end] == u'\r' && end + 1 < all.size() && all[end + 1] == u'\n' ? 2 : 1);
            if (at == all.size()) {
                if (last) addPiece({}, false, shown);  // the empty line after the last line end
                break;
            }
        }
    }

private:
    // `inLine` when the piece goes on the line of the piece before it.
    void addPiece(QStringView piece, bool inLine, ShownRun& shown) {
        if (!inLine && joining_ && paragraph_ >= 0 && paragraph_ + 1 + piece.size() <= longest_) {
            shown.text.append(QChar::LineSeparator);
            ++paragraph_;
        } else {
            if (paragraph_ >= 0) {
                if (inLine) shown.softBreaks.push_back(shown.text.size());
                shown.text.append(u'\n');
            }
            paragraph_ = 0;
        }
        shown.text.append(piece);
        paragraph_ += piece.size();
    }

    qsizetype longest_;
    qsizetype paragraph_ = -1;  // the length of the paragraph being written; none yet
    QString pending_;           // the start of a line the last run ended inside
    bool continues_ = false;    // whether `pending_` goes on a line already cut
    bool joining_ = true;
};

// Hands the pages that freed memory leaves behind back to the system: the allocator keeps them
// otherwise, and a body of many megabytes would keep the process that much larger.
void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QSize FittingScrollArea::sizeHint() const {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int height =
        content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return {content->sizeHint().width(), height + 2 * frameWidth()};
}

QSize FittingScrollArea::minimumSizeHint() const {
    return {0, std::min(sizeHint().height(), maximumHeight())};
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fitScrollBar();
    if (event->oldSize().width() != event->size().width()) updateGeometry();  // it wraps anew
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) fitScrollBar();
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::fitScrollBar() {
    // The scroll bar shows only for content taller than the area can grow: content that grows
    // before the area does would otherwise show it for a moment, and the narrower width it leaves
    // wraps the content anew twice.
    const QWidget* content = widget();
    if (!content || !content->hasHeightForWidth()) return;
    const int fullWidth = width() - 2 * frameWidth();
    const bool scrolls = content->heightForWidth(fullWidth) > maximumHeight() - 2 * frameWidth();
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

BodyView::BodyView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setDocumentMargin(textMargin());
    viewport()->setBackgroundRole(QPalette::Window);  // on the page's background, as a label is
    setBackgroundRole(QPalette::Window);
}

namespace {

// A prepared text goes into its document in runs of lines of about this many bytes, so that a body
// nobody waits for any more stops soon, and a run put in on the GUI thread holds it up only briefly.
constexpr size_t preparedPieceLength = 1 << 20;

std::atomic<int> documentsPrepared{0};

// Emoji are drawn from a font of pictures whose every use (measuring as well as drawing) decodes the
// picture anew: as text, a page of them takes a second to lay out. In the document each emoji is one
// object instead, measured and drawn once for the look it has and reused from then on; copying gives
// back its characters.
constexpr int pictureObject = QTextFormat::UserObject + 1;
constexpr int pictureText = QTextFormat::UserProperty + 1;
// Each emoji a body shows is kept measured and drawn; past this many, those kept are dropped.
constexpr qsizetype maxKeptPictures = 4096;

}  // namespace

// The plain-text layout, with emoji as objects of their own, and what it takes to give back the text
// as it came: which paragraph ends only break a line too long for one paragraph, and up to where a
// line separator joins two lines.
class BodyView::Layout : public QPlainTextDocumentLayout {
public:
    explicit Layout(QTextDocument* document) : QPlainTextDocumentLayout(document) {
        registerHandler(pictureObject, new PictureObjectHandler(this));
    }

    // Puts a run in at the cursor, which is at the end of the document.
    void insert(QTextCursor& cursor, const ShownRun& run) {
        const int base = cursor.position();
        if (!run.joins) joinsEnd_ = std::min(joinsEnd_, base);
        const QString& text = run.text;
        // The text's own paragraph separators end paragraphs as line ends do.
        std::vector<qsizetype> ownSeparators;
        for (qsizetype at = text.indexOf(QChar::ParagraphSeparator); at >= 0;
             at = text.indexOf(QChar::ParagraphSeparator, at + 1))
            ownSeparators.push_back(at);
        // Document positions fall behind the run's indices by what pictures took beyond their one.
        qsizetype taken = 0;
        auto softBreak = run.softBreaks.begin();
        auto ownSeparator = ownSeparators.begin();
        const auto breaksBefore = [&](qsizetype index) {
            for (; softBreak != run.softBreaks.end() && *softBreak < index; ++softBreak)
                softBreaks_.push_back(base + static_cast<int>(*softBreak - taken));
            for (; ownSeparator != ownSeparators.end() && *ownSeparator < index; ++ownSeparator)
                ownSeparators_.push_back(base + static_cast<int>(*ownSeparator - taken));
        };
        qsizetype plainFrom = 0;
        std::optional<bool> reordered;  // looked at once there is a picture
        forEachPicture(text, [&](qsizetype at, qsizetype next) {
            if (!reordered) reordered = !readsLeftToRight(text);
            if (*reordered && !ordersAsAnObject(QStringView(text).mid(at, next - at))) return;
            breaksBefore(at);
            if (at > plainFrom) cursor.insertText(text.mid(plainFrom, at - plainFrom), plain_);
            cursor.insertText(QString(QChar::ObjectReplacementCharacter),
                              pictureFormat(QStringView(text).mid(at, next - at)));
            taken += next - at - 1;
            plainFrom = next;
        });
        breaksBefore(text.size());
        // In the plain format: the cursor would take on the format of a picture just put in.
        if (plainFrom == 0)
            cursor.insertText(text, plain_);
        else if (plainFrom < text.size())
            cursor.insertText(text.mid(plainFrom), plain_);
    }

    // The document's text from `from` to `to` as it came, line ends as line feeds.
    QString verbatim(int from, int to) const {
        QString out;
        const QTextDocument* shown = document();
        for (QTextBlock block = shown->findBlock(from); block.isValid() && block.position() < to;
             block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const int start = std::max(fragment.position(), from);
                const int end = std::min(fragment.position() + fragment.length(), to);
                if (start >= end) continue;
                const QTextCharFormat format = fragment.charFormat();
                if (format.objectType() == pictureObject) {
                    const QString cluster = format.stringProperty(pictureText);
                    for (int i = start; i < end; ++i) out += cluster;
                    continue;
                }
                QString text = fragment.text().mid(start - fragment.position(), end - start);
                // The line separators before `joinsEnd_` are the view's own, each a line end.
                for (qsizetype i = 0; i < text.size() && start + i < joinsEnd_; ++i)
                    if (text[i] == QChar::LineSeparator) text[i] = u'\n';
                out += text;
            }
            const int separator = block.position() + block.length() - 1;
            if (separator < from || separator >= to || !block.next().isValid() ||
                std::binary_search(softBreaks_.begin(), softBreaks_.end(), separator))
                continue;
            out += std::binary_search(ownSeparators_.begin(), ownSeparators_.end(), separator)
                       ? QChar(QChar::ParagraphSeparator)
                       : QChar(u'\n');
        }
        return out;
    }

protected:
    // As tall as a line of the text: an emoji among words leaves the line its height.
    void resizeInlineObject(QTextInlineObject item, int position, const QTextFormat& format) override {
        if (format.objectType() != pictureObject) return QPlainTextDocumentLayout::resizeInlineObject(item, position, format);
        const Picture& picture = measured(format.stringProperty(pictureText));
        item.setWidth(picture.width);
        item.setAscent(picture.ascent);
        item.setDescent(picture.descent);
    }

    void drawInlineObject(QPainter* painter, const QRectF& rect, QTextInlineObject item, int position,
                          const QTextFormat& format) override {
        if (format.objectType() != pictureObject)
            return QPlainTextDocumentLayout::drawInlineObject(painter, rect, item, position, format);
        const QString cluster = format.stringProperty(pictureText);
        const Picture& picture = measured(cluster);
        const QColor colour = painter->pen().color();
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QString key = cluster + QChar(0) + QString::number(colour.rgba()) + QChar(0) + QString::number(ratio);
        auto drawn = drawn_.find(key);
        if (drawn == drawn_.end()) {
            if (drawn_.size() >= maxKeptPictures) drawn_.clear();
            drawn = drawn_.insert(key, draw(cluster, picture, colour, ratio));
        }
        // Ink may reach past the line's box, as the text's own would.
        const qreal pad = padding(picture);
        painter->drawPixmap(rect.topLeft() - QPointF(pad, pad), *drawn);
    }

private:
    struct Picture {
        qreal width = 0, ascent = 0, descent = 0;
    };

    static qreal padding(const Picture& picture) { return std::ceil((picture.ascent + picture.descent) / 2); }

    QTextCharFormat pictureFormat(QStringView cluster) {
        QTextCharFormat format;
        format.setObjectType(pictureObject);
        format.setProperty(pictureText, cluster.toString());
        return format;
    }

    // The cluster's advance, and its line's height as the text would give it.
    const Picture& measured(const QString& cluster) {
        const QFont font = document()->defaultFont();
        if (font != measuredFont_) {
            measured_.clear();
            drawn_.clear();
            measuredFont_ = font;
        }
        auto found = measured_.find(cluster);
        if (found != measured_.end()) return *found;
        if (measured_.size() >= maxKeptPictures) measured_.clear();
        QTextLayout layout(cluster, font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        const QFontMetricsF metrics(font);
        Picture picture{line.isValid() ? line.horizontalAdvance() : 0, metrics.ascent(), metrics.descent()};
        return *measured_.insert(cluster, picture);
    }

    QPixmap draw(const QString& cluster, const Picture& picture, const QColor& colour, qreal ratio) const {
        const qreal pad = padding(picture);
        const QSizeF size(picture.width + 2 * pad, picture.ascent + picture.descent + 2 * pad);
        QPixmap pixmap((size * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setPen(colour);
        painter.setFont(measuredFont_);
        painter.drawText(QPointF(pad, pad + picture.ascent), cluster);
        return pixmap;
    }

    const QTextCharFormat plain_;
    // Ascending document positions of paragraph ends that break a line too long for one paragraph,
    // and of those that are the text's own paragraph separators.
    std::vector<int> softBreaks_, ownSeparators_;
    int joinsEnd_ = std::numeric_limits<int>::max();
    QFont measuredFont_;
    QHash<QString, Picture> measured_;
    QHash<QString, QPixmap> drawn_;
};

namespace {

// Puts the run of whole lines from `at`, about a piece long, into the document at `cursor`, in its
// shown form; returns where the next run starts.
size_t addRun(std::string_view all, size_t at, ShownForm& form, BodyView::Layout& layout, QTextCursor& cursor) {
    // A run ends after an ASCII character where there is one near its end: never inside a UTF-8
    // sequence, so it decodes as it would in the whole text, and never between the two of "\r\n".
    size_t end = at + std::min(preparedPieceLength, all.size() - at);
    const auto splits = [&](size_t after) {
        return static_cast<unsigned char>(all[after - 1]) >= 0x80 || all[after - 1] == '\r';
    };
    size_t ascii = end;
    while (ascii < all.size() && ascii > at && splits(ascii)) --ascii;
    if (ascii > at) {
        end = ascii;
    } else if (end < all.size()) {
        // A stretch without any: it ends before the first byte of a character instead.
        while (end > at && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) --end;
        if (end == at) end = at + std::min(preparedPieceLength, all.size() - at);  // no character at all
    }
    const std::string_view lines = all.substr(at, end - at);
    // Each run on its own: a byte order mark that starts one is a character of the text.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    ShownRun shown;
    shown.text.reserve(static_cast<qsizetype>(lines.size()) + 1);
    const QString decoded = decoder.decode(QByteArrayView(lines.data(), static_cast<qsizetype>(lines.size())));
    form.add(decoded, end == all.size(), shown);
    if (!shown.text.isEmpty()) layout.insert(cursor, shown);
    return end;
}

}  // namespace

struct BodyView::Rest {
    ShownForm form;
    size_t at = 0;       // where in the text the document stops
    size_t length = 0;   // of the whole text
};

BodyView::Prepared BodyView::prepare(const std::string& text, const std::function<bool()>& wanted, size_t head) {
    const auto unwanted = [&] { return wanted && !wanted(); };
    auto document = std::make_unique<QTextDocument>();
    document->setUndoRedoEnabled(false);  // a read-only view: an undo step would hold a second copy
    document->setDocumentMargin(0);
    // Before any text: text put into a document without a layout makes it the rich-text one,
    // which lays out every paragraph at once.
    auto* layout = new Layout(document.get());
    document->setDocumentLayout(layout);
    std::shared_ptr<Rest> rest;
    {
        ShownForm form(maxParagraphLength);
        QTextCursor cursor(document.get());
        cursor.beginEditBlock();  // the layout hears of the text once
        const std::string_view all(text);
        for (size_t at = 0;;) {
            at = addRun(all, at, form, *layout, cursor);
            if (at == all.size()) break;
            if (at >= head) {
                rest = std::make_shared<Rest>(Rest{std::move(form), at, all.size()});
                break;
            }
            if (unwanted()) {
                cursor.endEditBlock();
                return {};
            }
        }
        cursor.endEditBlock();
    }
    if (unwanted()) return {};  // dropped here, on the thread that made it
    // Made on a worker, it goes to the GUI thread, which alone may touch it from now on.
    if (QCoreApplication* application = QCoreApplication::instance();
        application && document->thread() != application->thread())
        document->moveToThread(application->thread());
    ++documentsPrepared;
    return {std::move(document), std::move(rest)};
}

int BodyView::preparedDocuments() {
    return documentsPrepared.load();
}

void BodyView::setBody(const std::string& text) {
    // A new view shows the empty body already.
    if (shownText_ == text) return;
    Prepared prepared = prepare(text);
    shownText_ = text;
    rest_.reset();
    showDocument(prepared.document.release());
}

void BodyView::setBody(Prepared prepared) {
    shownText_.reset();
    rest_ = std::move(prepared.rest);
    showDocument(prepared.document.release());
}

bool BodyView::fillFrom(const std::string& text) {
    auto* layout = dynamic_cast<Layout*>(document()->documentLayout());
    if (!rest_ || rest_->length != text.size() || !layout) {
        rest_.reset();
        return false;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    rest_->at = addRun(text, rest_->at, rest_->form, *layout, cursor);
    cursor.endEditBlock();
    if (rest_->at < text.size()) return true;
    rest_.reset();
    return false;
}

QString BodyView::verbatim(int from, int to) const {
    if (const auto* layout = dynamic_cast<const Layout*>(document()->documentLayout()))
        return layout->verbatim(from, to);
    QTextCursor cursor(document());
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    return cursor.selection().toRawText();
}

QString BodyView::selectedVerbatim() const {
    const QTextCursor cursor = textCursor();
    return verbatim(cursor.selectionStart(), cursor.selectionEnd());
}

QMimeData* BodyView::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    data->setText(selectedVerbatim());
    return data;
}

// Room for the focus ring between the view's edge and its text.
int BodyView::textMargin() const {
    return focusRingWidth(fontMetrics().height()) + 2;
}

void BodyView::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) document()->setDocumentMargin(textMargin());
}

// Swapping documents costs the GUI thread no work in the text's length: the plain-text layout
// only marks each paragraph to be laid out when it comes into view.
void BodyView::showDocument(QTextDocument* shown) {
    QTextDocument* previous = document();
    const bool previousOwned = previous->parent() == this;
    const bool wasLong = static_cast<size_t>(previous->characterCount()) >= longBodyLength;
    shown->setParent(this);
    shown->setDefaultFont(font());
    shown->setDocumentMargin(textMargin());
    setDocument(shown);
    if (previousOwned) delete previous;  // the edit's first document goes with setDocument
    if (wasLong) releaseFreedMemory();
}

ErrorBanner::ErrorBanner(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    text_ = new WrappingLabel({}, this);
    text_->setFont(captionFont(font()));
    setTextColor(text_, statusRed());
    text_->setSelection(WrappingLabel::Selection::mouse);
    // A few lines at most: a longer error scrolls, with its bar in view, and leaves the page its room.
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setMaximumHeight(QFontMetrics(text_->font()).lineSpacing() * maxErrorBannerLines);
    layout->addWidget(text_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    hide();
}

void ErrorBanner::setError(const std::optional<std::string>& error) {
    text_->setText(error ? shownErrorText(*error) : QString());
    setAccessibleName(text_->text());
    text_->setAccessibleName(text_->text());
    setVisible(error.has_value());
}

void ErrorBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor band = statusRed();
    band.setAlphaF(0.1);
    painter.fillRect(rect(), band);
}

RoundedPanel::RoundedPanel(QColor fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(rect(), 6, 6);
}

QToolBar* trailingToolBar(QWidget* parent) {
    auto* toolbar = new QToolBar(parent);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    return toolbar;
}

PageBody::PageBody(const QString& loadingText, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    banner_ = new ErrorBanner(this);
    layout->addWidget(banner_);
    actionBanner_ = new ErrorBanner(this);
    layout->addWidget(actionBanner_);
    stack_ = new QStackedWidget(this);
    loading_ = new LoadingPane(loadingText, stack_);
    stack_->addWidget(content_);
    stack_->addWidget(loading_);
    layout->addWidget(stack_);
}

void PageBody::showState(const std::optional<std::string>& loadError, bool isLoading, bool isEmpty) {
    banner_->setError(loadError);
    stack_->setCurrentWidget(isLoading && isEmpty ? loading_ : content_);
}

bool PageBody::showsLoading() const {
    return stack_->currentWidget() == loading_;
}
QString PageBody::errorText() const {
    return banner_->isHidden() ? QString() : banner_->text();
}

LoadingPane::LoadingPane(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    auto* spinner = new Spinner(this);
    spinner->setFixedSize(spinner->sizeHint() * 2);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* label = plainLabel(text, this);
    setSecondaryStyle(label);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch();
    setAccessibleName(text);
}

ConfirmDialog::ConfirmDialog(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    QLabel* heading = plainLabel(title, this);
    heading->setFont(headlineFont(font()));
    layout->addWidget(heading);
    message_ = plainLabel(message, this);
    message_->setWordWrap(true);
    message_->setMinimumWidth(320);
    layout->addWidget(message_);
    buttons_ = new QDialogButtonBox(Qt::Horizontal, this);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QPushButton* ConfirmDialog::addButton(const QString& text, QDialogButtonBox::ButtonRole role,
                                      std::function<void()> action) {
    QPushButton* button = buttons_->addButton(text, role);
    button->setAutoDefault(false);
    if (role == QDialogButtonBox::DestructiveRole) setDestructiveRole(button);
    if (role != QDialogButtonBox::RejectRole) {
        connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
            if (action) action();
            accept();
        });
    }
    return button;
}

QString ConfirmDialog::message() const {
    return message_->text();
}

QPushButton* ConfirmDialog::button(const QString& text) const {
    for (QAbstractButton* button : buttons_->buttons())
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

SegmentedPicker::SegmentedPicker(const QString& label, QWidget* parent)
    : QWidget(parent), segmentsLayout_(new QHBoxLayout), group_(new QButtonGroup(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!label.isEmpty()) layout->addWidget(plainLabel(label, this));
    segmentsLayout_->setSpacing(0);
    layout->addLayout(segmentsLayout_);
    layout->addStretch();
    group_->setExclusive(true);
    connect(group_, &QButtonGroup::idClicked, this, [this](int value) {
        if (value == value_) return;
        value_ = value;
        Q_EMIT valueChanged(value);
    });
    setAccessibleName(label);
}

void SegmentedPicker::setSegments(const std::vector<Segment>& segments) {
    for (QAbstractButton* button : group_->buttons()) {
        group_->removeButton(button);
        delete button;
    }
    for (const Segment& segment : segments) {
        auto* button = new QPushButton(segment.text, this);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(segment.text);
        setSidePadding(button);
        connect(button, &QPushButton::toggled, button, [button](bool on) { setProminentStyle(button, on); });
        // The style marks focus on a filled segment with a barely darker border.
        showKeyboardFocus(button);
        group_->addButton(button, segment.value);
        segmentsLayout_->addWidget(button);
    }
    setValue(value_);
}

void SegmentedPicker::setValue(int value) {
    value_ = value;
    if (QAbstractButton* button = group_->button(value)) {
        button->setChecked(true);
        return;
    }
    // No segment stands for the value: show none chosen.
    group_->setExclusive(false);
    for (QAbstractButton* button : group_->buttons()) button->setChecked(false);
    group_->setExclusive(true);
}

QStringList SegmentedPicker::segmentTexts() const {
    QStringList texts;
    for (QAbstractButton* button : group_->buttons()) texts << button->text();
    return texts;
}

QAbstractButton* SegmentedPicker::segmentButton(int value) const {
    return group_->button(value);
}

CellButtonsDelegate::CellButtonsDelegate(QTableView* table, int column, Titles titles)
    : QStyledItemDelegate(table), table_(table), column_(column), titles_(std::move(titles)) {
    table_->setItemDelegateForColumn(column_, this);
    table_->installEventFilter(this);
    // The buttons' cell stays the current one, whatever cell a click or a key made current: no other
    // cell marks focus of its own, and the current item is the one with the actions.
    QItemSelectionModel* selection = table_->selectionModel();
    connect(
        selection, &QItemSelectionModel::currentChanged, this, [this, selection](const QModelIndex& current) {
            if (current.isValid() && current.column() != column_)
                selection->setCurrentIndex(current.siblingAtColumn(column_), QItemSelectionModel::NoUpdate);
        });
}

int CellButtonsDelegate::focusedButton() const {
    const QModelIndex current = table_->currentIndex();
    if (!current.isValid()) return -1;
    const qsizetype count = titles_(current.siblingAtColumn(column_)).size();
    return count == 0 ? -1 : static_cast<int>(std::min<qsizetype>(chosen_, count - 1));
}

bool CellButtonsDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched != table_ || event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    const QModelIndex current = table_->currentIndex();
    switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right: {
            // Across the row's buttons only: the other cells hold nothing to act on.
            const int focused = focusedButton();
            if (focused >= 0) {
                const qsizetype count = titles_(current.siblingAtColumn(column_)).size();
                chosen_ = std::clamp(focused + (key->key() == Qt::Key_Right ? 1 : -1), 0,
                                     static_cast<int>(count - 1));
                table_->viewport()->update(table_->visualRect(current.siblingAtColumn(column_)));
            }
            return true;
        }
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (const int focused = focusedButton(); focused >= 0)
                Q_EMIT buttonClicked(current.row(), focused);
            return true;
        default:
            return false;
    }
}

std::vector<QRect> CellButtonsDelegate::buttonRects(const QStyleOptionViewItem& option,
                                                    const QStringList& titles) const {
    std::vector<QRect> rects;
    const QFontMetrics metrics(option.font);
    const int height = std::min(option.rect.height() - 4, metrics.height() + 8);
    int x = option.rect.left() + 4;
    for (const QString& title : titles) {
        const int width = metrics.horizontalAdvance(title) + 16;
        rects.emplace_back(x, option.rect.center().y() - height / 2, width, height);
        x += width + 6;
    }
    return rects;
}

void CellButtonsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QStringList titles = titles_(index);
    const std::vector<QRect> rects = buttonRects(option, titles);
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    const int focused =
        showsKeyboardFocus(table_) && index.row() == table_->currentIndex().row() ? focusedButton() : -1;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        QStyleOptionButton button;
        button.rect = rects[static_cast<size_t>(i)];
        button.text = titles[i];
        button.state = QStyle::State_Enabled | QStyle::State_Raised;
        button.palette = isDestructive(titles[i]) ? destructivePalette(option.palette) : option.palette;
        button.fontMetrics = option.fontMetrics;
        if (i == focused) button.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        if (i == focused) {
            const int inset = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &button, option.widget) + 1;
            drawFocusRing(painter, QRectF(button.rect).adjusted(inset, inset, -inset, -inset),
                          button.palette.color(QPalette::ButtonText), option.fontMetrics.height());
        }
    }
}

bool CellButtonsDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const QStringList titles = titles_(index);
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    const std::vector<QRect> rects = buttonRects(option, titles);
    for (size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(at)) {
            Q_EMIT buttonClicked(index.row(), static_cast<int>(i));
            return true;
        }
    }
    return false;
}

AccountColors::AccountColors(AppEnvironment* env, QObject* parent) : QObject(parent), env_(env) {
    connect(env_, &AppEnvironment::accountsChanged, this, &AccountColors::recompute);
    recompute();
}

void AccountColors::recompute() {
    colors_.clear();
    for (const Account& account : env_->accounts())
        colors_.emplace(account.id, accountColor(account.id, env_->accounts()));
}

QColor AccountColors::of(const UUID& accountID) const {
    if (auto found = colors_.find(accountID); found != colors_.end()) return found->second;
    return accountColor(accountID, env_->accounts());
}

ColorBarDelegate::ColorBarDelegate(QSize bar, QObject* parent) : QStyledItemDelegate(parent), bar_(bar) {}

void ColorBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QRect bar(QPoint(), bar_.boundedTo(option.rect.size()));
    bar.moveCenter(option.rect.center());
    painter->fillRect(bar, index.data(Qt::DecorationRole).value<QColor>());
}

}  // namespace qh::triage
