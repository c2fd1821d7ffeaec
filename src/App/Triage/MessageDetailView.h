#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "App/Triage/BodyView.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Triage/TriageWidgets.h"
#include "Core/Message.h"

class QLabel;
class QAction;

namespace qh {

class AppEnvironment;

// One message in full: subject, sender, recipients and body, with the three tagging actions.
// The full body is fetched each time a message comes on screen; until then, and when the fetch
// fails, the text that came with the inbox listing stands in.
class MessageDetailView : public QWidget {
    Q_OBJECT
  public:
    struct BodyLoad {
        enum class State { idle, loading, loaded, failed };
        State state = State::idle;
        std::string text;  // the fetched body, or the failure's text
        bool operator==(const BodyLoad&) const = default;
    };

    // How tall the line of a failed fetch grows before it scrolls: the body keeps its room.
    static constexpr int maxWarningLines = 4;

    MessageDetailView(AppEnvironment* env, Message message, QWidget* parent = nullptr);

    // The message as shown: with the fetched body once it has loaded, as inbox listings may carry none.
    Message message() const;
    // Shows another message, or the same message with changed fields; only another message (another
    // id, or the same id of another account) fetches.
    void setMessage(const Message& message);
    const BodyLoad& bodyLoad() const { return bodyLoad_; }

    QAction* markSpamAction() const { return markSpam_; }
    QAction* moveToFolderAction() const { return moveToFolder_; }
    QAction* hideAction() const { return hide_; }

  Q_SIGNALS:
    void markSpamRequested();
    void moveToFolderRequested();
    void hideRequested();
    void bodyLoadChanged();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // A fetched body and its document, both made on the worker.
    struct FetchedBody {
        std::string text;
        triage::BodyView::Prepared prepared;
    };

    void loadBody();
    void setBodyLoad(BodyLoad load);
    // A new message's header shows from its top.
    void showHeader(bool newMessage);
    void showBody();
    // Puts the next piece of a long fetched body into its view, then comes back for the next one
    // at the event loop's next turn, for as long as fetch `generation` counts.
    void fillBody(uint64_t generation);

    AppEnvironment* env_;
    Message message_;
    BodyLoad bodyLoad_;
    // The fetched body's document as the worker made it, until it is shown.
    std::optional<triage::BodyView::Prepared> fetchedBody_;
    // Whether the body view shows the fetched body's document.
    bool showsFetchedBody_ = false;
    // Each fetch takes the next number; an answer for an older number is dropped, so a
    // superseded fetch never shows its body under another message.
    uint64_t fetchGeneration_ = 0;
    // The number of the fetch that counts, for the workers to see.
    std::shared_ptr<std::atomic<uint64_t>> latestFetch_ = std::make_shared<std::atomic<uint64_t>>(0);

    QAction* markSpam_;
    QAction* moveToFolder_;
    QAction* hide_;
    triage::FittingScrollArea* header_;
    LinesLabel* subject_;
    LinesLabel* from_;
    LinesLabel* to_;
    triage::BodyView* body_;
    QWidget* loadingRow_;
    QLabel* noBody_;
    QWidget* warningRow_;
    LinesLabel* warning_;
};

}  // namespace qh
