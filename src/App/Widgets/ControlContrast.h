#pragma once

#include <QColor>
#include <QHash>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <initializer_list>

class QCheckBox;
class QLineEdit;
class QPainter;
class QToolBar;

namespace qh {

// How far `against` stands out from what is drawn: the least and the strongest contrast over the
// pixels in `where` of what `draw` paints on an image of `size` filled with `ground` (opaque), as
// a control is measured where the style's drawing decides what a person sees.
struct DrawnContrast {
    double least;
    double strongest;
};
DrawnContrast drawnContrast(const QSize& size, const QColor& ground, const QColor& against,
                            std::initializer_list<QRect> where, const std::function<void(QPainter&)>& draw);

// Colours found by drawing, by a key naming what they were found for (palette colours, style,
// font, size): finding one draws a control a few times, and controls repaint often. Palettes in
// use are few; the bound keeps a changing one from growing the cache without end.
template <class Value>
class BoundedColourCache {
  public:
    explicit BoundedColourCache(qsizetype bound) : bound_(bound) {}

    // The value for `key`, found with `find` when not known yet.
    template <class Find>
    Value value(const QString& key, Find find) {
        if (auto known = values_.constFind(key); known != values_.constEnd()) return *known;
        Value found = find();
        if (values_.size() >= bound_) values_.clear();
        values_.insert(key, found);
        return found;
    }

  private:
    const qsizetype bound_;
    QHash<QString, Value> values_;
};

// Keeps the outline of a check box, or of a text field, readable (3:1 against the ground around it
// and the fill inside): a style that draws it from the palette can leave it all but invisible on a
// dark one. Where the style's own outline is faint, an outline in the secondary text colour is
// drawn over it, except while the control has the focus, which the style marks there.
void keepOutlineVisible(QCheckBox* box);
void keepOutlineVisible(QLineEdit* field);

// The symbols of a tool bar's buttons in the colour of their titles (a destructive button's red
// too), not in the lighter grey of a symbol that stands alone. Call it after the buttons' looks
// are set.
void showSymbolsInTitleColour(QToolBar* toolbar);

}  // namespace qh
