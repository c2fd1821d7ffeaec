#pragma once

#include <QScrollArea>

class QLabel;

namespace qh {

// A text that can run long (an error a server sent): wrapped, as tall as it is up to the area's
// maximum height, scrolling inside itself past that. Where room is short it gives way down to a
// line, so that the controls around it keep their size. Its focus ring lies around its text.
class ScrollingText : public QScrollArea {
public:
    // `label` is the text, word-wrapped unless it breaks its own lines; the area takes it over.
    ScrollingText(QLabel* label, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    // At most `lines` lines of the label's text tall, each whole, in the label's font as it is now.
    void setMaximumLines(int lines);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void keepRoomForFocusRing();

    QLabel* const label_;
};

}  // namespace qh
