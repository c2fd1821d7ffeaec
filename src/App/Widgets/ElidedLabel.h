#pragma once

#include <QLabel>

namespace qh {

// A one-line plain-text label that cuts its text with an ellipsis to the width it is given. Its
// full text is bounded as every shown text is.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideRight);

    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateShownText();

    QString fullText_;
    Qt::TextElideMode mode_;
};

}  // namespace qh
