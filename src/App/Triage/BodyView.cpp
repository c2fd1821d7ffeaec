#include "App/Triage/BodyView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "App/Widgets/PictureText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/Graphemes.h"

namespace qh::triage {

namespace {

// A run of the text as the document gets it: its lines that read left to right joined by line
// separators (U+2028, laid out and shown as line breaks) into paragraphs of at most the longest
// length, any other line a paragraph of its own, read in its own direction; a longer line in pieces,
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
    const qsizetype before = graphemeBoundaryAtOrBefore(window, cut - start);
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
    // `inLine` when the piece goes on the line of the piece before it. A paragraph reads in the
    // direction of its first line: only lines that read left to right throughout share one, each
    // ordered as it would be alone.
    void addPiece(QStringView piece, bool inLine, ShownRun& shown) {
        const bool leftToRight = std::all_of(piece.begin(), piece.end(), [](QChar c) { return c.unicode() < 0x590; }) ||
                                 readsLeftToRight(piece);
        if (!inLine && joining_ && paragraph_ >= 0 && joinsLeftToRight_ && leftToRight &&
            paragraph_ + 1 + piece.size() <= longest_) {
            shown.text.append(QChar::LineSeparator);
            ++paragraph_;
        } else {
            if (paragraph_ >= 0) {
                if (inLine) shown.softBreaks.push_back(shown.text.size());
                shown.text.append(u'\n');
            }
            paragraph_ = 0;
            joinsLeftToRight_ = leftToRight;
        }
        shown.text.append(piece);
        paragraph_ += piece.size();
    }

    qsizetype longest_;
    qsizetype paragraph_ = -1;  // the length of the paragraph being written; none yet
    QString pending_;           // the start of a line the last run ended inside
    bool continues_ = false;    // whether `pending_` goes on a line already cut
    bool joining_ = true;
    bool joinsLeftToRight_ = true;  // whether the paragraph being written reads left to right
};

// Hands the pages that freed memory leaves behind back to the system: the allocator keeps them
// otherwise, and a body of many megabytes would keep the process that much larger.
void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

namespace {
QAccessibleInterface* bodyViewAccessible(const QString& className, QObject* object);
}  // namespace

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
    static const bool accessible = [] {
        QAccessible::installFactory(bodyViewAccessible);
        return true;
    }();
    (void)accessible;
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
            const int position = cursor.position();
            cursor.insertText(QString(QChar::ObjectReplacementCharacter),
                              pictureFormat(QStringView(text).mid(at, next - at)));
            taken += next - at - 1;
            pictureUnits_ += int(next - at - 1);
            pictures_.push_back({position, pictureUnits_});
            plainFrom = next;
        });
        breaksBefore(text.size());
        // In the plain format: the cursor would take on the format of a picture just put in.
        if (plainFrom == 0)
            cursor.insertText(text, plain_);
        else if (plainFrom < text.size())
            cursor.insertText(text.mid(plainFrom), plain_);
    }

    // Where a position of the document falls in the text as it came (as verbatim gives it): after
    // each picture's characters, and short of the paragraph ends that only break a long line.
    int verbatimOffset(int position) const {
        const auto picture = std::lower_bound(pictures_.begin(), pictures_.end(), position,
                                              [](const PictureAt& at, int position) { return at.position < position; });
        const int units = picture == pictures_.begin() ? 0 : std::prev(picture)->unitsSoFar;
        const auto softBreaks = std::lower_bound(softBreaks_.begin(), softBreaks_.end(), position) - softBreaks_.begin();
        return position + units - int(softBreaks);
    }
    // The last position of the document at or before an offset into the text as it came.
    int positionAt(int offset) const {
        int low = 0, high = std::max(0, document()->characterCount() - 1);
        while (low < high) {
            const int middle = low + (high - low + 1) / 2;
            if (verbatimOffset(middle) <= offset)
                low = middle;
            else
                high = middle - 1;
        }
        return low;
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
    // Each picture's position, and the characters all pictures up to it take beyond their one.
    struct PictureAt {
        int position;
        int unitsSoFar;
    };
    std::vector<PictureAt> pictures_;
    int pictureUnits_ = 0;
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
        // Its first byte may be the line feed of a "\r\n" that ended the stretch before.
        if (end < all.size() && all[end - 1] == '\r' && all[end] == '\n') ++end;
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

int BodyView::verbatimOffset(int position) const {
    if (const auto* layout = dynamic_cast<const Layout*>(document()->documentLayout()))
        return layout->verbatimOffset(position);
    return position;
}

int BodyView::positionAt(int offset) const {
    if (const auto* layout = dynamic_cast<const Layout*>(document()->documentLayout())) return layout->positionAt(offset);
    return std::clamp(offset, 0, std::max(0, document()->characterCount() - 1));
}

namespace {

// What assistive technology reads of a body: its characters as they came, as copying gives them,
// not the object character standing in for each picture nor the separators that join lines.
// Offsets count in that text.
class BodyViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit BodyViewAccessible(BodyView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value) return view()->text();
        return QAccessibleWidget::text(type);
    }

    QString text(int startOffset, int endOffset) const override {
        if (endOffset <= startOffset) return {};
        const int from = view()->positionAt(startOffset);
        const int to = std::min(view()->positionAt(endOffset) + 1, view()->document()->characterCount() - 1);
        // Whole pictures come out: the offsets may lie inside one.
        return view()->verbatim(from, to).mid(startOffset - view()->verbatimOffset(from), endOffset - startOffset);
    }
    int characterCount() const override { return view()->verbatimOffset(view()->document()->characterCount() - 1); }
    int cursorPosition() const override { return view()->verbatimOffset(view()->textCursor().position()); }
    void setCursorPosition(int position) override {
        QTextCursor cursor = view()->textCursor();
        cursor.setPosition(view()->positionAt(position));
        view()->setTextCursor(cursor);
    }
    int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        const QTextCursor cursor = view()->textCursor();
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !cursor.hasSelection()) return;
        *startOffset = view()->verbatimOffset(cursor.selectionStart());
        *endOffset = view()->verbatimOffset(cursor.selectionEnd());
    }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex != 0) return;
        QTextCursor cursor = view()->textCursor();
        cursor.clearSelection();
        view()->setTextCursor(cursor);
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex != 0) return;
        QTextCursor cursor = view()->textCursor();
        cursor.setPosition(view()->positionAt(startOffset));
        cursor.setPosition(view()->positionAt(endOffset), QTextCursor::KeepAnchor);
        view()->setTextCursor(cursor);
    }
    QRect characterRect(int offset) const override {
        QTextCursor cursor(view()->document());
        cursor.setPosition(view()->positionAt(offset));
        const QRect rect = view()->cursorRect(cursor);
        return rect.translated(view()->viewport()->mapToGlobal(QPoint(0, 0)));
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint inside = view()->viewport()->mapFromGlobal(point);
        return view()->verbatimOffset(view()->cursorForPosition(inside).position());
    }
    void scrollToSubstring(int startIndex, int endIndex) override {
        setSelection(0, startIndex, endIndex);
        view()->ensureCursorVisible();
    }
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = std::max(offset, characterCount());
        return {};
    }

  private:
    BodyView* view() const { return static_cast<BodyView*>(widget()); }
};

QAccessibleInterface* bodyViewAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(BodyView::staticMetaObject.className()) && object && object->isWidgetType())
        return new BodyViewAccessible(static_cast<BodyView*>(object));
    return nullptr;
}

}  // namespace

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

}  // namespace qh::triage
