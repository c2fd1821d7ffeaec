#include "App/Settings/SettingsView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "App/Settings/AccountNameField.h"
#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/CloudModeSection.h"
#include "App/Settings/DiagnosticsSection.h"
#include "App/Settings/OAuthSheetView.h"
#include "App/Widgets/AccountPalette.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ElidedLabel.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/ScreenFit.h"
#include "App/Widgets/ScrollingText.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"
#include "Core/Error.h"
#include "Features/Backend/AppLog.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

// A rounded box in the text-background colour with a hairline outline, as around the account list.
class OutlinedBox : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(shape, palette().color(QPalette::Base));
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.drawPath(shape);
    }
};

// The error banner's background: red at 8 % with rounded corners.
class TintedBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = statusRed();
        tint.setAlphaF(0.08);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, tint);
    }
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A one-line text that may be cut: the whole of it on hover and for assistive tools.
void setWholeText(ElidedLabel* label, const QString& text) {
    label->setFullText(text);
    label->setToolTip(label->fullText());  // bounded: a tip lays out all it is given
}

}  // namespace

AccountRow::AccountRow(const Account& account, QWidget* parent) : QWidget(parent), account_(account) {
    setFixedHeight(SettingsView::accountRowHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12 + 4 + 8, 10, 12, 10);  // the colour bar is painted in the left inset
    row->setSpacing(8);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    name_ = new AccountNameField(qs(account.displayName), this);
    column->addWidget(name_);
    address_ = new ElidedLabel(this, Qt::ElideMiddle);
    address_->setFont(textFont(font(), TextSize::caption));
    setSecondaryStyle(address_);
    column->addWidget(address_);
    renameError_ = new ElidedLabel(this);
    renameError_->setFont(textFont(font(), TextSize::caption));
    setTextColor(renameError_, statusRed());
    renameError_->hide();
    column->addWidget(renameError_);
    row->addLayout(column, 1);

    needsReconnect_ = makeLabel(tr("Needs reconnect"), TextSize::caption, this);
    setTextColor(needsReconnect_, statusOrange());
    row->addWidget(needsReconnect_);
    reconnect_ = new QPushButton(tr("Reconnect"), this);
    row->addWidget(reconnect_);
    remove_ = new QPushButton(tr("Remove"), this);
    setDestructiveRole(remove_);
    remove_->setAccessibleDescription(tr("Removes the account at once"));
    row->addWidget(remove_);

    connect(name_, &AccountNameField::committed, this, [this](const QString& name) {
        clearRenameError();
        Q_EMIT renameRequested(name);
    });
    connect(name_, &QLineEdit::textEdited, this, &AccountRow::clearRenameError);
    connect(reconnect_, &QPushButton::clicked, this, &AccountRow::reconnectRequested);
    connect(remove_, &QPushButton::clicked, this, &AccountRow::removeRequested);
    update(account, palette().color(QPalette::Mid));
}

void AccountRow::update(const Account& account, const QColor& color) {
    account_ = account;
    barColor_ = color;
    name_->setInitial(qs(account.displayName));
    setWholeText(address_, qs(account.emailAddress));
    const bool needsReauth = account.status == AccountStatus::needsReauth;
    needsReconnect_->setVisible(needsReauth);
    reconnect_->setVisible(needsReauth && account.provider == ProviderKind::gmail);
    QWidget::update();
}

void AccountRow::renameFailed(const std::string& error) {
    name_->revert();
    setWholeText(renameError_, tr("Rename failed: %1").arg(shownErrorText(error)));
    renameError_->show();
    address_->hide();
}

void AccountRow::clearRenameError() {
    renameError_->hide();
    address_->show();
}

void AccountRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(12, (height() - 36) / 2.0, 4, 36), 2, 2);
    painter.fillPath(bar, barColor_);
}

