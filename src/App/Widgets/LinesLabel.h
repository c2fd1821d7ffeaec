#pragma once

#include <QColor>
#include <QLabel>

#include <map>
#include <vector>

namespace qh {

// A label whose text, however long, stays within the width it is given: the text is broken into
// lines here, between words and inside a word wider than a line (an address, an id, a run of
// letters without a space), and, past a number of lines, cut with "…". A label's own word wrap
// leaves such a word whole, widening what holds it. A part of the text can be highlighted bold in
// an accent colour; it is measured bold. The text is bounded as every shown text is.
class LinesLabel : public QLabel {
    Q_OBJECT
public:
    // `maxLines` 0: as many lines as the text takes.
    explicit LinesLabel(int maxLines = 0, QWidget* parent = nullptr);

    void setLines(const QString& text);
    void setLines(const QString& text, qsizetype highlightStart, qsizetype highlightLength, const QColor& accent);
    // The text as given (bounded), without the breaks.
    const QString& fullText() const { return text_; }
    // How many lines the label shows at its width.
    int shownLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Line {
        qsizetype start;
        qsizetype length;
        bool cut;  // "…" follows
    };
    std::vector<Line> lines(int width) const;
    int advance(qsizetype start, qsizetype length) const;
    QString shown(int width) const;
    void showAt(int width);

    const int maxLines_;
    QString text_;
    qsizetype highlightStart_ = -1;
    qsizetype highlightLength_ = 0;
    QString accent_;
    mutable std::map<int, int> heights_;
};

}  // namespace qh
