#include "App/Settings/CloudModeSection.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <utility>

#include "App/Settings/AppleSignInDeepLinkHandler.h"
#include "App/Settings/DesktopServices.h"
#include "App/Widgets/Alert.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget* progressRow(const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Spinner(row));
    auto* label = makeLabel(text, TextSize::body, row);
    setSecondaryStyle(label);
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

// Broken inside a word too: an error without spaces stays within the page.
LinesLabel* errorLabel(QWidget* parent) {
    auto* label = new LinesLabel(0, parent);
    label->setFont(textFont(label->font(), TextSize::callout));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(label, statusRed());
    return label;
}

}  // namespace

std::string localizedDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& own) {
        return own.localizedDescription();
    } catch (...) {
        return describe(error);
    }
}

CloudError::CloudError(Case c)
    : Error(c == Case::cloudBackendNotAvailable ? "cloudBackendNotAvailable" : "signInFailed"), case_(c) {}

std::string CloudError::localizedDescription() const {
    switch (case_) {
        case Case::cloudBackendNotAvailable:
            return "Cloud backend is not configured. Switch to Cloud mode and restart.";
        case Case::signInFailed:
            return "Sign in with Apple failed. Could not obtain identity token.";
    }
    return description();
}

std::string migrationSummary(const MigrationResult& result) {
    return fmt::format("Imported: {} accounts ({} new, {} updated), {} rules, {} log entries.",
                       result.accountsCreated + result.accountsUpdated, result.accountsCreated,
                       result.accountsUpdated, result.rulesImported, result.logEntriesImported);
}

