#pragma once

#include <QCache>
#include <QFont>
#include <QLabel>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include "App/Widgets/PictureText.h"

class QPainter;

namespace qh::triage {

// How a row lays out a text in its cell: the item view rules (lines that fit the height, the last
// one elided, aligned in the rectangle), for a rectangle of this size with its margins taken off.
struct RowTextFormat {
    QFont font;
    QSize size;
    Qt::Alignment alignment = Qt::AlignLeading | Qt::AlignVCenter;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    bool wrap = false;
    // With `wrap`, a word wider than a line wraps inside itself (ids, links) instead of running on.
    bool wrapAnywhere = false;
    Qt::TextElideMode elide = Qt::ElideRight;

    bool operator==(const RowTextFormat&) const = default;
};

// A text as a row shows it: the shown part laid out, and where it starts inside the rectangle.
struct ShownRowText {
    QString text;
    PictureText layout;
    QPointF offset;
};

// The lines the text shows in a rectangle of the format, elided where it is cut, as an item view
// shows them. Only a head of the text that overfills the rectangle is shaped: shaping costs time
// in what it is given (a colour emoji is decoded anew each time), and the rest would be cut anyway.
QString fittedRowText(const QString& text, const RowTextFormat& format, QPointF* offset = nullptr);

// Rows laid out once per text and format, not on every paint: a repaint of the same rows draws the
// lines laid out before. The least recently drawn give way past the bound.
class RowTextLayouts {
  public:
    // Enough for every cell of a tall window several times over.
    static constexpr qsizetype maxCachedRowTexts = 2000;

    explicit RowTextLayouts(qsizetype maxCached = maxCachedRowTexts);
    const ShownRowText& shown(const QString& text, const RowTextFormat& format);
    // Draws the text in the rectangle (margins already taken off) with the painter's pen.
    void draw(QPainter* painter, const QRect& rect, const QString& text, const RowTextFormat& format);

  private:
    struct Key {
        QString text;
        RowTextFormat format;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed);

    QCache<Key, ShownRowText> cache_;
};

// An item view's text cell drawn as the style draws it, from laid-out lines kept between paints.
class RowTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
  private:
    mutable RowTextLayouts layouts_;
};

// A text wrapped onto at most a number of lines, as a header shows it. The lines are those of a
// head of the text, shaped once: the last shown line, when more text follows, is cut on its own
// glyphs and an ellipsis drawn after it, so that nothing is shaped a second time.
struct ShownLines {
    QString text;  // what shows, the ellipsis included
    PictureText layout;  // the head, laid out; it may hold lines past those shown
    int lineCount = 0;  // lines shown
    qreal height = 0;
    // Where the last shown line is cut (in the layout's x), when it is.
    bool cut = false;
    qreal cutX = 0;
    QTextLayout ellipsis;  // laid out once, drawn after the cut
};

// Plain text wrapped at the width it is given and as tall as its lines, for a header's subject or
// sender: laid out once per text and width, never on a paint, and only as far as its lines reach.
// A selection move or a resize would otherwise shape the text anew several times over, and each
// colour emoji shaped costs tens of microseconds.
class WrappedText : public QLabel {
    Q_OBJECT
  public:
    // Shows at most `maxLines` lines, the last one cut with an ellipsis when more text follows.
    explicit WrappedText(int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    // Shows `kept` whole after as much of `text` as leaves it room (an address after a long name).
    void setText(const QString& text, const QString& kept);
    int maxLines() const { return maxLines_; }
    // The lines laid out at this width, and the text they show.
    const ShownLines& shownAt(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    int maxLines_;
    QString text_;
    QString kept_;
    // The text laid out at the widths it was lately shown and measured at.
    mutable QCache<int, ShownLines> shown_{8};
};

}  // namespace qh::triage
