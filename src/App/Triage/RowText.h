#pragma once

#include <QCache>
#include <QFont>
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


// Rows laid out once per text and format, not on every paint: a repaint of the same rows draws the
// lines laid out before. The least recently drawn give way past the bound.
class RowTextLayouts {
  public:
    // Enough for every cell of a tall window several times over.
    static constexpr qsizetype maxCachedRowTexts = 2000;

    explicit RowTextLayouts(qsizetype maxCached = maxCachedRowTexts);
    // The lines the text shows in a rectangle of the format, elided where it is cut, as an item view
    // shows them. Only a head of the text that overfills the rectangle is shaped: shaping costs time
    // in what it is given (a colour emoji is decoded anew each time), and the rest would be cut anyway.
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

}  // namespace qh::triage