CloudModeSection::CloudModeSection(ModeSwitch onSwitchToCloud, ModeSwitch onSwitchToLocal,
                                   Migration onMigrateToCloud, Migration onPullToLocal,
                                   CloudBackendSlot sharedCloudBackend, QWidget* parent)
    : QFrame(parent),
      onSwitchToCloud_(std::move(onSwitchToCloud)),
      onSwitchToLocal_(std::move(onSwitchToLocal)),
      onMigrateToCloud_(std::move(onMigrateToCloud)),
      onPullToLocal_(std::move(onPullToLocal)),
      sharedCloudBackend_(std::move(sharedCloudBackend)) {
    setFrameShape(QFrame::StyledPanel);
    setAccessibleName(tr("Cloud Sync"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* title = new QHBoxLayout;
    auto* symbol = new QLabel(this);
    const int small = fontMetrics().height();
    symbol->setPixmap(symbolIcon("icloud").pixmap(small, small));
    title->addWidget(symbol);
    title->addWidget(makeLabel(tr("Cloud Sync"), TextSize::headline, this));
    title->addStretch();
    column->addLayout(title);

    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(makeLabel(tr("Mode"), TextSize::body, this));
    modeRow->addStretch();
    modeValue_ = makeLabel({}, TextSize::body, this);
    setSecondaryStyle(modeValue_);
    modeRow->addWidget(modeValue_);
    column->addLayout(modeRow);

    modeButton_ = new QPushButton(this);
    connect(modeButton_, &QPushButton::clicked, this, [this] {
        switchMode(AppMode::current() == AppMode::cloud ? AppMode::local : AppMode::cloud);
    });
    column->addWidget(modeButton_, 0, Qt::AlignLeft);
    column->addWidget(divider(this));

    signingInRow_ = progressRow(tr("Signing in with Apple…"), this);
    column->addWidget(signingInRow_);

    signedInRow_ = new QWidget(this);
    auto* signedIn = new QHBoxLayout(signedInRow_);
    signedIn->setContentsMargins(0, 0, 0, 0);
    auto* check = new QLabel(signedInRow_);
    check->setPixmap(symbolIcon("checkmark.circle.fill").pixmap(small, small));
    signedIn->addWidget(check);
    signedIn->addWidget(new QLabel(tr("Signed in with Apple"), signedInRow_));
    signedIn->addStretch();
    signOutButton_ = new QPushButton(tr("Sign Out"), signedInRow_);
    setDestructiveRole(signOutButton_);
    connect(signOutButton_, &QPushButton::clicked, this, [this] { performSignOut(); });
    signedIn->addWidget(signOutButton_);
    column->addWidget(signedInRow_);

    signInPrompt_ = new QWidget(this);
    auto* prompt = new QVBoxLayout(signInPrompt_);
    prompt->setContentsMargins(0, 0, 0, 0);
    prompt->setSpacing(8);
    auto* promptText = makeLabel(tr("Sign in to enable cloud sync"), TextSize::body, signInPrompt_);
    setSecondaryStyle(promptText);
    prompt->addWidget(promptText);
    signInButton_ = new QPushButton(symbolIcon("applelogo"), tr("Sign in with Apple"), signInPrompt_);
    setProminentStyle(signInButton_);
    setLargeControlSize(signInButton_);
    connect(signInButton_, &QPushButton::clicked, this, [this] { beginSignIn(); });
    prompt->addWidget(signInButton_);
    signInErrorLabel_ = errorLabel(signInPrompt_);
    prompt->addWidget(signInErrorLabel_);
    column->addWidget(signInPrompt_);

    migrationDivider_ = divider(this);
    column->addWidget(migrationDivider_);
    migrationArea_ = new QWidget(this);
    auto* migration = new QVBoxLayout(migrationArea_);
    migration->setContentsMargins(0, 0, 0, 0);
    migration->setSpacing(6);
    migration->addWidget(makeLabel(tr("Migration"), TextSize::headline, migrationArea_));
    migratingRow_ = progressRow(tr("Migrating…"), migrationArea_);
    migration->addWidget(migratingRow_);
    migrationButton_ = new QPushButton(migrationArea_);
    connect(migrationButton_, &QPushButton::clicked, this,
            [this] { runMigration(AppMode::current() == AppMode::local); });
    migration->addWidget(migrationButton_, 0, Qt::AlignLeft);
    migrationErrorLabel_ = errorLabel(migrationArea_);
    migration->addWidget(migrationErrorLabel_);
    column->addWidget(migrationArea_);

    refresh();
}

CloudModeSection::~CloudModeSection() = default;

// What depends on the mode follows the stored mode, not the one running.
void CloudModeSection::refresh() {
    const bool cloud = AppMode::current() == AppMode::cloud;
    modeValue_->setText(cloud ? tr("Cloud") : tr("Local"));
    modeButton_->setText(cloud ? tr("Switch to Local Mode") : tr("Switch to Cloud Sync"));
    setProminentStyle(modeButton_, !cloud);

    signingInRow_->setVisible(isSigningIn_);
    signedInRow_->setVisible(!isSigningIn_ && isSignedIn_);
    signInPrompt_->setVisible(!isSigningIn_ && !isSignedIn_);
    signInButton_->setEnabled(!isSigningIn_);
    signInErrorLabel_->setText(signInError_ ? shownErrorText(*signInError_) : QString());
    signInErrorLabel_->setVisible(signInError_.has_value());

    migrationDivider_->setVisible(isSignedIn_);
    migrationArea_->setVisible(isSignedIn_);
    migratingRow_->setVisible(isMigrating_);
    migrationButton_->setVisible(!isMigrating_);
    migrationButton_->setEnabled(!isMigrating_);
    migrationButton_->setText(cloud ? tr("Pull Data from Cloud") : tr("Migrate to Cloud"));
    migrationErrorLabel_->setText(migrationError_ ? shownErrorText(*migrationError_) : QString());
    migrationErrorLabel_->setVisible(migrationError_.has_value());
}

void CloudModeSection::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    refreshSignedIn();
}

void CloudModeSection::refreshSignedIn() {
    const auto backend = sharedCloudBackend_ ? sharedCloudBackend_() : nullptr;
    isSignedIn_ = backend && backend->signedIn();
    refresh();
}

void CloudModeSection::switchMode(AppMode mode) {
    standardSettings()->setString(std::string(AppMode::defaultsKey), std::string(mode.rawValue()));
    restartMessage_ = mode == AppMode::cloud ? "Switch to Cloud mode. Restart the app to connect to the Quillharbor server."
                                             : "Switch to Local mode. Restart the app to use local storage and polling.";
    refresh();
    if (restartAlert_) restartAlert_->close();
    restartAlert_ = new QMessageBox(QMessageBox::Information, tr("Restart Required"),
                                    QString::fromStdString(restartMessage_), QMessageBox::NoButton, this);
    restartAlert_->setTextFormat(Qt::PlainText);
    restartAlert_->setAttribute(Qt::WA_DeleteOnClose);
    auto* restartNow = restartAlert_->addButton(tr("Restart Now"), QMessageBox::AcceptRole);
    restartAlert_->addButton(tr("Later"), QMessageBox::RejectRole);
    fitAlertWidth(restartAlert_);
    connect(restartNow, &QPushButton::clicked, this, [] { desktopServices().terminateApplication(); });
    restartAlert_->open();
}

// A button that hides while its work runs hands the focus on, down the chain to a control that
// the next Space would act on (the verbose-logging switch): the section holds the focus meanwhile
// and gives it back to the button, so that a second Space tries again.
void CloudModeSection::holdFocusOf(QPushButton* button) {
    if (window()->focusWidget() != button) return;
    focusAfterWork_ = button;
    setFocus(Qt::OtherFocusReason);
}

void CloudModeSection::giveFocusBack() {
    QPointer<QPushButton> button = std::exchange(focusAfterWork_, nullptr);
    if (button && window()->focusWidget() == this && button->isVisibleTo(window()) && button->isEnabled())
        button->setFocus(Qt::OtherFocusReason);
}

QFuture<void> CloudModeSection::beginSignIn() {
    isSigningIn_ = true;
    signInError_.reset();
    holdFocusOf(signInButton_);
    refresh();
    const auto backend = sharedCloudBackend_ ? sharedCloudBackend_() : nullptr;
    if (!backend) {
        signInError_ = CloudError::cloudBackendNotAvailable().localizedDescription();
        isSigningIn_ = false;
        refresh();
        giveFocusBack();
        return succeededFuture();
    }
    Promise<void> done;
    auto started = runBlocking([backend] { return backend->beginAppleSignIn(); });
    whenDone(this, started, [this, done](Outcome<CloudBackend::BrowserSignIn> outcome) {
        if (outcome.failed()) {
            signInError_ = describe(outcome.error());
        } else {
            // Waiting for the callback starts before the browser can send it.
            pendingAppleSignIn().begin(outcome.value().state);
            if (!desktopServices().openWebPage(QUrl(QString::fromStdString(outcome.value().authURL))))
                signInError_ = "Could not open browser for Apple Sign-in.";
        }
        isSigningIn_ = false;
        refresh();
        giveFocusBack();
        done.succeed();
    });
    return done.future();
}

QFuture<void> CloudModeSection::performSignOut() {
    const auto backend = sharedCloudBackend_ ? sharedCloudBackend_() : nullptr;
    Promise<void> done;
    auto signedOut = runBlocking([backend] {
        if (backend) backend->signOut();
    });
    whenDone(this, signedOut, [this, done](const Outcome<void>&) {
        isSignedIn_ = false;
        refresh();
        done.succeed();
    });
    return done.future();
}

QFuture<void> CloudModeSection::runMigration(bool toCloud) {
    isMigrating_ = true;
    migrationError_.reset();
    holdFocusOf(migrationButton_);
    refresh();
    const Migration& migrate = toCloud ? onMigrateToCloud_ : onPullToLocal_;
    Promise<void> done;
    whenDone(this, migrate(), [this, done](Outcome<MigrationResult> outcome) {
        if (outcome.failed()) {
            migrationError_ = "Migration failed: " + localizedDescription(outcome.error());
        } else {
            migrationResult_ = outcome.value();
            showMigrationAlert();
        }
        isMigrating_ = false;
        refresh();
        giveFocusBack();
        done.succeed();
    });
    return done.future();
}

void CloudModeSection::showMigrationAlert() {
    if (migrationAlert_) migrationAlert_->close();
    migrationAlert_ = new QMessageBox(QMessageBox::Information, tr("Migration complete"),
                                      QString::fromStdString(migrationSummary(*migrationResult_)), QMessageBox::Ok,
                                      this);
    migrationAlert_->setTextFormat(Qt::PlainText);
    migrationAlert_->setAttribute(Qt::WA_DeleteOnClose);
    fitAlertWidth(migrationAlert_);
    connect(migrationAlert_, &QMessageBox::finished, this, [this] { migrationResult_.reset(); });
    migrationAlert_->open();
}

}  // namespace qh
