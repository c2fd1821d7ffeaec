#include "App/Widgets/PictureText.h"

#include <QAbstractTextDocumentLayout>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "App/Widgets/Graphemes.h"

namespace qh::triage {
namespace {

// A code point drawn as a picture, or one that makes what it belongs to one (U+FE0F asks for the
// picture form, U+20E3 makes a keycap): the pictographic planes and the emoji of the Basic
// Multilingual Plane that show as pictures by default.
bool isPictureCodePoint(char32_t c) {
    if (c >= 0x1F000 && c <= 0x1FAFF) return true;
    if (c < 0x20E3 || c > 0x2B55) return c == 0xFE0F;
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x20E3, 0x20E3}, {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3},
        {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693},
        {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE},
        {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA},
        {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
        {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0},
        {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

constexpr int pictureObject = QTextFormat::UserObject + 2;

// Each picture of each font measured is kept; past this many, those kept are dropped.
constexpr qsizetype maxKeptPictures = 4096;

}  // namespace

// A picture's glyphs, each from the font that has it: one picture may take glyphs from several
// fonts (a thumb from a symbol font, its skin tone from the emoji font), and those stand in the
// order of the direction they are read in.
struct PictureText::Picture {
    QString cluster;
    QFont font;
    qreal width = 0, ascent = 0, descent = 0;
    QList<QGlyphRun> glyphs;  // placed as on a line of its own at the origin, left to right
    // As among right-to-left text; shaped when first drawn there.
    mutable std::optional<QList<QGlyphRun>> rightToLeftGlyphs;

    const QList<QGlyphRun>& glyphsFor(Qt::LayoutDirection direction) const;
};

namespace {

using Picture = PictureText::Picture;

// The glyphs of runs of several fonts one by one, in the order a line draws them: from left to
// right. A layout hands out its runs one a font, in no fixed order, and glyphs of two fonts may
// overlap where their edges are smoothed: drawn in another order, they blend otherwise.
QList<QGlyphRun> inDrawingOrder(const QList<QGlyphRun>& runs) {
    if (runs.size() <= 1) return runs;
    std::vector<std::pair<qreal, QGlyphRun>> glyphs;
    for (const QGlyphRun& run : runs) {
        const QList<quint32> indexes = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < indexes.size() && i < positions.size(); ++i) {
            QGlyphRun one = run;
            one.setGlyphIndexes({indexes[i]});
            one.setPositions({positions[i]});
            glyphs.emplace_back(positions[i].x(), std::move(one));
        }
    }
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QGlyphRun> ordered;
    ordered.reserve(qsizetype(glyphs.size()));
    for (auto& glyph : glyphs) ordered.push_back(std::move(glyph.second));
    return ordered;
}

// The cluster laid out as a line of its own, read in the direction.
QList<QGlyphRun> shapedAlone(const QString& cluster, const QFont& font, Qt::LayoutDirection direction,
                             Picture* measure = nullptr) {
    QTextLayout alone(cluster, font);
    QTextOption option;
    option.setWrapMode(QTextOption::ManualWrap);
    option.setTextDirection(direction);
    alone.setTextOption(option);
    alone.setCacheEnabled(true);
    alone.beginLayout();
    QTextLine line = alone.createLine();
    alone.endLayout();
    if (!line.isValid()) return {};
    if (measure) {
        measure->width = line.horizontalAdvance();
        measure->ascent = line.ascent();
        measure->descent = line.descent();
    }
    return inDrawingOrder(alone.glyphRuns());
}

// What a kept measurement holds true for: the font asked for and the font the desktop gives for
// it. The same request gives another font once the desktop's fonts change, and the fallbacks that
// draw the pictures follow the font given.
QString usedFontKey(const QFont& font) {
    const QRawFont used = QRawFont::fromFont(font);
    QString key = font.key();
    key += QChar(0);
    key += used.familyName();
    key += QChar(0);
    key += used.styleName();
    key += QChar(0);
    key += QString::number(used.pixelSize()) + u'/' + QString::number(int(used.hintingPreference()));
    return key;
}

// The picture as a line of its own lays it out. Kept for the process: texts are laid out on the
// GUI thread only.
std::shared_ptr<const Picture> measured(const QString& cluster, const QFont& font, const QString& fontKey) {
    static QHash<QString, std::shared_ptr<const Picture>> kept;
    QString key = fontKey;
    key += QChar(0);
    key += cluster;
    auto found = kept.constFind(key);
    if (found != kept.constEnd()) return *found;
    if (kept.size() >= maxKeptPictures) kept.clear();
    auto picture = std::make_shared<Picture>();
    picture->cluster = cluster;
    picture->font = font;
    picture->glyphs = shapedAlone(cluster, font, Qt::LeftToRight, picture.get());
    kept.insert(std::move(key), picture);
    return picture;
}

}  // namespace

const QList<QGlyphRun>& PictureText::Picture::glyphsFor(Qt::LayoutDirection direction) const {
    // A picture of one glyph reads the same either way.
    if (direction != Qt::RightToLeft || (glyphs.size() <= 1 && (glyphs.isEmpty() || glyphs.front().glyphIndexes().size() <= 1)))
        return glyphs;
    if (!rightToLeftGlyphs) rightToLeftGlyphs = shapedAlone(cluster, font, Qt::RightToLeft);
    return *rightToLeftGlyphs;
}

namespace {

// A document of one block, whose lines its owner makes: it lays out nothing itself. Its pictures are
// those of `objects`, in the order of their positions.
class PictureDocumentLayout : public QAbstractTextDocumentLayout {
  public:
    PictureDocumentLayout(QTextDocument* document, const std::vector<PictureText::Object>& objects)
        : QAbstractTextDocumentLayout(document), objects_(objects) {
        registerHandler(pictureObject, new PictureObjectHandler(this));
    }
    void draw(QPainter*, const PaintContext&) override {}
    int hitTest(const QPointF&, Qt::HitTestAccuracy) const override { return -1; }
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override { return {}; }
    QRectF frameBoundingRect(QTextFrame*) const override { return {}; }
    QRectF blockBoundingRect(const QTextBlock&) const override { return {}; }

