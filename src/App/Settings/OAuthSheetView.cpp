#include "App/Settings/OAuthSheetView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <tuple>

#include "App/Widgets/TextStyle.h"
#include "App/Settings/SheetStatusLine.h"
#include "App/Widgets/SymbolIcon.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/State/Async.h"

namespace qh {

OAuthSheetView::OAuthSheetView(AccountManagementViewModel* viewModel, QWidget* parent,
                               std::optional<std::string> unavailable)
    : QDialog(parent), viewModel_(viewModel), unavailable_(std::move(unavailable)) {
    auto* column = beginSheet(this, tr("Connect Gmail"), 420);

    auto* symbol = new QLabel(this);
    const int symbolSize = QFontMetrics(font()).height() * 48 / 13;
    symbol->setPixmap(symbolIcon("lock.shield.fill").pixmap(symbolSize, symbolSize));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);

    addSheetTitle(column, this, tr("Connect Gmail"));

    explanation_ = new QLabel(tr("quillharbor will open your browser. Sign in with the Gmail account you want to "
                                 "triage, then grant the requested permissions."),
                              this);
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setWordWrap(true);
    explanation_->setAlignment(Qt::AlignCenter);
    setSecondaryStyle(explanation_);
    column->addWidget(explanation_);

    status_ = new SheetStatusLine(tr("Waiting for browser…"), this);
    column->addWidget(status_);

    std::tie(cancel_, continue_) = addSheetButtons(column, this, tr("Continue"));

    connect(continue_, &QPushButton::clicked, this, [this] { start(); });
    connect(viewModel_, &AccountManagementViewModel::isAddingChanged, this, &OAuthSheetView::refresh);
    connect(viewModel_, &AccountManagementViewModel::addErrorChanged, this, &OAuthSheetView::refresh);
    refresh();
}

void OAuthSheetView::refresh() {
    if (unavailable_) {
        status_->setStatus(false, unavailable_);
        continue_->setEnabled(false);
        continue_->hide();
        cancel_->setDefault(true);
    } else {
        status_->setStatus(viewModel_->isAdding(), viewModel_->addError());
        continue_->setEnabled(!viewModel_->isAdding());
    }
    fitSheetHeight(this);
}

QFuture<void> OAuthSheetView::start() {
    if (unavailable_ || viewModel_->isAdding()) return succeededFuture();
    auto attempt = viewModel_->addGmailAccount();
    whenDone(this, attempt, [this](const Outcome<void>& added) {
        if (!added.failed()) accept();
    });
    return attempt;
}

}  // namespace qh
