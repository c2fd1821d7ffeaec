#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <functional>

#include "App/AppTestSupport.h"
#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/RulesListView.h"
#include "App/Widgets/ErrorText.h"
#include "Engine/FaultyStorageClient.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

// No break opportunity anywhere, as in ids, links and addresses.
std::string unbroken(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// A page and what it stands on, torn down page first.
struct Page {
    std::unique_ptr<TriageFixture> fixture = std::make_unique<TriageFixture>();
    std::shared_ptr<FaultyStorageClient> storage = std::make_shared<FaultyStorageClient>();
    std::unique_ptr<QObject> viewModel;
    std::unique_ptr<QWidget> widget;
};

Page inboxFailing(const std::string& error) {
    Page page;
    page.fixture->backend->fail("fetchInbox", std::runtime_error(error));
    auto vm = std::make_unique<InboxViewModel>(page.fixture->env->inboxSource(),
                                               std::vector<UUID>{page.fixture->account()});
    page.widget =
        std::make_unique<InboxView>(vm.get(), page.fixture->env.get(), [] { return succeededFuture(); });
    page.viewModel = std::move(vm);
    return page;
}

Page autoMovedFailing(const std::string& error) {
    Page page;
    page.storage->plan().fail("listLogEntries", std::runtime_error(error), 1);
    auto vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{page.fixture->account()},
                                                   AutoMovedViewModel::ProviderMap{}, page.storage);
    page.widget = std::make_unique<AutoMovedView>(vm.get(), page.fixture->env.get());
    page.viewModel = std::move(vm);
    return page;
}

Page rulesFailing(const std::string& error) {
    Page page;
    page.storage->plan().fail("listRules", std::runtime_error(error), 1);
    auto vm = std::make_unique<RulesListViewModel>(
        std::vector<UUID>{page.fixture->account()}, page.storage,
        [](const Rule& rule) { return runBlocking([rule] { return rule; }); },
        [](const UUID&) { return succeededFuture(); });
    page.widget = std::make_unique<RulesListView>(vm.get(), page.fixture->env.get());
    page.viewModel = std::move(vm);
    return page;
}

Page messageWithBody(const std::string& body) {
    Page page;
    page.fixture->backend->setBody("m1", body);
    page.widget = std::make_unique<MessageDetailView>(page.fixture->env.get(),
                                                      makeMessage("m1", page.fixture->account(), "Subject"));
    return page;
}

Page messageFailing(const std::string& error) {
    Page page;
    page.fixture->backend->fail("fetchBody", std::runtime_error(error));
    page.widget = std::make_unique<MessageDetailView>(page.fixture->env.get(),
                                                      makeMessage("m1", page.fixture->account(), "Subject"));
    return page;
}

struct Case {
    const char* name;
    std::function<Page(const std::string&)> make;
    QString prefix;  // what the page puts before the text
    int width;       // the page's width at the narrowest window
    bool isError;
};

const Case pages[] = {
    {"inbox load error", inboxFailing, "", 700, true},
    {"auto-moved load error", autoMovedFailing, "", 700, true},
    {"rules load error", rulesFailing, "", 700, true},
    {"message body", messageWithBody, "", 380, false},
    {"body fetch failure", messageFailing, "Couldn't load full body: ", 380, true},
};

// A word wider than the pane wraps inside itself: the pane neither grows, nor cuts the text off,
// nor scrolls sideways.
TEST(LongTexts, AWordWiderThanThePaneWrapsInsideIt) {
    const std::string text = unbroken(300);
    for (const Case& c : pages) {
        SCOPED_TRACE(c.name);
        Page page = c.make(text);
        page.widget->resize(c.width, 500);
        page.widget->show();
        const QString expected = c.prefix + QString::fromStdString(text);
        QWidget* shown = nullptr;
        ASSERT_TRUE(processEventsUntil([&] { return (shown = widgetShowing(page.widget.get(), expected)); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(page.widget->width(), c.width);
        EXPECT_TRUE(wholeInView(shown));
        EXPECT_GE(shown->width(), shown->minimumSizeHint().width()) << "not squeezed below what it needs";
        EXPECT_GE(shown->contentsRect().height(), 2 * QFontMetrics(shown->font()).height())
            << "on several lines";
        for (const QScrollArea* scroll : page.widget->findChildren<QScrollArea*>())
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "no sideways scrolling";
    }
}

// Megabytes of error text reach no label: each error line shows the bounded start, marked as cut.
TEST(LongTexts, AnErrorOfMegabytesIsShownCutToTheBound) {
    const std::string error = "E" + std::string(3 << 20, 'x');
    for (const Case& c : pages) {
        if (!c.isError) continue;
        SCOPED_TRACE(c.name);
        Page page = c.make(error);
        page.widget->resize(c.width, 500);
        page.widget->show();
        QString shownText;
        ASSERT_TRUE(processEventsUntil(
            [&] { return widgetShowing(page.widget.get(), c.prefix + "Ex", &shownText); }));
        EXPECT_LE(shownText.size(), c.prefix.size() + maxShownErrorLength);
        EXPECT_TRUE(shownText.endsWith(QChar(0x2026))) << "marked as cut";
    }
}

// Whole when short, else the start and an ellipsis within the bound, never half a character.
TEST(ShownErrorText, CutsAtTheBoundWithoutSplittingACharacter) {
    const qsizetype bound = maxShownErrorLength;
    const QString euro(QChar(0x20AC));
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* name;
        QString text;
        bool throughUtf8;
        bool cut;
    };
    const Case cases[] = {
        {"short", "disk I/O error", false, false},
        {"exactly the bound", QString(bound, 'x'), false, false},
        {"one over", QString(bound + 1, 'x'), false, true},
        {"a pair of surrogates across the cut", QString(bound - 2, 'x') + smile + "y", false, true},
        {"short, as UTF-8", QString("caf") + QChar(0xE9), true, false},
        {"megabytes, as UTF-8", QString(3 << 20, 'x'), true, true},
        {"three-byte characters, as UTF-8", euro.repeated(bound + 10), true, true},
        {"a character across the byte cut, as UTF-8", "x" + euro.repeated(bound + 10), true, true},
        {"four-byte characters, as UTF-8", smile.repeated(bound), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string utf8 = c.text.toStdString();
        const QString shown = c.throughUtf8 ? shownErrorText(std::string_view(utf8)) : shownErrorText(c.text);
        EXPECT_LE(shown.size(), bound);
        if (!c.cut) {
            EXPECT_EQ(shown, c.text);
            continue;
        }
        EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
        const QString start = shown.chopped(1);
        EXPECT_TRUE(c.text.startsWith(start));
        EXPECT_GE(start.size(), bound - 2) << "no more is cut than needed";
        EXPECT_FALSE(start.contains(QChar(QChar::ReplacementCharacter)));
        EXPECT_FALSE(start.back().isHighSurrogate());
    }
}

}  // namespace
}  // namespace qh::test
