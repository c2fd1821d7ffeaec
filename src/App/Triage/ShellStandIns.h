#pragma once

// Until the application shell's shared widgets are in this tree, the triage pages use these
// stand-ins with the same names; they go when the pages move into the shell's library.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <vector>

#include "Core/Account.h"
#include "Core/Date.h"
#include "Core/UUID.h"

class QTimer;

namespace qh {

QColor accountColor(const UUID& accountID, const std::vector<Account>& accounts);
QIcon symbolIcon(const QString& symbol);
QFont captionFont(const QFont& base);
QFont headlineFont(const QFont& base);
void setSecondaryStyle(QWidget* widget);
void setTextColor(QWidget* widget, const QColor& color);
QColor statusRed();
QColor statusOrange();
QString relativeDateText(Date date, Date now);

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer* timer_;
    int angle_ = 0;
};

}  // namespace qh
