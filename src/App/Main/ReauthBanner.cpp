/*
 * Builds the warning strip for one account that has lost access: a faintly tinted frame holding a
 * warning icon, a headline with the account's address, a fixed caption, a prominent Reconnect
 * button and a dismiss button. The banner keeps its own copy of the account, readable through
 * account(). Its buttons only forward their clicks as the banner's own two signals. headline() and
 * caption() read the texts back from the labels.
 */
#include "App/Main/ReauthBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {

ReauthBanner::ReauthBanner(const Account& account, QWidget* parent) : QFrame(parent), account_(account) {
    setObjectName("ReauthBanner");
    setAccessibleName(tr("Account needs reconnecting"));
    QColor background = statusOrange();
    // An alpha of 0.12 turns the status orange into a light wash over whatever lies behind the
    // frame.
    background.setAlphaF(0.12f);
    QPalette tinted = palette();
    tinted.setColor(QPalette::Window, background);
    setPalette(tinted);
    // Without auto-fill the frame would not paint its palette's Window colour, and the tint would
    // not show.
    setAutoFillBackground(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    // The icon takes the style's small icon size, so it scales with the platform's other small
    // icons.
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(iconSize, iconSize));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A long address wraps inside itself rather than widening the window.
    headline_ = new LinesLabel(0, this);
    headline_->setFont(headlineFont(font()));
    headline_->setText(tr("Reconnect %1").arg(QString::fromStdString(account.emailAddress)));
    // Set after the text so that the accessible name carries the whole headline.
    headline_->setAccessibleName(headline_->fullText());
    caption_ = new QLabel(this);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setWordWrap(true);
    caption_->setFont(captionFont(font()));
    setSecondaryStyle(caption_);
    caption_->setText(tr("Quillharbor lost access to this account. Sign in again to resume polling."));
    texts->addWidget(headline_);
    texts->addWidget(caption_);
    row->addLayout(texts, 1);

    reconnect_ = new QPushButton(tr("Reconnect"), this);
    setProminentStyle(reconnect_);
    row->addWidget(reconnect_, 0, Qt::AlignVCenter);

    dismiss_ = new QToolButton(this);
    dismiss_->setIcon(symbolIcon("xmark.circle.fill"));
    dismiss_->setAutoRaise(true);
    dismiss_->setAccessibleName(tr("Dismiss"));
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);

    // Signal-to-signal connections: a click is re-emitted unchanged, and the banner itself does
    // nothing with it.
    connect(reconnect_, &QPushButton::clicked, this, &ReauthBanner::reconnectRequested);
    connect(dismiss_, &QToolButton::clicked, this, &ReauthBanner::dismissRequested);
}

QString ReauthBanner::headline() const { return headline_->fullText(); }
QString ReauthBanner::caption() const { return caption_->text(); }

}  // namespace qh
