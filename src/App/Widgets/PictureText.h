#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <QTextObjectInterface>
#include <QTextOption>
#include <functional>
#include <memory>
#include <vector>

class QTextDocument;

namespace qh::triage {

// Whether a UTF-16 unit may start or be part of a picture: a quick look before the exact one, over
// every unit of a body of megabytes.
inline bool mayBePicture(char16_t unit) {
    return unit == 0xD83C || unit == 0xD83D || unit == 0xD83E || unit == 0xFE0F || (unit >= 0x20E3 && unit <= 0x2B55);
}
// Whether a character as the reader sees it (a grapheme cluster) shows as a picture: an emoji, a
// flag, a keycap.
bool holdsPicture(QStringView cluster);
// Whether the text reads left to right throughout, no character of it reordered by direction.
bool readsLeftToRight(QStringView text);
// Whether a picture orders among right-to-left text as the object character standing in for it does,
// as a neutral character: a flag or a keycap orders otherwise, and stays text there.
bool ordersAsAnObject(QStringView picture);
// The cut, or the place before it when it parts the two letters of a flag: the text's boundaries
// part a flag that follows another picture.
qsizetype keepingFlagsWhole(QStringView text, qsizetype cut);
// The text up to the first grapheme boundary at or after `length`; never half a character.
QString headOf(const QString& text, qsizetype length);
// The grapheme boundary at or before `position`, never inside a flag.
qsizetype boundaryBefore(const QString& text, qsizetype position);
// Calls `picture` with the start and end of each picture of the text, in order.
void forEachPicture(QStringView text, const std::function<void(qsizetype start, qsizetype end)>& picture);

class PictureText;

// What one try of a head of a text found: whether its lines reach past all that shows; if not, how
// far they reached against how far they must.
struct HeadTry {
    bool enough = false;
    qreal reached = 0;
    qreal wanted = 0;
};

// Shapes longer and longer heads of the text into `shaped`, the first of about `length` units,
// until `layOut`, which makes a head's lines, finds them reaching past all that shows, or the head is
// the whole text; returns that head, laid out. Shaping costs time in what it is given, and the rest
// of a long text would be cut anyway. Each try shapes its head anew: the next is sized by how far
// this one reached, with room to spare, so that a text of wide characters (emoji) takes one more try,
// not several.
QString shapeHead(const QString& text, qsizetype length, const QFont& font, const QTextOption& option,
                  PictureText& shaped, const std::function<HeadTry(const QString& head)>& layOut);

// Where [start, end) of the text is cut to leave room for an ellipsis: after its last character
// whose text reaches less than `room` from `start`, by `reach` (an index to how far the text before
// it reaches), never inside a character; spaces before the cut go too when `dropSpaces`.
qsizetype cutBefore(const QString& text, qsizetype start, qsizetype end, qreal room, bool dropSpaces,
                    const std::function<qreal(qsizetype index)>& reach);

// Lays the layout's text out on one line (its option should not wrap), and tells how wide it is.
qreal layOutOneLine(QTextLayout& layout);

// Where [start, end) of the text is cut so that what it keeps, laid out on a line of its own by
// `width` (an end to how wide the kept text shows), reaches no more than `room`: by whole characters
// and flags, spaces before the cut dropped when `dropSpaces`. The cut is first put where the
// characters' own widths, `advance` (a character's start and end to its width), added up in reading
// order with `reserve` reach the room, then moved back while the kept text laid out does not fit.
// A part of a line is never measured by where its characters lie in the line: with both directions
// in a line, the characters before a place lie on both sides of it.
qsizetype cutToFit(const QString& text, qsizetype start, qsizetype end, qreal room, qreal reserve, bool dropSpaces,
                   const std::function<qreal(qsizetype from, qsizetype to)>& advance,
                   const std::function<qreal(qsizetype end)>& width);

// The text engine treats the object character as an object only where the document's layout has a
// handler for some kind of object. A layout that measures and draws its pictures itself registers
// this one, which does neither.
class PictureObjectHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
  public:
    using QObject::QObject;
    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat&) override { return {}; }
    void drawObject(QPainter*, const QRectF&, QTextDocument*, int, const QTextFormat&) override {}
};

// A text laid out with each picture in it as one object, measured once for its font and drawn from
// the glyphs that measuring found. A picture of a colour font decodes its image on every shaping,
// tens of microseconds an emoji, and the glyph cache never keeps what shaping needs of it: a line of
// emoji laid out as text takes milliseconds. The lines are those the text itself would give: an
// object is as wide, as high and as deep as its picture shaped alone, and draws the same glyphs. A
// text without pictures is laid out as plain text.
class PictureText {
  public:
    PictureText();
    ~PictureText();
    PictureText(const PictureText&) = delete;
    PictureText& operator=(const PictureText&) = delete;

    // Readies the text for laying out; its lines are made with layout()'s beginLayout, createLine
    // and endLayout as for any text layout. Among right-to-left text only the pictures that order
    // as an object does become objects.
    void setText(const QString& text, const QFont& font, const QTextOption& option);

    QTextLayout& layout();
    const QTextLayout& layout() const;
    void draw(QPainter* painter, const QPointF& position) const;

    // How wide the character that starts at `index` of the text shows on `line` of the layout: its
    // glyphs, or its picture.
    qreal advanceOf(const QTextLine& line, qsizetype index) const;

    // A position in the layout for an index into the text; one inside a picture gives the picture's.
    int positionOf(qsizetype index) const;
    // The index into the text for a position in the layout.
    qsizetype indexOf(int position) const;

    // What the document's layout reads of the pictures.
    struct Picture;
    struct Object {
        int position;  // in the layout
        qsizetype index;  // in the text
        qsizetype length;  // in the text
        std::shared_ptr<const Picture> picture;
    };

  private:
    QTextLayout plain_;
    std::vector<Object> objects_;
    // Only while the text holds pictures; its layout reads `objects_`, and goes first.
    std::unique_ptr<QTextDocument> document_;
};

}  // namespace qh::triage
