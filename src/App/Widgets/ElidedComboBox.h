#pragma once

#include <QComboBox>

namespace qh {

// A pop-up picker that shows its choice cut with "…" where it is wider than the picker: a folder's
// name, however long, neither widens the picker nor runs under its arrow. Its list cuts its
// entries the same way.
class ElidedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidedComboBox(QWidget* parent = nullptr);

    // The choice as the picker shows it now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};

}  // namespace qh