  protected:
    void documentChanged(int, int, int) override {}

    void resizeInlineObject(QTextInlineObject item, int position, const QTextFormat&) override {
        const Picture& picture = at(position);
        item.setWidth(picture.width);
        item.setAscent(picture.ascent);
        item.setDescent(picture.descent);
    }

    void drawInlineObject(QPainter* painter, const QRectF& rect, QTextInlineObject item, int position,
                          const QTextFormat&) override {
        const Picture& picture = at(position);
        // The glyphs sit on the line's baseline, as they would in the text.
        const QPointF origin(rect.left(), rect.top() + item.ascent() - picture.ascent);
        for (const QGlyphRun& run : picture.glyphsFor(item.textDirection())) painter->drawGlyphRun(origin, run);
    }

  private:
    const Picture& at(int position) const {
        static const Picture none;
        auto found = std::lower_bound(objects_.begin(), objects_.end(), position,
                                      [](const PictureText::Object& object, int at) { return object.position < at; });
        return found != objects_.end() && found->position == position ? *found->picture : none;
    }

    const std::vector<PictureText::Object>& objects_;
};

// Whether any code point of the text is one `test` holds true.
template <class Test>
bool anyCodePoint(QStringView text, Test test) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        }
        if (test(c)) return true;
    }
    return false;
}

// What would start a new block in the document: the text stays one block, with a line break there.
bool endsBlock(QChar c) {
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c.unicode() == 0xFDD0 ||
           c.unicode() == 0xFDD1;
}

}  // namespace

bool holdsPicture(QStringView cluster) {
    return anyCodePoint(cluster, isPictureCodePoint);
}

namespace {

// Whether a regional indicator, one of the two letters of a flag, starts at `i`.
bool regionalIndicatorAt(QStringView text, qsizetype i) {
    return i >= 0 && i + 1 < text.size() && text[i].unicode() == 0xD83C && text[i + 1].unicode() >= 0xDDE6 &&
           text[i + 1].unicode() <= 0xDDFF;
}

}  // namespace

qsizetype keepingFlagsWhole(QStringView text, qsizetype cut) {
    if (!regionalIndicatorAt(text, cut)) return cut;
    qsizetype before = 0;
    while (regionalIndicatorAt(text, cut - 2 * (before + 1))) ++before;
    return before % 2 == 1 ? cut - 2 : cut;
}

