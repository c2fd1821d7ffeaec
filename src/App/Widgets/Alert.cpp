#include "App/Widgets/Alert.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>

#include <algorithm>

namespace qh {
namespace {

// The message box's own name for its informative text.
constexpr const char* informativeLabelName = "qt_msgbox_informativelabel";
// Characters per line of a message that wraps comfortably.
constexpr int messageMeasure = 64;

}  // namespace

void setPlainInformativeText(QMessageBox* alert, const QString& message) {
    alert->setInformativeText(message);
    if (auto* label = alert->findChild<QLabel*>(QLatin1String(informativeLabelName))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
}

void fitAlertWidth(QMessageBox* alert) {
    auto* grid = qobject_cast<QGridLayout*>(alert->layout());
    if (!grid) return;
    const QFontMetrics metrics(alert->font());
    QFont titleFont = alert->font();
    titleFont.setBold(true);
    // The title bar also holds the window's icon and buttons.
    const int title = QFontMetrics(titleFont).horizontalAdvance(alert->windowTitle()) + metrics.height() * 8;
    const QString message = alert->informativeText().isEmpty() ? alert->text() : alert->informativeText();
    const int text = std::min(metrics.horizontalAdvance(message), metrics.averageCharWidth() * messageMeasure);
    int width = std::max(title, text);
    if (const QScreen* screen = alert->screen()) width = std::min(width, screen->availableGeometry().width() * 4 / 5);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

}  // namespace qh