SettingsView::SettingsView(AppEnvironment* env, SettingsContext context, QWidget* parent)
    : QScrollArea(parent), env_(env), context_(std::move(context)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAccessibleName(tr("Settings"));
    setWindowTitle(tr("Settings"));
    // The page scrolls to the control that takes the focus; it takes none itself.
    setFocusPolicy(Qt::NoFocus);

    auto* page = new QWidget(this);
    sections_ = new QVBoxLayout(page);
    sections_->setSpacing(20);

    // Accounts header.
    auto* header = new QHBoxLayout;
    header->addWidget(makeLabel(tr("Accounts"), TextSize::title2, page, true));
    header->addStretch();
    addAccount_ = new QToolButton(page);
    addAccount_->setText(tr("Add Account"));
    addAccount_->setIcon(symbolIcon("plus.circle.fill"));
    addAccount_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addAccount_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(addAccount_);
    menu->addAction(tr("Add Gmail Account"), this, &SettingsView::showOAuthSheet);
    menu->addAction(tr("Add IMAP Account"), this, &SettingsView::showIMAPSheet);
    addAccount_->setMenu(menu);
    header->addWidget(addAccount_);
    sections_->addLayout(header);

    // Account list: one of progress, empty state and the box of rows.
    progress_ = new QWidget(page);
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 32, 0, 32);
    progressRow->addStretch();
    progressRow->addWidget(new Spinner(progress_));
    progressRow->addStretch();
    sections_->addWidget(progress_);

    emptyState_ = new EmptyStateView(tr("No accounts"), QStringLiteral("person.crop.circle.badge.plus"),
                                     tr("Add a Gmail account to start triaging spam."), page);
    emptyState_->setContentsMargins(0, 24, 0, 24);
    sections_->addWidget(emptyState_);

    box_ = new OutlinedBox(page);
    auto* boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    scroller_ = new QScrollArea(box_);
    scroller_->setWidgetResizable(true);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller_->setFocusPolicy(Qt::NoFocus);  // as the page: its rows take the focus
    scroller_->viewport()->setAutoFillBackground(false);
    auto* rowsHolder = new QWidget(scroller_);
    rowsColumn_ = new QVBoxLayout(rowsHolder);
    rowsColumn_->setContentsMargins(0, 0, 0, 0);
    rowsColumn_->setSpacing(0);
    rowsColumn_->setAlignment(Qt::AlignTop);
    scroller_->setWidget(rowsHolder);
    rowsHolder->setAutoFillBackground(false);  // setWidget turned it on; the box paints the background
    boxLayout->addWidget(scroller_);
    sections_->addWidget(box_);

    // Error banner.
    banner_ = new TintedBox(page);
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(8, 8, 8, 8);
    bannerRow->setSpacing(8);
    auto* bannerSymbol = new QLabel(banner_);
    const int small = fontMetrics().height();
    bannerSymbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", small, statusRed()));
    bannerRow->addWidget(bannerSymbol, 0, Qt::AlignTop);
    // Broken inside a word too: an error without spaces stays within the page.
    bannerText_ = new LinesLabel(0, banner_);
    bannerText_->setFont(textFont(bannerText_->font(), TextSize::callout));
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bannerText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextColor(bannerText_, statusRed());
    auto* bannerScroller = bannerScroller_ = new ScrollingText(bannerText_, banner_);
    bannerScroller->setMaximumHeight(120);
    bannerRow->addWidget(bannerScroller, 1);
    bannerClose_ = new QPushButton(banner_);
    bannerClose_->setFlat(true);
    bannerClose_->setIcon(symbolIcon("xmark.circle.fill"));
    bannerClose_->setAccessibleName(tr("Dismiss error"));
    bannerRow->addWidget(bannerClose_, 0, Qt::AlignTop);
    connect(bannerClose_, &QPushButton::clicked, this, [this] {
        if (vm_) vm_->clearError();
    });
    sections_->addWidget(banner_);

    cloudSection_ = new CloudModeSection(
        [] { return succeededFuture(); }, [] { return succeededFuture(); }, [this] { return migrate(true); },
        [this] { return migrate(false); },
        [this] { return context_.sharedCloudBackend ? context_.sharedCloudBackend() : nullptr; }, page);
    sections_->addWidget(cloudSection_);

    diagnostics_ = new DiagnosticsSection(page);
    sections_->addWidget(diagnostics_);
    sections_->addStretch();
    setWidget(page);
    // The account list first, then the page: a row's field is brought into both views.
    keepFocusInView(scroller_);
    keepFocusInView(this);

    connect(env_, &AppEnvironment::accountsChanged, this, &SettingsView::rebuildRows);
    rebuildRows();
    refreshHeader();
    refreshBanner();
}

SettingsView::~SettingsView() = default;

void SettingsView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    if (!vm_) createViewModel();
}

