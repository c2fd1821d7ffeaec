#include "App/Triage/MessageDetailView.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/ScrollingText.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"

namespace qh {

using triage::plainLabel;

namespace {

// A fetched body's document is made ready up to about this many bytes before it shows: the head of
// a text of tens of megabytes shows without waiting for the rest to be laid into its document.
constexpr size_t shownAtOnceBytes = 6u << 20;

// The header shows at most this many lines of the subject and of each address line, the last cut
// with an ellipsis: enough for any ordinary subject and sender, and laying out more of a long run
// of colour emoji takes tens of milliseconds on every message it shows.
constexpr int subjectLines = 4;
constexpr int addressLines = 2;

}  // namespace

MessageDetailView::MessageDetailView(AppEnvironment* env, Message message, QWidget* parent)
    : QWidget(parent), env_(env), message_(std::move(message)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QToolBar* toolbar = triage::trailingToolBar(this);
    markSpam_ =
        toolbar->addAction(symbolIcon("trash"), tr("Mark spam"), this, &MessageDetailView::markSpamRequested);
    moveToFolder_ = toolbar->addAction(symbolIcon("folder"), tr("Move to folder\u2026"), this,
                                       &MessageDetailView::moveToFolderRequested);
    hide_ = toolbar->addAction(symbolIcon("eye.slash"), tr("Hide"), this, &MessageDetailView::hideRequested);
    // The destructive action reads as such.
    if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(markSpam_))) setDestructiveRole(button);
    showSymbolsInTitleColour(toolbar);
    outer->addWidget(toolbar);

    // The header scrolls by itself only when it is taller than half the pane (a subject or a list
    // of recipients of thousands of characters): the body keeps its room below it.
    auto* content = new QWidget(this);
    auto* stack = new QVBoxLayout(content);
    stack->setSpacing(12);
    header_ = new triage::FittingScrollArea(content);
    auto* headerContent = new QWidget(header_);
    auto* headerStack = new QVBoxLayout(headerContent);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(12);

    // A subject or an address without spaces (a link) wraps inside itself, as the body does.
    subject_ = new LinesLabel(subjectLines, LinesLabel::Reads::whole, headerContent);
    subject_->setFont(textFont(font(), TextSize::title2, true));
    headerStack->addWidget(subject_);

    auto* header = new QGridLayout;
    header->setHorizontalSpacing(8);
    header->setVerticalSpacing(4);
    const QFont caption = captionFont(font());
    auto addRow = [&](int row, const QString& title, LinesLabel*& value) {
        QLabel* label = plainLabel(title, headerContent);
        label->setFont(caption);
        setSecondaryStyle(label);
        value = new LinesLabel(addressLines, LinesLabel::Reads::whole, headerContent);
        value->setFont(caption);
        header->addWidget(label, row, 0, Qt::AlignLeading | Qt::AlignTop);
        header->addWidget(value, row, 1);  // fills its cell, so it wraps only at the pane's width
    };
    addRow(0, tr("From"), from_);
    addRow(1, tr("To"), to_);
    header->setColumnStretch(1, 1);
    headerStack->addLayout(header);
    header_->setWidget(headerContent);
    stack->addWidget(header_);
    stack->addWidget(triage::divider(content));

    // Laid out a screen at a time: a body of megabytes opens at once. A line without spaces (a long
    // link) wraps too: the pane never scrolls sideways.
    body_ = new triage::BodyView(content);
    stack->addWidget(body_, 1);

    loadingRow_ = new QWidget(content);
    auto* loading = new QHBoxLayout(loadingRow_);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(8);
    loading->addWidget(new Spinner(loadingRow_));
    QLabel* loadingText = plainLabel(tr("Loading message\u2026"), loadingRow_);
    loadingText->setFont(textFont(font(), TextSize::callout));
    setSecondaryStyle(loadingText);
    loading->addWidget(loadingText);
    loading->addStretch();
    stack->addWidget(loadingRow_);

    noBody_ = plainLabel(tr("This message has no inline text body."), content);
    noBody_->setFont(textFont(font(), TextSize::callout));
    setSecondaryStyle(noBody_);
    stack->addWidget(noBody_);

    warningRow_ = new QWidget(content);
    auto* warning = new QHBoxLayout(warningRow_);
    warning->setContentsMargins(0, 0, 0, 0);
    warning->setSpacing(6);
    auto* warningIcon = new QLabel(warningRow_);
    const int iconSide = QFontMetrics(caption).height();
    warningIcon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(iconSide, iconSide));
    setTextColor(warningIcon, statusOrange());
    warning->addWidget(warningIcon);
    // Broken inside a word too; a long error scrolls in its own lines.
    warning_ = new LinesLabel(0, warningRow_);
    warning_->setFont(caption);
    setSecondaryStyle(warning_);
    auto* warningArea = new ScrollingText(warning_, warningRow_);
    warningArea->setMaximumLines(maxWarningLines);
    warning->addWidget(warningArea, 1);
    stack->addWidget(warningRow_);
    stack->addStretch();  // takes the room only while there is no body

    outer->addWidget(content, 1);
    showHeader(true);
    showBody();
}

Message MessageDetailView::message() const {
    Message shown = message_;
    if (bodyLoad_.state == BodyLoad::State::loaded && !bodyLoad_.text.empty()) shown.bodyText = bodyLoad_.text;
    return shown;
}

