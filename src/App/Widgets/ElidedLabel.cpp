#include "App/Widgets/ElidedLabel.h"

#include "App/Widgets/ShownText.h"

namespace qh {

ElidedLabel::ElidedLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    // Its width and its cut are worked out over the whole text, on every resize: a bounded one.
    fullText_ = shownText(text);
    setAccessibleName(text);
    updateShownText();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(fullText_), fontMetrics().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateShownText();
}

void ElidedLabel::updateShownText() {
    // Line breaks would make a second line; they read as spaces here.
    QString oneLine = fullText_;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    setText(fontMetrics().elidedText(oneLine, mode_, std::max(0, contentsRect().width())));
}

}  // namespace qh
