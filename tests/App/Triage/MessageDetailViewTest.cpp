/*
 * Tests how MessageDetailView loads a message's body and shows its header. Each test uses a
 * TriageFixture whose backend can hold, fail or count each fetchBody call. A test builds a view,
 * and show() starts the fetch. It then opens the held call's gate and pumps events until
 * bodyLoad() leaves loading. Finally it checks the visible texts, the load state and counters such
 * as BodyView::preparedDocuments(). Other tests call setMessage or hide the view while a fetch is
 * held, to check that the older body is dropped and leaves no large buffer behind.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include "App/Triage/MessageDetailView.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

using State = MessageDetailView::BodyLoad::State;

// The body area shows this while a fetch is held and there is no inline text, as the cases below
// expect.
const QString loadingText = "Loading message\u2026";
// Shown after a fetch returns an empty body and the message had no inline text either.
const QString noBodyText = "This message has no inline text body.";

// Each case pairs inline text, present or empty, with a fetch outcome: a body, an empty body or a
// failure. For example, inline "short" with fetched "" shows "short" both while loading and after,
// and ends loaded because `fetched` holds a value.
TEST(MessageDetailView, BodyAreaByFetchOutcomeAndInlineText) {
    struct Case {
        const char* name;
        std::string inlineText;
        // With nullopt the backend throws "no route" from fetchBody, and the error line shown
        // afterwards reads "Couldn't load full body: no route".
        std::optional<std::string> fetched;  // none: the fetch fails
        QStringList whileLoading;            // body texts shown during the fetch
        QStringList after;                   // and after it
    };
    const Case cases[] = {
        {"inline text shown at once, then the full body",
         "short",
         std::string("the full body"),
         {"short"},
         {"the full body"}},
        {"no inline text: spinner, then the body", "", std::string("full"), {loadingText}, {"full"}},
        {"empty fetch falls back to inline text", "short", std::string(""), {"short"}, {"short"}},
        {"empty fetch, no inline text", "", std::string(""), {loadingText}, {noBodyText}},
        {"failure under inline text",
         "short",
         std::nullopt,
         {"short"},
         {"short", "Couldn't load full body: no route"}},
        {"failure alone", "", std::nullopt, {loadingText}, {"Couldn't load full body: no route"}},
    };
    // A fresh fixture for each case keeps one case's bodies, failures and gates from reaching the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TriageFixture fixture;
        const Message message = makeMessage("m1", fixture.account(), "Subject line", c.inlineText);
        if (c.fetched)
            fixture.backend->setBody("m1", *c.fetched);
        else
            fixture.backend->fail("fetchBody", std::runtime_error("no route"));
        // The gate is taken before the view exists, so the view's first fetch is the one held. It
        // stays in loading until the gate opens, which lets the whileLoading texts be read.
        auto gate = fixture.backend->holdNextCall("fetchBody");
        MessageDetailView view(fixture.env.get(), message);
        // Building the view starts no fetch; only show() moves the state to loading.
        EXPECT_EQ(view.bodyLoad().state, State::idle);
        view.show();
        EXPECT_EQ(view.bodyLoad().state, State::loading);
        // The fixed header texts are removed, with every copy of each, so only the body area's
        // texts are compared.
        auto bodyTexts = [&] {
            QStringList texts = visibleTexts(&view);
            for (const QString& fixed : {QString("Subject line"), QString("From"), QString("To"),
                                         QString("Sender <sender@example.com>"), QString("me@example.com")})
                texts.removeAll(fixed);
            return texts;
        };
        EXPECT_EQ(bodyTexts(), c.whileLoading);
        // The actions stay enabled whatever the body's state, both during and after the fetch.
        for (QAction* action : {view.markSpamAction(), view.moveToFolderAction(), view.hideAction()})
            EXPECT_TRUE(action->isEnabled());
        gate->open();
        // An ASSERT, so a fetch that never settles stops this case instead of comparing stale
        // texts.
        ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state != State::loading; }));
        EXPECT_EQ(bodyTexts(), c.after);
        // A failed fetch ends in failed, but an empty fetched string still ends in loaded.
        EXPECT_EQ(view.bodyLoad().state, c.fetched ? State::loaded : State::failed);
        for (QAction* action : {view.markSpamAction(), view.moveToFolderAction(), view.hideAction()})
            EXPECT_TRUE(action->isEnabled());
    }
}

// A subject holding markup and a name holding "&" must show as written, not be read as rich text.
TEST(MessageDetailView, HeaderShowsAddressesAsPlainText) {
    TriageFixture fixture;
    Message message = makeMessage("m1", fixture.account(), "<i>Not italic</i>", "", std::string("Ann & Co"),
                                  "ann@x.org", 1, {"one@x.org", "two@x.org"});
    message.to[1].displayName = "Two";
    MessageDetailView view(fixture.env.get(), message);
    view.show();
    EXPECT_TRUE(showsText(&view, "<i>Not italic</i>"));
    EXPECT_TRUE(showsText(&view, "Ann & Co <ann@x.org>"));
    EXPECT_TRUE(showsText(&view, "one@x.org, Two <two@x.org>"));
    // Every label with text must use plain-text format. Empty labels are skipped because they
    // carry icons.
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;  // icons
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }

    message.to.clear();
    message.subject.clear();
    // The id stays "m1", so the header redraws from the new fields and callCount stays at 1 once
    // the load completes.
    view.setMessage(message);  // same id: no new fetch
    EXPECT_TRUE(showsText(&view, "From"));
    EXPECT_FALSE(showsText(&view, "one@x.org, Two <two@x.org>"));
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
    EXPECT_EQ(fixture.backend->callCount("fetchBody"), 1);
}

// The two gates are taken in order: the first holds m1's fetch and the second holds m2's.
TEST(MessageDetailView, SupersededFetchIsDropped) {
    TriageFixture fixture;
    fixture.backend->setBody("m1", "body of one");
    fixture.backend->setBody("m2", "body of two");
    auto firstGate = fixture.backend->holdNextCall("fetchBody");
    auto secondGate = fixture.backend->holdNextCall("fetchBody");
    MessageDetailView view(fixture.env.get(), makeMessage("m1", fixture.account(), "One"));
    view.show();
    // The test waits until m1's fetch is really running, so switching messages supersedes a live
    // call rather than one never started.
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchBody", 1));
    view.setMessage(makeMessage("m2", fixture.account(), "Two"));
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchBody", 2));

    // The newer fetch is released before the older one, so the older result arrives last and must
    // not replace what is shown.
    secondGate->open();
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
    firstGate->open();
    // The test waits for no running calls and then pumps events once, so any result from m1
    // reaches the view before the checks.
    ASSERT_TRUE(waitForRunningCalls(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(view.bodyLoad().text, "body of two");
    EXPECT_TRUE(showsText(&view, "body of two"));
    EXPECT_FALSE(showsText(&view, "body of one"));

    // Hiding the view drops the running fetch; showing it again fetches anew.
    auto hiddenGate = fixture.backend->holdNextCall("fetchBody");
    // Hiding and showing again makes the third fetchBody call, and the state is loading while that
    // call is held.
    view.hide();
    view.show();
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchBody", 3));
    EXPECT_EQ(view.bodyLoad().state, State::loading);
    hiddenGate->open();
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
}

// Once loaded, message().bodyText holds the fetched body.
TEST(MessageDetailView, ShownMessageCarriesOnlyItsOwnFetchedBody) {
    TriageFixture fixture;
    fixture.backend->setBody("m1", "body of one");
    MessageDetailView view(fixture.env.get(), makeMessage("m1", fixture.account(), "One"));
    view.show();
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
    EXPECT_EQ(view.message().bodyText, "body of one");

    // Another message given while off screen has no body yet, not the last one's.
    view.hide();
    // The new message arrives while the view is hidden. message() takes the new subject with an
    // empty bodyText, not m1's fetched body.
    view.setMessage(makeMessage("m2", fixture.account(), "Two"));
    EXPECT_EQ(view.message().subject, "Two");
    EXPECT_EQ(view.message().bodyText, "");
}

// A long body superseded while it is still on its way is dropped on its worker: it is never made
// ready for the screen, and the newer body shows without waiting for it.
TEST(MessageDetailView, ASupersededLongBodyIsNeverMadeReady) {
    std::string longBody;
    while (longBody.size() < (4u << 20)) longBody += "A line of the minutes, as the secretary wrote it.\n";
    TriageFixture fixture;
    fixture.backend->setBody("m1", longBody);
    fixture.backend->setBody("m2", "A short one.");
    auto longGate = fixture.backend->holdNextCall("fetchBody");
    MessageDetailView view(fixture.env.get(), makeMessage("m1", fixture.account(), "Long"));
    view.show();
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchBody", 1));
    // The count is read while m1's fetch is held, so only m2's body may add to it.
    const int preparedBefore = triage::BodyView::preparedDocuments();

    view.setMessage(makeMessage("m2", fixture.account(), "Short"));
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
    EXPECT_TRUE(showsText(&view, "A short one."));
    longGate->open();
    ASSERT_TRUE(waitForRunningCalls(0));
    QCoreApplication::processEvents();
    // Exactly one more prepared document means m2's body was prepared and m1's never was, even
    // after its gate opened.
    EXPECT_EQ(triage::BodyView::preparedDocuments(), preparedBefore + 1) << "only the short body was made ready";
    EXPECT_EQ(view.bodyLoad().text, "A short one.");
    EXPECT_TRUE(showsText(&view, "A short one."));
}

// Runs `seen` each time `watched` gets an event of the type, before the event is handled.
class EventWatch : public QObject {
  public:
    EventWatch(QObject* watched, QEvent::Type type, std::function<void()> seen)
        : type_(type), seen_(std::move(seen)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) seen_();
        // Returning false passes the event on to the widget, so watching never changes what is
        // painted.
        return false;
    }

  private:
    QEvent::Type type_;
    std::function<void()> seen_;
};

// A shown view of "m1", whose body is `longBody`; "m2" holds a short one.
struct LongThenShort {
    // The bodies are set before the view is built, so the fetch started by show() finds m1's body.
    explicit LongThenShort(const std::string& longBody) {
        fixture.backend->setBody("m1", longBody);
        fixture.backend->setBody("m2", "A short one.");
        view = std::make_unique<MessageDetailView>(fixture.env.get(), makeMessage("m1", fixture.account(), "Long"));
        view->show();
    }
    // True once the current fetch is loaded, or false if processEventsUntil gives up first.
    bool loaded() { return processEventsUntil([&] { return view->bodyLoad().state == State::loaded; }); }
    void chooseShort() { view->setMessage(makeMessage("m2", fixture.account(), "Short")); }

    TriageFixture fixture;
    // Declared after `fixture`, so the view is destroyed before the fixture it was built from.
    std::unique_ptr<MessageDetailView> view;
};

// A body of many megabytes shows its head at once; the rest goes into the same document while it is
// read, whole and once. Another message chosen meanwhile shows alone: the rest stops.
TEST(MessageDetailView, ALongBodyShowsItsHeadFirstThenTheRest) {
    std::string longBody;
    // 9u << 20 is 9,437,184 bytes. Each line is numbered, so any line added twice or out of order
    // makes the shown text differ from `whole`.
    for (int line = 0; longBody.size() < (9u << 20); ++line)
        longBody += "Line " + std::to_string(line) + " of the minutes, as the secretary wrote it.\n";
    const QString whole = QString::fromStdString(longBody);
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another message chosen at once" : "left to go in whole");
        LongThenShort page(longBody);
        auto* shown = page.view->findChild<QPlainTextEdit*>();
        ASSERT_NE(shown, nullptr);
        // What the view holds each time it paints once the fetched body shows.
        std::vector<int> paintedLengths;
        EventWatch painted(shown->viewport(), QEvent::Paint, [&] {
            // Document length is recorded only for paints after the state reaches loaded.
            if (page.view->bodyLoad().state == State::loaded) paintedLengths.push_back(shown->document()->characterCount());
        });
        ASSERT_TRUE(page.loaded());
        EXPECT_TRUE(shown->toPlainText().startsWith("Line 0 of the minutes"));
        // A QTextDocument's characterCount counts one more than its text, so the whole body makes
        // it whole.size() + 1. That is why the wait below looks for a count above whole.size().
        EXPECT_LT(shown->document()->characterCount(), whole.size()) << "the head alone at first";
        if (!another) {
            EXPECT_TRUE(processEventsUntil([&] { return shown->document()->characterCount() > whole.size(); }));
            EXPECT_EQ(shown->toPlainText(), whole);
            ASSERT_FALSE(paintedLengths.empty());
            // The first painted length being below the full size shows the head was painted before
            // the rest went in.
            EXPECT_LT(paintedLengths.front(), whole.size()) << "the head is painted before the rest has gone in";
            continue;
        }
        page.chooseShort();
        ASSERT_TRUE(page.loaded());
        // Pumping events for 300 ms gives m1's remainder time to be appended if it were still
        // going. The text must stay exactly the short body.
        QElapsedTimer spun;  // time for the first body's rest to go in, were it still going
        spun.start();
        processEventsUntil([&] { return spun.elapsed() > 300; });
        EXPECT_EQ(shown->toPlainText(), "A short one.");
    }
}

// A fetch that brings the text the listing came with, shown already, makes no second document of it.
TEST(MessageDetailView, AFetchedBodyAlreadyShownIsNotMadeReadyAgain) {
    std::string body;
    while (body.size() < (1u << 20)) body += "A line of the minutes, as the secretary wrote it.\n";
    TriageFixture fixture;
    fixture.backend->setBody("m1", body);
    // No calls are left running before the prepared-document count is taken.
    ASSERT_TRUE(waitForRunningCalls(0));
    // The inline text given with the message equals the body the fetch will return.
    MessageDetailView view(fixture.env.get(), makeMessage("m1", fixture.account(), "Listed", body));
    const int preparedBefore = triage::BodyView::preparedDocuments();
    view.show();
    ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == State::loaded; }));
    // The count is unchanged: the fetched text matches the inline text already shown, so no second
    // document is prepared.
    EXPECT_EQ(triage::BodyView::preparedDocuments(), preparedBefore);
    EXPECT_EQ(view.bodyLoad().text, body);
    auto* shown = view.findChild<QPlainTextEdit*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(shown->toPlainText().startsWith("A line of the minutes, as the secretary wrote it."));
}

// A body of megabytes, once another message has taken its place, leaves no buffer of its size in
// what the view holds, whether the other message came on screen or off it.
TEST(MessageDetailView, ALongBodyLeavesNoBufferBehindOnceReplaced) {
    std::string longBody;
    while (longBody.size() < (2u << 20)) longBody += "A line of the minutes, as the secretary wrote it.\n";
    for (const bool onScreen : {true, false}) {
        SCOPED_TRACE(onScreen ? "another message on screen" : "another message given off screen");
        LongThenShort page(longBody);
        MessageDetailView& view = *page.view;
        ASSERT_TRUE(page.loaded());
        EXPECT_EQ(view.message().bodyText, longBody);
        auto* shown = view.findChild<QPlainTextEdit*>();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->document()->defaultFont(), shown->font());
        // With undo off, the document keeps no undo history holding a copy of the inserted
        // megabytes.
        EXPECT_FALSE(shown->document()->isUndoRedoEnabled());

        // In the off-screen case the short message is given to a hidden view, and the capacity
        // check follows right after setMessage.
        if (!onScreen) view.hide();
        page.chooseShort();
        if (onScreen) {
            ASSERT_TRUE(page.loaded());
            EXPECT_EQ(view.message().bodyText, "A short one.");
            EXPECT_EQ(shown->toPlainText(), "A short one.");
        }
        // Capacity is checked rather than size, because a text cleared in place can keep its old
        // allocation. A capacity under 1024 means the megabytes were given back.
        EXPECT_LT(view.bodyLoad().text.capacity(), 1024u);
    }
}

}  // namespace
}  // namespace qh::test
