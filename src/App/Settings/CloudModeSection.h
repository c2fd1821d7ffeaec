#pragma once

#include <QFrame>
#include <QFuture>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/Error.h"
#include "Core/MigrationSnapshot.h"
#include "Features/Backend/AppMode.h"

class QLabel;
class QMessageBox;
class QPushButton;

namespace qh {

class CloudBackend;
class LinesLabel;

// The cloud section's own failures, each with the text the user sees.
class CloudError : public Error {
public:
    enum class Case { cloudBackendNotAvailable, signInFailed };

    static CloudError cloudBackendNotAvailable() { return CloudError(Case::cloudBackendNotAvailable); }
    static CloudError signInFailed() { return CloudError(Case::signInFailed); }

    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;
    bool operator==(const CloudError& other) const { return case_ == other.case_; }

private:
    explicit CloudError(Case c);
    Case case_;
};

// The text the user sees for a failure: our errors' own message, else the description.
std::string localizedDescription(const std::exception_ptr& error);

// "Imported: 3 accounts (2 new, 1 updated), 5 rules, 40 log entries."
std::string migrationSummary(const MigrationResult& result);

// The settings page's group for the two modes and the server account: the mode stored for the
// next start and its switch, the browser sign-in, sign-out, and migration with its summary.
class CloudModeSection : public QFrame {
    Q_OBJECT
public:
    using ModeSwitch = std::function<QFuture<void>()>;
    using Migration = std::function<QFuture<MigrationResult>()>;
    using CloudBackendSlot = std::function<std::shared_ptr<CloudBackend>()>;

    CloudModeSection(ModeSwitch onSwitchToCloud, ModeSwitch onSwitchToLocal, Migration onMigrateToCloud,
                     Migration onPullToLocal, CloudBackendSlot sharedCloudBackend, QWidget* parent = nullptr);
    ~CloudModeSection() override;

    bool isSignedIn() const { return isSignedIn_; }
    bool isSigningIn() const { return isSigningIn_; }
    bool isMigrating() const { return isMigrating_; }
    const std::optional<std::string>& signInError() const { return signInError_; }
    const std::optional<std::string>& migrationError() const { return migrationError_; }
    const std::optional<MigrationResult>& migrationResult() const { return migrationResult_; }

    // Each runs as its button does; the futures end when the work has.
    void refreshSignedIn();
    void switchMode(AppMode mode);
    QFuture<void> beginSignIn();
    QFuture<void> performSignOut();
    QFuture<void> runMigration(bool toCloud);

    QLabel* modeValue() const { return modeValue_; }
    QPushButton* modeButton() const { return modeButton_; }
    QWidget* signingInRow() const { return signingInRow_; }
    QWidget* signedInRow() const { return signedInRow_; }
    QWidget* signInPrompt() const { return signInPrompt_; }
    QPushButton* signInButton() const { return signInButton_; }
    QPushButton* signOutButton() const { return signOutButton_; }
    LinesLabel* signInErrorLabel() const { return signInErrorLabel_; }
    QWidget* migrationArea() const { return migrationArea_; }
    QWidget* migratingRow() const { return migratingRow_; }
    QPushButton* migrationButton() const { return migrationButton_; }
    LinesLabel* migrationErrorLabel() const { return migrationErrorLabel_; }
    QMessageBox* restartAlert() const { return restartAlert_; }
    QMessageBox* migrationAlert() const { return migrationAlert_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showMigrationAlert();
    void holdFocusOf(QPushButton* button);
    void giveFocusBack();

    const ModeSwitch onSwitchToCloud_;
    const ModeSwitch onSwitchToLocal_;
    const Migration onMigrateToCloud_;
    const Migration onPullToLocal_;
    const CloudBackendSlot sharedCloudBackend_;

    bool isSignedIn_ = false;
    bool isSigningIn_ = false;
    std::optional<std::string> signInError_;
    std::string restartMessage_;
    bool isMigrating_ = false;
    std::optional<MigrationResult> migrationResult_;
    std::optional<std::string> migrationError_;

    QLabel* modeValue_;
    QPushButton* modeButton_;
    QWidget* signingInRow_;
    QWidget* signedInRow_;
    QWidget* signInPrompt_;
    QPushButton* signInButton_;
    QPushButton* signOutButton_;
    LinesLabel* signInErrorLabel_;
    QWidget* migrationDivider_;
    QWidget* migrationArea_;
    QWidget* migratingRow_;
    QPushButton* migrationButton_;
    LinesLabel* migrationErrorLabel_;
    QPointer<QMessageBox> restartAlert_;
    QPointer<QMessageBox> migrationAlert_;
    // The button that had the focus when its work started, hidden while the work runs.
    QPointer<QPushButton> focusAfterWork_;
};

}  // namespace qh
