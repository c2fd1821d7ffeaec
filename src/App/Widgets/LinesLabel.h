#pragma once

#include <QCache>
#include <QClipboard>
#include <QColor>
#include <QLabel>
#include <QTextLayout>

#include <vector>

#include "App/Widgets/PictureText.h"

namespace qh {

// A text as a label shows it at one width: a head of it laid out once, its last shown line cut with
// an ellipsis when more text follows.
struct ShownLines {
    // A part of `text`: a line, or a highlighted range.
    struct Range {
        qsizetype start = 0;
        qsizetype end = 0;
    };
    QString text;  // what shows, the ellipsis included
    triage::PictureText layout;  // the head, laid out; it may hold lines past those shown
    int lineCount = 0;  // lines shown
    qreal height = 0;
    // Whether the last shown line is cut. It then shows what it keeps and the ellipsis laid out on
    // their own, in place of its line in `layout`.
    bool cut = false;
    triage::PictureText cutLine;
    std::vector<Range> lines;  // of those shown, the cut one without its ellipsis
    std::vector<Range> highlights;
};

// A label whose text, however long, stays within the width it is given: the text is broken into
// lines here, between words and inside a word wider than a line (an address, an id, a run of
// letters without a space), and, past a number of lines, cut with "…". A part of the text can be
// highlighted bold in an accent colour, and a tail of it kept whole after as much of the rest as
// leaves it room (an address after a long name). The lines are laid out once per text and width,
// only as far as they reach, each picture (emoji) in them shaped once: a colour emoji shaped
// costs tens of microseconds, and a label asked for its size and painted over and over would
// shape it each time. Line breaks of the text read as spaces. The text is bounded as every shown
// text is.
class LinesLabel : public QLabel {
    Q_OBJECT
  public:
    struct Highlight {
        qsizetype start = -1;  // into the text and its kept tail; -1: none
        qsizetype length = 0;
        QColor accent;
    };

    // What the label's own text holds, which a selection by the mouse is made in: the lines as they
    // show, broken and cut; or the text whole, as a paragraph reads. Either way, assistive
    // technology reads the text whole, and a selection copies as the text is written, without the
    // breaks where the lines wrap.
    enum class Reads { lines, whole };

    // `maxLines` 0: as many lines as the text takes.
    explicit LinesLabel(int maxLines = 0, QWidget* parent = nullptr);
    LinesLabel(int maxLines, Reads reads, QWidget* parent = nullptr);

    void setText(const QString& text);
    // Shows `kept` whole after as much of `text` as leaves it room.
    void setText(const QString& text, const QString& kept);
    // Highlights a part of the text and its kept tail.
    void setText(const QString& text, const QString& kept, const Highlight& highlight);
    int maxLines() const { return maxLines_; }
    // The text as given (bounded), without the breaks, its kept tail included.
    const QString& fullText() const { return full_; }
    // How many lines the label shows at its width.
    int shownLines() const;
    // The lines laid out at this width, and the text they show.
    const ShownLines& shownAt(int width) const;
    // The selected characters as the text reads them: the lines' breaks are no part of it.
    QString selectedAsWritten() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    int lineLimit() const;
    QString keptCut(int budget, std::vector<ShownLines::Range>* highlights) const;
    void showAt(int width);
    void copySelection(QClipboard::Mode mode) const;
    qsizetype ownTextLength() const;

    const int maxLines_;
    const Reads reads_;
    QString text_;
    QString kept_;
    QString full_;
    Highlight highlight_;
    // The text laid out at the widths it was lately shown and measured at.
    mutable QCache<int, ShownLines> shown_{8};
};

}  // namespace qh
