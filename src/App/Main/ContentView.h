#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Main/WindowState.h"
#include "App/Settings/SettingsView.h"
#include "App/Triage/TaggingSheet.h"
#include "Core/Message.h"
#include "Features/State/TaggingPopoverViewModel.h"

class QLabel;
class QListWidget;

class QSplitter;
class QStackedWidget;
class QVBoxLayout;

namespace qh {

class AppEnvironment;
class AutoMovedViewModel;
class InboxViewModel;
class LoadingViewModel;
class ReauthBanner;
class RulesListViewModel;
class SyncStatusFooter;

// The rows of the sidebar, in display order.
enum class SidebarItem { inbox, autoMoved, rules, settings };

// The main window's content: the re-authorisation banner over a split view whose sidebar holds the
// account legend, the four pages and the sync status, and whose detail column shows the selected
// page. It owns the page view models, makes them anew when the set of accounts changes, and
// reloads them when a newer sync completes and after a tagging is committed.
class ContentView : public QWidget {
    Q_OBJECT
public:
    using TaggingTarget = TaggingSheet::Target;
    // What the settings page reaches of the running application, read each time the page is made.
    using SettingsContextSource = std::function<SettingsContext()>;

    explicit ContentView(AppEnvironment* env, SettingsContextSource settingsContext = {},
                         QWidget* parent = nullptr);
    ~ContentView() override;

    AppEnvironment* environment() const { return env_; }
    std::optional<SidebarItem> selection() const { return selection_; }
    void setSelection(std::optional<SidebarItem> item);

    InboxViewModel* inboxVM() const { return inboxVM_.get(); }
    AutoMovedViewModel* autoMovedVM() const { return autoMovedVM_.get(); }
    RulesListViewModel* rulesVM() const { return rulesVM_.get(); }
    // The count shown on a sidebar row, when there is one: for the auto-moved log only once a load
    // of it has ended.
    std::optional<QString> badgeText(SidebarItem item) const;

    // The inbox's actions: open the tagging sheet over the window for a message in a mode.
    void openTagging(const Message& message, TaggingPopoverViewModel::Mode mode);
    // The sheet's view model, kept from the sheet's opening until it closes.
    TaggingPopoverViewModel* taggingViewModel() const { return taggingSheet_->viewModel(); }
    const std::optional<TaggingTarget>& taggingTarget() const { return taggingSheet_->target(); }
    TaggingSheet* taggingSheet() const { return taggingSheet_; }
    void closeTagging();
    // After a commit: close the sheet, then reload the three pages.
    void taggingCommitted();
    // The inbox's refresh: every account, done when the backend is.
    QFuture<void> refreshAll();

    // Loads inbox, auto-moved log (1000 entries per account) and rules, one after another; a failing
    // load is dropped and the next still runs.
    // With an account, its inbox alone is listed again; the log and the rules are read whole.
    QFuture<void> reloadViewModels(std::optional<UUID> inboxAccountID = std::nullopt);

    // What the window shows, for tests and accessibility.
    ReauthBanner* banner() const { return banner_; }
    SyncStatusFooter* footer() const { return footer_; }
    QWidget* legend() const { return legend_; }
    QListWidget* sidebarList() const { return sidebarList_; }
    QWidget* currentPage() const;
    QMessageBox* reauthGuide() const { return reauthGuide_; }
    // The sidebar's title, over its rows.
    QLabel* sidebarTitle() const { return sidebarTitle_; }
    // The title of the window: the shown page's own title, when it has one, before the application's name.
    QString windowTitleForPage() const;
    int legendRowCount() const;

    static constexpr int sidebarMinimumWidth = 160;
    static constexpr int sidebarIdealWidth = 200;
    static constexpr int sidebarMaximumWidth = 240;

Q_SIGNALS:
    void viewModelsRebuilt();
    // The tagging sheet was opened for a new target.
    void taggingRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showWindowTitle();
    void environmentChanged();
    void rebuildViewModels();
    void rebuildLegend();
    void updateBadges();
    void followCount(LoadingViewModel* viewModel, bool ContentView::*known);
    void showPage();
    void orderTabs();
    void makeListPage(SidebarItem item);
    QWidget* emptyPage(SidebarItem item);
    void showReauthGuide();
    // After a tagging is stored: the lists show it, and the person goes on in the inbox list.
    void afterTagging();
    void focusInboxList();

    AppEnvironment* const env_;
    const SettingsContextSource settingsContext_;
    std::optional<SidebarItem> selection_ = SidebarItem::inbox;
    TaggingSheet* taggingSheet_;
    std::unique_ptr<InboxViewModel> inboxVM_;
    std::unique_ptr<AutoMovedViewModel> autoMovedVM_;
    std::unique_ptr<RulesListViewModel> rulesVM_;
    // Whether the last load of the log, and of the rules, read them whole: only then is its
    // count shown.
    bool autoMovedCountKnown_ = false;
    bool rulesCountKnown_ = false;
    std::optional<UUID> dismissedReauthForAccountID_;

    std::optional<std::string> accountIDsKey_;
    // The last event the backend had sent when the view models were made, before their first loads.
    uint64_t listsMadeAfterEvent_ = 0;
    std::optional<UUID> bannerAccountID_;

    QVBoxLayout* column_;
    ReauthBanner* banner_ = nullptr;
    QSplitter* split_;
    QLabel* sidebarTitle_;
    QWidget* legend_;
    QWidget* legendDivider_;
    QListWidget* sidebarList_;
    SyncStatusFooter* footer_;
    QStackedWidget* detail_;
    // Inbox, auto-moved and rules: the page while its view model exists, else its empty state.
    QWidget* emptyPages_[3] = {};
    QWidget* listPages_[3] = {};
    QWidget* settingsPage_ = nullptr;
    QPointer<QMessageBox> reauthGuide_;
};

}  // namespace qh
