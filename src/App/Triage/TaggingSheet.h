#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "Core/Message.h"
#include "Features/State/TaggingPopoverViewModel.h"

class QWidget;

namespace qh {

class AppEnvironment;
class TaggingPopover;

// The main window's tagging sheet: which message it is open for, the view model of that one
// tagging, and the dialog over the window. Closing it by any way drops the view model, so the
// next message never inherits the last one's choices; a commit also reloads the window's lists.
class TaggingSheet : public QObject {
    Q_OBJECT
  public:
    struct Target {
        MessageID id;
        Message message;
        TaggingPopoverViewModel::Mode mode;
    };

    TaggingSheet(AppEnvironment* env, QWidget* window, std::function<void()> afterCommit,
                 QObject* parent = nullptr);
    ~TaggingSheet() override;

    void open(const Message& message, TaggingPopoverViewModel::Mode mode);
    const std::optional<Target>& target() const { return target_; }
    TaggingPopoverViewModel* viewModel() const { return viewModel_.get(); }
    TaggingPopover* popover() const;
    // Closes by any way: the view model goes with it.
    void close();

  Q_SIGNALS:
    void closed();

  private:
    AppEnvironment* env_;
    QWidget* window_;
    std::function<void()> afterCommit_;
    std::optional<Target> target_;
    std::shared_ptr<TaggingPopoverViewModel> viewModel_;
    QPointer<TaggingPopover> popover_;
};

}  // namespace qh
