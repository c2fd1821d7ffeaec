#include "App/Widgets/EmptyStateView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {

EmptyStateView::EmptyStateView(const QString& title, const QString& symbol, const QString& description,
                               QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);

    const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize) * 3 / 2;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(symbol).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(symbol);
    layout->addWidget(icon);

    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setText(title);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    title_->setFont(textFont(title_->font(), TextSize::title2, true));
    layout->addWidget(title_);

    description_ = new QLabel(this);
    description_->setTextFormat(Qt::PlainText);
    description_->setText(description);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    setSecondaryStyle(description_);
    description_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Long descriptions wrap to a readable measure, centred in the area.
    auto* measure = new QHBoxLayout;
    measure->addStretch(1);
    description_->setMaximumWidth(fontMetrics().averageCharWidth() * 70);
    description_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    measure->addWidget(description_, 4);
    measure->addStretch(1);
    layout->addLayout(measure);

    layout->addStretch(1);
    layout->setSpacing(style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing) + 2);
    setAccessibleName(title);
}

QPushButton* EmptyStateView::addAction(const QString& title, const QString& symbol) {
    if (action_) return action_;
    action_ = new QPushButton(symbolIcon(symbol), title, this);
    action_->setDefault(true);
    action_->setAutoDefault(true);
    setProminentStyle(action_);
    setLargeControlSize(action_);
    connect(action_, &QPushButton::clicked, this, &EmptyStateView::actionTriggered);
    auto* box = static_cast<QVBoxLayout*>(layout());
    box->insertWidget(box->count() - 1, action_, 0, Qt::AlignHCenter);
    return action_;
}

QString EmptyStateView::title() const { return title_->text(); }
void EmptyStateView::setTitle(const QString& title) {
    title_->setText(title);
    setAccessibleName(title);
}

QString EmptyStateView::description() const { return description_->text(); }
void EmptyStateView::setDescription(const QString& description) { description_->setText(description); }

}  // namespace qh