QString headOf(const QString& text, qsizetype length) {
    if (length >= text.size()) return text;
    // A cluster longer than this is cut inside: a head only has to end past what shows.
    constexpr qsizetype longestCluster = 32;
    const QStringView window = QStringView(text).left(std::min(text.size(), length + longestCluster));
    return text.left(graphemeBoundaryAtOrAfter(window, length));
}

qsizetype boundaryBefore(const QString& text, qsizetype position) {
    return keepingFlagsWhole(text, graphemeBoundaryAtOrBefore(text, position));
}

void forEachPicture(QStringView text, const std::function<void(qsizetype start, qsizetype end)>& picture) {
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return mayBePicture(c.unicode()); })) return;
    Graphemes graphemes(text);
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype next = graphemes.after(at);
        const QStringView cluster = text.mid(at, next - at);
        if ((mayBePicture(cluster.front().unicode()) || cluster.size() > 1) && holdsPicture(cluster))
            picture(at, next);
        at = next;
    }
}

bool readsLeftToRight(QStringView text) {
    return !anyCodePoint(text, [](char32_t c) {
        switch (QChar::direction(c)) {
            case QChar::DirR: case QChar::DirAL: case QChar::DirAN: case QChar::DirRLE: case QChar::DirRLO:
            case QChar::DirLRE: case QChar::DirLRO: case QChar::DirPDF: case QChar::DirRLI: case QChar::DirLRI:
            case QChar::DirFSI: case QChar::DirPDI:
                return true;
            default:
                return false;
        }
    });
}

bool ordersAsAnObject(QStringView picture) {
    char32_t first = picture.front().unicode();
    if (QChar::isHighSurrogate(first) && picture.size() > 1 && picture[1].isLowSurrogate())
        first = QChar::surrogateToUcs4(picture[0].unicode(), picture[1].unicode());
    return QChar::direction(first) == QChar::DirON;
}

PictureText::PictureText() = default;
PictureText::~PictureText() = default;

void PictureText::setText(const QString& text, const QFont& font, const QTextOption& option) {
    document_.reset();  // before the pictures its layout draws from
    objects_.clear();
    qsizetype taken = 0;
    QString fontKey;
    const bool reordered = option.textDirection() == Qt::RightToLeft || !readsLeftToRight(text);
    forEachPicture(text, [&](qsizetype start, qsizetype end) {
        if (reordered && !ordersAsAnObject(QStringView(text).mid(start, end - start))) return;
        if (fontKey.isEmpty()) fontKey = usedFontKey(font);
        objects_.push_back({int(start - taken), start, end - start, measured(text.mid(start, end - start), font, fontKey)});
        taken += end - start - 1;
    });
    if (objects_.empty()) {
        plain_.setText(text);
        plain_.setFont(font);
        plain_.setTextOption(option);
        plain_.setCacheEnabled(true);  // else each draw shapes it anew
        return;
    }
    plain_.setText(QString());
    document_ = std::make_unique<QTextDocument>();
    document_->setUndoRedoEnabled(false);
    document_->setDocumentLayout(new PictureDocumentLayout(document_.get(), objects_));
    document_->setDefaultFont(font);
    QTextCharFormat plain;
    plain.setFont(font);
    QTextCursor cursor(document_.get());
    // In one edit: else each insertion lays out the text so far to place the cursor.
    cursor.beginEditBlock();
    const auto insertPlain = [&](qsizetype from, qsizetype to) {
        if (to <= from) return;
        QString piece = text.mid(from, to - from);
        for (QChar& c : piece)
            if (endsBlock(c)) c = QChar::LineSeparator;
        cursor.insertText(piece, plain);
    };
    qsizetype from = 0;
    for (const Object& object : objects_) {
        insertPlain(from, object.index);
        QTextCharFormat picture = plain;
        picture.setObjectType(pictureObject);
        cursor.insertText(QString(QChar::ObjectReplacementCharacter), picture);
        from = object.index + object.length;
    }
    insertPlain(from, text.size());
    cursor.endEditBlock();
    QTextLayout* layout = document_->firstBlock().layout();
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
}