QFuture<AccountManagementViewModel::NewAccount> SettingsView::runGmailAddAccountFlow(AccountManagementViewModel& vm) {
    auto flow = context_.gmailAddAccountFlow ? context_.gmailAddAccountFlow() : nullptr;
    if (!flow)
        return failedFuture<AccountManagementViewModel::NewAccount>(
            GenericError("Settings", -1, "OAuth flow not configured. Did QuillharborApp.task complete?"));
    return flow(vm);
}

void SettingsView::createViewModel() {
    auto imapFlow = context_.imapAddAccountFlow ? context_.imapAddAccountFlow() : nullptr;
    // Each flow is started at once by the view model, while the page exists; their outcome is not
    // bound to the page.
    vm_ = std::make_unique<AccountManagementViewModel>(
        env_, [this](AccountManagementViewModel& vm) { return runGmailAddAccountFlow(vm); }, std::move(imapFlow));
    vm_->setDiscardCredentials(context_.discardCredentials);
    connect(vm_.get(), &AccountManagementViewModel::isAddingChanged, this, &SettingsView::refreshHeader);
    connect(vm_.get(), &AccountManagementViewModel::addErrorChanged, this, &SettingsView::refreshBanner);
    refreshList();
    refreshHeader();
    refreshBanner();
}

std::vector<AccountRow*> SettingsView::rows() const {
    std::vector<AccountRow*> rows;
    for (int i = 0; i < rowsColumn_->count(); ++i)
        if (auto* row = qobject_cast<AccountRow*>(rowsColumn_->itemAt(i)->widget())) rows.push_back(row);
    return rows;
}

// Rows are kept per account id, so that a name being edited survives a change to another account.
void SettingsView::rebuildRows() {
    const auto& accounts = env_->accounts();
    // Where the focus was, when in a row that goes: once removed, it would be nowhere at all.
    std::optional<size_t> focusedGone;
    const std::vector<AccountRow*> before = rows();
    if (const QWidget* focus = window()->focusWidget())
        for (size_t i = 0; i < before.size(); ++i)
            if (before[i]->isAncestorOf(focus) &&
                std::none_of(accounts.begin(), accounts.end(),
                             [&](const Account& a) { return a.id == before[i]->account().id; }))
                focusedGone = i;
    std::unordered_map<UUID, AccountRow*> kept;
    for (const auto& account : accounts) {
        AccountRow* row = nullptr;
        if (auto found = rowsByID_.find(account.id); found != rowsByID_.end()) {
            row = found->second;
            rowsByID_.erase(found);
        } else {
            row = new AccountRow(account, scroller_->widget());
            const UUID id = account.id;
            connect(row, &AccountRow::renameRequested, this, [this, id](const QString& name) { rename(id, name); });
            connect(row, &AccountRow::reconnectRequested, this, [this, row] { reconnectGmail(row->account()); });
            connect(row, &AccountRow::removeRequested, this, [this, id] { remove(id); });
        }
        row->update(account, accountColor(account.id, accounts));
        kept.emplace(account.id, row);
    }
    for (auto& [id, gone] : rowsByID_) delete gone;
    rowsByID_ = std::move(kept);

    while (rowsColumn_->count() > 0) delete rowsColumn_->takeAt(0);
    for (auto* divider : dividers_) delete divider;
    dividers_.clear();
    for (size_t i = 0; i < accounts.size(); ++i) {
        rowsColumn_->addWidget(rowsByID_.at(accounts[i].id));
        if (i + 1 == accounts.size()) break;
        auto* divider = new QFrame(scroller_->widget());
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QString("color: %1").arg(palette().color(QPalette::Mid).name()));
        dividers_.push_back(divider);
        rowsColumn_->addWidget(divider);
    }
    // The rows are made after the sections below them; Tab reaches them where they are shown.
    placeInTabOrderAfter(addAccount_, scroller_);
    const int shown = std::min<int>(static_cast<int>(accounts.size()), visibleAccountRows);
    box_->setFixedHeight(shown * accountRowHeight + std::max(shown - 1, 0) + 2);
    scroller_->setVerticalScrollBarPolicy(accounts.size() > visibleAccountRows ? Qt::ScrollBarAlwaysOn
                                                                               : Qt::ScrollBarAlwaysOff);
    refreshList();
    // The person goes on with the row that took the removed one's place, else with the page.
    if (focusedGone) {
        const std::vector<AccountRow*> now = rows();
        if (now.empty())
            addAccount_->setFocus(Qt::OtherFocusReason);
        else
            focusRow(now[std::min(*focusedGone, now.size() - 1)]);
    }
}

