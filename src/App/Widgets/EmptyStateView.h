#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace qh {

// A notice that fills its area when there is nothing to show: a large symbol, a title, a
// description and optionally one action button, centred. Texts are shown as plain text.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(const QString& title, const QString& symbol, const QString& description,
                   QWidget* parent = nullptr);

    // Adds the one action button: the default button, prominent and large.
    QPushButton* addAction(const QString& title, const QString& symbol);

    QString title() const;
    void setTitle(const QString& title);
    QString description() const;
    void setDescription(const QString& description);
    QPushButton* actionButton() const { return action_; }

Q_SIGNALS:
    void actionTriggered();

private:
    QLabel* title_;
    QLabel* description_;
    QPushButton* action_ = nullptr;
};

}  // namespace qh
