#include "App/Triage/TaggingSheet.h"

#include "App/Triage/TaggingPopover.h"
#include "Features/State/AppEnvironment.h"

namespace qh {

TaggingSheet::TaggingSheet(AppEnvironment* env, QWidget* window, std::function<void()> afterCommit,
                           QObject* parent)
    : QObject(parent), env_(env), window_(window), afterCommit_(std::move(afterCommit)) {}

TaggingSheet::~TaggingSheet() {
    delete popover_.data();
}

TaggingPopover* TaggingSheet::popover() const { return popover_; }

void TaggingSheet::open(const Message& message, TaggingPopoverViewModel::Mode mode) {
    close();  // a sheet is open for one message at a time
    target_ = Target{message.id, message, mode};
    viewModel_ = sharedQObject(
        new TaggingPopoverViewModel(message, env_->ruleApplier(), env_->folderManager(), std::nullopt, mode));
    QPointer<TaggingSheet> self(this);
    // The commit keeps its view model alive until it reports, so the pointer names this tagging.
    TaggingPopoverViewModel* tagging = viewModel_.get();
    auto closeThis = [self, tagging] {
        if (self && self->viewModel_.get() == tagging) self->close();
    };
    popover_ = new TaggingPopover(
        viewModel_, closeThis,
        // Also when the commit ends after the sheet was cancelled: the stored rule moved mail.
        [closeThis, afterCommit = afterCommit_] {
            closeThis();
            if (afterCommit) afterCommit();
        },
        window_);
    popover_->open();
}

void TaggingSheet::close() {
    const bool wasOpen = target_.has_value();
    target_.reset();
    viewModel_.reset();
    if (popover_) {
        popover_->hide();
        popover_->deleteLater();
        popover_ = nullptr;
    }
    if (wasOpen) Q_EMIT closed();
}

}  // namespace qh