void SettingsView::focusRow(AccountRow* row) {
    scroller_->ensureWidgetVisible(row, 0, 0);
    row->nameField()->setFocus(Qt::OtherFocusReason);
}

// After an add the person goes on with the account just added: its row takes the focus, not the
// control after the menu that opened the sheet (disabled while the add ran), which could be a mode
// switch a Space would press.
void SettingsView::focusNewAccountWhenAdded(QDialog* sheet) {
    std::vector<UUID> known;
    for (const Account& account : env_->accounts()) known.push_back(account.id);
    connect(sheet, &QDialog::accepted, this, [this, known] {
        for (AccountRow* row : rows())
            if (std::find(known.begin(), known.end(), row->account().id) == known.end()) {
                focusRow(row);
                ensureWidgetVisible(box_, 0, 0);
                return;
            }
    });
}

void SettingsView::refreshList() {
    progress_->setVisible(!vm_);
    emptyState_->setVisible(vm_ && env_->accounts().empty());
    box_->setVisible(vm_ && !env_->accounts().empty());
}

void SettingsView::refreshHeader() { addAccount_->setEnabled(!vm_ || !vm_->isAdding()); }

void SettingsView::refreshBanner() {
    const bool shown = vm_ && vm_->addError();
    bannerText_->setText(shown ? shownErrorText(*vm_->addError()) : QString());
    bannerScroller_->updateGeometry();
    banner_->setVisible(shown);
}

void SettingsView::showOAuthSheet() {
    if (!vm_ || oauthSheet_) return;
    const auto unavailable = context_.gmailSignInUnavailable ? context_.gmailSignInUnavailable() : std::nullopt;
    oauthSheet_ = new OAuthSheetView(vm_.get(), this, unavailable);
    oauthSheet_->setAttribute(Qt::WA_DeleteOnClose);
    focusNewAccountWhenAdded(oauthSheet_);
    oauthSheet_->open();
}

void SettingsView::showIMAPSheet() {
    if (!vm_ || imapSheet_) return;
    imapSheet_ = new AddIMAPSheetView(vm_.get(), this);
    imapSheet_->setAttribute(Qt::WA_DeleteOnClose);
    focusNewAccountWhenAdded(imapSheet_);
    imapSheet_->open();
}

// A failed rename is shown at its row instead of looking stored.
QFuture<void> SettingsView::rename(const UUID& accountID, const QString& name) {
    if (!vm_) return succeededFuture();
    auto renaming = vm_->renameAccount(accountID, name.toStdString());
    whenDone(this, renaming, [this, accountID](const Outcome<void>& renamed) {
        if (!renamed.failed()) return;
        if (auto found = rowsByID_.find(accountID); found != rowsByID_.end())
            found->second->renameFailed(localizedDescription(renamed.error()));
    });
    return renaming;
}

QFuture<void> SettingsView::reconnectGmail(const Account& account) {
    auto flow = context_.gmailReconnectFlow ? context_.gmailReconnectFlow() : nullptr;
    if (!flow) {
        // No Gmail client in this build: the sheet says so.
        if (context_.gmailSignInUnavailable && context_.gmailSignInUnavailable()) showOAuthSheet();
        return succeededFuture();
    }
    Promise<void> done;
    whenDone(qApp, flow(account), [env = QPointer(env_), done](const Outcome<void>& reconnected) {
        if (reconnected.failed()) {
            AppLog::oauth().error("reconnectGmail failed: {}", describe(reconnected.error()));
            done.succeed();
            return;
        }
        // The account may no longer need re-authorisation: show it.
        if (!env) {
            done.succeed();
            return;
        }
        whenDone(env, env->reload(), [done](const Outcome<void>&) { done.succeed(); });
    });
    return done.future();
}

QFuture<MigrationResult> SettingsView::migrate(bool toCloud) {
    auto coordinator = context_.sharedMigrationCoordinator ? context_.sharedMigrationCoordinator() : nullptr;
    if (!coordinator)
        return failedFuture<MigrationResult>(GenericError(
            "Migration", -1, "Migration is not available \u2014 both local and cloud must be configured."));
    return runBlocking([coordinator, toCloud] {
        return toCloud ? coordinator->migrateToCloud() : coordinator->pullToLocal();
    });
}

QFuture<void> SettingsView::remove(const UUID& accountID) {
    if (!vm_) return succeededFuture();
    return vm_->removeAccount(accountID);
}

}  // namespace qh