void MessageDetailView::setMessage(const Message& message) {
    // Another account's message may carry the same id.
    const bool newMessage = !AccountMessageID::of(message_).names(message);
    message_ = message;
    showHeader(newMessage);
    if (newMessage && isVisible()) {
        loadBody();
    } else {
        // Off screen, another message's body must not stay behind for this one.
        if (newMessage) std::exchange(bodyLoad_, {});  // the old text goes, buffer and all
        showBody();
    }
}

void MessageDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) loadBody();
}

void MessageDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    header_->setMaximumHeight(std::max(QFontMetrics(font()).height() * 4, height() / 2));
}

void MessageDetailView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Off screen: the running fetch no longer counts.
    if (!event->spontaneous()) latestFetch_->store(++fetchGeneration_);
}

void MessageDetailView::loadBody() {
    const uint64_t generation = ++fetchGeneration_;
    latestFetch_->store(generation);
    setBodyLoad({BodyLoad::State::loading, {}});
    // The worker also makes the text ready to show: for a body of megabytes that takes a while,
    // and the window goes on meanwhile. A body superseded meanwhile is dropped there, part made
    // or not: neither the next body nor the GUI thread waits for it.
    const auto wanted = [latest = latestFetch_, generation] { return latest->load() == generation; };
    auto fetch = runBlocking([source = env_->inboxSource(), accountID = message_.accountID, id = message_.id,
                              listed = message_.bodyText, wanted] {
        auto fetched = std::make_shared<FetchedBody>();
        fetched->text = source->fetchBody(accountID, id);
        if (!wanted()) return std::shared_ptr<FetchedBody>();
        if (fetched->text == listed) return fetched;  // on screen already: no document to make
        fetched->prepared = triage::BodyView::prepare(fetched->text, wanted, shownAtOnceBytes);
        if (!fetched->prepared.document) return std::shared_ptr<FetchedBody>();
        return fetched;
    });
    whenDone(this, fetch, [this, generation](Outcome<std::shared_ptr<FetchedBody>> fetched) {
        if (generation != fetchGeneration_) return;
        if (!fetched.failed() && !fetched.value()) return;  // dropped as superseded
        if (fetched.failed()) {
            setBodyLoad({BodyLoad::State::failed, describe(fetched.error())});
            return;
        }
        // The only reader of what the worker made: the text and its document move in, uncopied.
        if (fetched.value()->prepared.document) fetchedBody_ = std::move(fetched.value()->prepared);
        setBodyLoad({BodyLoad::State::loaded, std::move(fetched.value()->text)});
        // The head shows first; the rest of a long body follows while it is read.
        QTimer::singleShot(0, this, [this, generation] { fillBody(generation); });
    });
}

void MessageDetailView::fillBody(uint64_t generation) {
    // The body view drops what was left to fill once another body shows.
    if (generation != fetchGeneration_) return;
    if (body_->fillFrom(bodyLoad_.text)) QTimer::singleShot(0, this, [this, generation] { fillBody(generation); });
}

void MessageDetailView::setBodyLoad(BodyLoad load) {
    // Exchanged, not assigned: a short text assigned over a long one would keep its buffer. The
    // old one goes here, before the view swaps bodies and hands freed memory back.
    std::exchange(bodyLoad_, std::move(load));
    showBody();
    Q_EMIT bodyLoadChanged();
}

void MessageDetailView::showHeader(bool newMessage) {
    subject_->setText(shownText(message_.subject));
    // A long name never pushes the address out of its lines: the name is cut to leave it room.
    const EmailAddress& from = message_.from;
    if (from.displayName && !from.displayName->empty())
        from_->setText(shownText(*from.displayName), QStringLiteral(" <") + shownText(from.address) + u'>');
    else
        from_->setText(shownText(from.address));
    to_->setText(shownJoined(message_.to,
                             [](const EmailAddress& recipient) { return triage::addressLabel(recipient); }));
    header_->updateGeometry();
    if (newMessage) header_->verticalScrollBar()->setValue(0);
}

void MessageDetailView::showBody() {
    using State = BodyLoad::State;
    const std::string& listed = message_.bodyText;
    const std::string* body = nullptr;
    bool loading = false, empty = false, failed = false;
    switch (bodyLoad_.state) {
        case State::idle:
        case State::loading:
            if (listed.empty())
                loading = true;
            else
                body = &listed;
            break;
        case State::loaded:
            if (!bodyLoad_.text.empty())
                body = &bodyLoad_.text;
            else if (!listed.empty())
                body = &listed;
            else
                empty = true;
            break;
        case State::failed:
            if (!listed.empty()) body = &listed;
            failed = true;
            break;
    }
    if (body == &bodyLoad_.text && fetchedBody_) {
        body_->setBody(std::move(*fetchedBody_));
        showsFetchedBody_ = true;
    } else if (body != &bodyLoad_.text || !showsFetchedBody_) {
        body_->setBody(body ? *body : std::string());
        showsFetchedBody_ = false;
    }
    fetchedBody_.reset();
    body_->setVisible(body != nullptr);
    loadingRow_->setVisible(loading);
    noBody_->setVisible(empty);
    warning_->setText(
        tr("Couldn't load full body: %1").arg(failed ? shownErrorText(bodyLoad_.text) : QString()));
    warning_->setAccessibleName(warning_->fullText());
    warningRow_->setVisible(failed);
}

}  // namespace qh
