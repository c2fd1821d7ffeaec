#pragma once

#include <QStringView>
#include <memory>

namespace qh {

// The characters of a text as a reader sees them (extended grapheme clusters: a letter with its
// marks, an emoji with its modifiers and joined parts, a flag, a keycap), as ICU finds them. Qt's own
// boundaries fall after every UTF-16 unit in runs of Thai, Devanagari or Bengali letters, inside
// surrogate pairs too: a text cut there ends in half a character. Each thread keeps the iterators it
// made for its next texts: making one costs more than many short texts take to walk.
class Graphemes {
  public:
    // The text must outlive this.
    explicit Graphemes(QStringView text);
    ~Graphemes();
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

    // The first boundary after `position`, or the text's end.
    qsizetype after(qsizetype position);
    // The last boundary before `position`, or 0.
    qsizetype before(qsizetype position);
    bool isBoundary(qsizetype position);
    qsizetype atOrAfter(qsizetype position) { return isBoundary(position) ? position : after(position); }
    qsizetype atOrBefore(qsizetype position) { return isBoundary(position) ? position : before(position); }

  private:
    struct Iterator;
    std::unique_ptr<Iterator> iterator_;
    QStringView text_;
    qsizetype size_;
};

// The place at or before `position` that ends a character of the text.
qsizetype graphemeBoundaryAtOrBefore(QStringView text, qsizetype position);
// The place at or after `position` that ends a character of the text.
qsizetype graphemeBoundaryAtOrAfter(QStringView text, qsizetype position);
// The UTF-16 units the first `count` characters of the text take (all of it when it has fewer).
qsizetype graphemesLength(QStringView text, qsizetype count);

}  // namespace qh