QTextLayout& PictureText::layout() {
    return document_ ? *document_->firstBlock().layout() : plain_;
}

const QTextLayout& PictureText::layout() const {
    return document_ ? *document_->firstBlock().layout() : plain_;
}

void PictureText::draw(QPainter* painter, const QPointF& position) const {
    layout().draw(painter, position);
}

qreal PictureText::advanceOf(const QTextLine& line, qsizetype index) const {
    auto found = std::lower_bound(objects_.begin(), objects_.end(), index,
                                  [](const Object& object, qsizetype at) { return object.index < at; });
    if (found != objects_.end() && found->index == index) return found->picture->width;
    // From the character's leading edge to its trailing one, on whichever side it reads.
    const int position = positionOf(index);
    return std::abs(line.cursorToX(position, QTextLine::Trailing) - line.cursorToX(position, QTextLine::Leading));
}

int PictureText::positionOf(qsizetype index) const {
    // The last picture that starts before the index.
    auto after = std::upper_bound(objects_.begin(), objects_.end(), index,
                                  [](qsizetype at, const Object& object) { return at <= object.index; });
    if (after == objects_.begin()) return int(index);
    const Object& object = *std::prev(after);
    if (index < object.index + object.length) return object.position;
    return int(object.position + 1 + (index - object.index - object.length));
}

qsizetype PictureText::indexOf(int position) const {
    // The last picture before the position.
    auto after = std::upper_bound(objects_.begin(), objects_.end(), position,
                                  [](int at, const Object& object) { return at <= object.position; });
    if (after == objects_.begin()) return position;
    const Object& object = *std::prev(after);
    return object.index + object.length + (position - object.position - 1);
}

QString shapeHead(const QString& text, qsizetype length, const QFont& font, const QTextOption& option,
                  PictureText& shaped, const std::function<HeadTry(const QString& head)>& layOut) {
    for (;;) {
        QString head = headOf(text, length);
        shaped.setText(head, font, option);
        const HeadTry tried = layOut(head);
        if (tried.enough || head.size() == text.size()) return head;
        const qreal factor = tried.reached > 0 ? std::clamp(tried.wanted / tried.reached * 1.25, 1.25, 8.0) : 2.0;
        length = qsizetype(qreal(head.size()) * factor) + 16;
    }
}

qsizetype cutBefore(const QString& text, qsizetype start, qsizetype end, qreal room, bool dropSpaces,
                    const std::function<qreal(qsizetype index)>& reach) {
    Graphemes graphemes(text);
    end = keepingFlagsWhole(text, graphemes.atOrBefore(end));
    while (end > start && ((dropSpaces && text.at(end - 1).isSpace()) || reach(end) >= room))
        end = keepingFlagsWhole(text, graphemes.before(end));
    return std::max(end, start);
}

qreal layOutOneLine(QTextLayout& layout) {
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    return line.isValid() ? line.naturalTextWidth() : 0;
}

qsizetype cutToFit(const QString& text, qsizetype start, qsizetype end, qreal room, qreal reserve, bool dropSpaces,
                   const std::function<qreal(qsizetype from, qsizetype to)>& advance,
                   const std::function<qreal(qsizetype end)>& width) {
    // The places a cut may fall, from `start` on, as far as the characters' widths reach the room.
    std::vector<qsizetype> places{start};
    Graphemes graphemes(text);
    qreal reached = reserve;
    for (qsizetype from = start, at = graphemes.after(start); at <= end && at > from; from = at, at = graphemes.after(at)) {
        reached += advance(from, at);
        if (reached > room) break;
        if (keepingFlagsWhole(text, at) == at) places.push_back(at);
    }
    const auto kept = [&](size_t i) {
        qsizetype at = places[i];
        while (dropSpaces && at > start && text.at(at - 1).isSpace()) --at;
        return at;
    };
    // Shaped on their own, the characters may take more room than on the line (joined otherwise,
    // kerned against the ellipsis): a character less while the kept text does not fit.
    size_t i = places.size() - 1;
    while (i > 0 && width(kept(i)) > room) --i;
    return kept(i);
}

}  // namespace qh::triage
