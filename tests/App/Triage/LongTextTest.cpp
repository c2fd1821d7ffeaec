#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <optional>

#include "App/AppTestSupport.h"
#include "App/Triage/AutoMovedView.h"
#include "App/Triage/BodyView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/ElidedLabel.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ScrollingText.h"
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

Page messageWithSubject(const std::string& subject) {
    Page page;
    page.widget = std::make_unique<MessageDetailView>(page.fixture->env.get(),
                                                      makeMessage("m1", page.fixture->account(), subject));
    return page;
}

Page messageFailing(const std::string& error) {
    Page page;
    page.fixture->backend->fail("fetchBody", std::runtime_error(error));
    page.widget = std::make_unique<MessageDetailView>(page.fixture->env.get(),
                                                      makeMessage("m1", page.fixture->account(), "Subject"));
    return page;
}

// The box a shown text keeps to: the area it scrolls in when it has one of its own, else itself.
QWidget* boxOf(QWidget* shown) {
    QWidget* viewport = shown->parentWidget();
    if (auto* area = dynamic_cast<ScrollingText*>(viewport ? viewport->parentWidget() : nullptr)) return area;
    return shown;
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
    {"message subject", messageWithSubject, "", 380, false},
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
        EXPECT_TRUE(wholeInView(boxOf(shown)));
        EXPECT_GE(shown->width(), shown->minimumSizeHint().width()) << "not squeezed below what it needs";
        EXPECT_GE(shown->contentsRect().height(), 2 * QFontMetrics(shown->font()).height())
            << "on several lines";
        for (const QScrollArea* scroll : page.widget->findChildren<QScrollArea*>())
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "no sideways scrolling";
        if (c.isError) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(shown);
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->text(QAccessible::Name), expected) << "read whole, not as broken lines";
        }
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
        QCoreApplication::processEvents();
        EXPECT_EQ(page.widget->size(), QSize(c.width, 500)) << "the page keeps its size";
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
        qsizetype shownSize = 0;  // when pinned by number
    };
    const Case cases[] = {
        // The bound by its number, not the constant: raised without a thought, it would let every
        // row below pass as well.
        {"the bound is 2000 units", QString(2001, 'x'), false, true, 2000},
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
        if (c.shownSize) {
            EXPECT_EQ(shown.size(), c.shownSize);
        }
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

// Words of mail-like text, `length` characters long.
std::string prose(size_t length) {
    const std::string words = "please find the attached invoice for your order ";
    std::string text;
    while (text.size() < length) text += words;
    text.resize(length);
    return text;
}

const std::string megabyteText = "Head" + unbroken(1 << 20);
const std::string ordinaryText = "An ordinary text of a row";

// A page whose one row carries the text in one of its fields, shown and loaded.
Page inboxRow(const std::string& text, bool asSender) {
    Page page;
    Message message = asSender ? makeMessage("m1", page.fixture->account(), "Subject", "", text)
                               : makeMessage("m1", page.fixture->account(), text);
    page.fixture->backend->setInbox(page.fixture->account(), {message});
    auto vm = std::make_unique<InboxViewModel>(page.fixture->env->inboxSource(),
                                               std::vector<UUID>{page.fixture->account()});
    auto* loaded = vm.get();
    page.widget =
        std::make_unique<InboxView>(vm.get(), page.fixture->env.get(), [] { return succeededFuture(); });
    page.viewModel = std::move(vm);
    page.widget->resize(900, 560);
    page.widget->show();
    EXPECT_TRUE(processEventsUntil([&] { return !loaded->isLoading() && loaded->messages().size() == 1; }));
    return page;
}

enum class LogField { sender, subject, folder };

Page autoMovedRow(const std::string& text, LogField field) {
    Page page;
    AutoMoveLogEntry entry;
    entry.id = UUID::random();
    entry.accountID = page.fixture->account();
    entry.messageID = MessageID{ProviderKind::gmail, "m1"};
    entry.messageSnapshot = MessageSnapshot{
        EmailAddress::make("s@x.org", field == LogField::sender ? text : std::string("Sender")),
        field == LogField::subject ? text : std::string("Subject"), Date::now()};
    entry.movedAt = Date::now();
    entry.destination = RuleDestination::folder(field == LogField::folder ? text : std::string("Deals"));
    page.storage->inner().insertLogEntry(entry);
    auto vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{page.fixture->account()},
                                                   AutoMovedViewModel::ProviderMap{}, page.storage);
    auto* loaded = vm.get();
    page.widget = std::make_unique<AutoMovedView>(vm.get(), page.fixture->env.get());
    page.viewModel = std::move(vm);
    page.widget->resize(900, 560);
    page.widget->show();
    EXPECT_TRUE(processEventsUntil([&] { return !loaded->isLoading() && loaded->entries().size() == 1; }));
    return page;
}

Page rulesRow(const std::string& text, bool asFolder) {
    Page page;
    page.storage->inner().insertRule(
        asFolder ? makeRule(page.fixture->account(), {RuleClause::subjectContains("sale")},
                            RuleDestination::folder(text))
                 : makeRule(page.fixture->account(), {RuleClause::subjectContains(text)}));
    auto vm = std::make_unique<RulesListViewModel>(
        std::vector<UUID>{page.fixture->account()}, page.storage,
        [](const Rule& rule) { return runBlocking([rule] { return rule; }); },
        [](const UUID&) { return succeededFuture(); });
    auto* loaded = vm.get();
    page.widget = std::make_unique<RulesListView>(vm.get(), page.fixture->env.get());
    page.viewModel = std::move(vm);
    page.widget->resize(900, 560);
    page.widget->show();
    EXPECT_TRUE(processEventsUntil([&] { return !loaded->isLoading() && loaded->rules().size() == 1; }));
    return page;
}

QString inboxCell(QWidget& page, int role) {
    return static_cast<InboxView&>(page).list()->model()->index(0, 0).data(role).toString();
}
QString autoMovedCell(QWidget& page, int column) {
    return static_cast<AutoMovedView&>(page).model()->index(0, column).data().toString();
}
QString rulesCell(QWidget& page, int column) {
    return static_cast<RulesListView&>(page).model()->index(0, column).data().toString();
}

// Every row text a server's data reaches: what the row lays out when it paints.
TEST(LongTexts, RowsLayOutABoundedHeadOfAMegabyteTextAndOrdinaryTextsWhole) {
    struct RowCase {
        const char* name;
        std::function<Page(const std::string&)> make;
        std::function<QString(QWidget&)> cell;
    };
    using Inbox = InboxListModel;
    using Log = AutoMovedTableModel;
    using Rules = RulesTableModel;
    const RowCase rows[] = {
        {"inbox sender", [](auto& t) { return inboxRow(t, true); },
         [](QWidget& p) { return inboxCell(p, Inbox::SenderRole); }},
        {"inbox subject", [](auto& t) { return inboxRow(t, false); },
         [](QWidget& p) { return inboxCell(p, Inbox::SubjectRole); }},
        {"inbox row for assistive tools", [](auto& t) { return inboxRow(t, false); },
         [](QWidget& p) { return inboxCell(p, Qt::AccessibleTextRole); }},
        {"auto-moved sender", [](auto& t) { return autoMovedRow(t, LogField::sender); },
         [](QWidget& p) { return autoMovedCell(p, Log::fromColumn); }},
        {"auto-moved subject", [](auto& t) { return autoMovedRow(t, LogField::subject); },
         [](QWidget& p) { return autoMovedCell(p, Log::subjectColumn); }},
        {"auto-moved destination", [](auto& t) { return autoMovedRow(t, LogField::folder); },
         [](QWidget& p) { return autoMovedCell(p, Log::destinationColumn); }},
        {"auto-moved status", [](auto& t) { return autoMovedRow(t, LogField::folder); },
         [](QWidget& p) { return autoMovedCell(p, Log::statusColumn); }},
        {"rule clauses", [](auto& t) { return rulesRow(t, false); },
         [](QWidget& p) { return rulesCell(p, Rules::clausesColumn); }},
        {"rule destination", [](auto& t) { return rulesRow(t, true); },
         [](QWidget& p) { return rulesCell(p, Rules::destinationColumn); }},
    };
    const QString ellipsis(QChar(0x2026));
    for (const RowCase& row : rows) {
        SCOPED_TRACE(row.name);
        {
            Page page = row.make(ordinaryText);
            const QString shown = row.cell(*page.widget);
            EXPECT_TRUE(shown.contains(QString::fromStdString(ordinaryText))) << shown.toStdString();
            EXPECT_FALSE(shown.contains(ellipsis));
        }
        Page page = row.make(megabyteText);
        const QString shown = row.cell(*page.widget);
        EXPECT_LE(shown.size(), 2 * maxShownTextLength) << "bounded, whatever else the row adds";
        EXPECT_TRUE(shown.contains("Head" + QString::fromStdString(unbroken(100))));
        EXPECT_TRUE(shown.contains(ellipsis)) << "marked as cut";
    }
}

// The header's labels hold a bounded head of megabyte texts, marked as cut, and leave the body
// its room below them; the account legend's labels are bounded alike.
TEST(LongTexts, LabelsShowABoundedHeadAndTheBodyKeepsItsRoom) {
    TriageFixture fixture;
    Message message = makeMessage("m1", fixture.account(), megabyteText, "", megabyteText);
    for (int i = 0; i < 2000; ++i)
        message.to.push_back(EmailAddress::make("r" + std::to_string(i) + "@x.org"));
    fixture.backend->setBody("m1", "The body");
    MessageDetailView view(fixture.env.get(), message);
    view.resize(380, 500);
    view.show();
    ASSERT_TRUE(processEventsUntil([&] { return showsText(&view, "The body"); }));
    const QString ellipsis(QChar(0x2026));
    int cut = 0;
    for (const QString& text : visibleTexts(&view)) {
        EXPECT_LE(text.size(), 2 * maxShownTextLength + 3) << "name, address and brackets";
        if (text.contains(ellipsis)) ++cut;
    }
    EXPECT_EQ(cut, 3) << "subject, sender and recipients";
    QCoreApplication::processEvents();  // the layout settles
    QWidget* body = widgetShowing(&view, "The body");
    ASSERT_NE(body, nullptr);
    EXPECT_GE(body->height(), view.height() / 4) << "the header takes at most half of the pane";

    ElidedLabel label;
    label.setFullText(QString::fromStdString(megabyteText));
    EXPECT_LE(label.fullText().size(), maxShownTextLength);
    EXPECT_TRUE(label.fullText().endsWith(ellipsis));
    label.setFullText(QString::fromStdString(ordinaryText));
    EXPECT_EQ(label.fullText(), QString::fromStdString(ordinaryText));
}

// The body goes whole into a view that lays it out as it scrolls; a run of text without line
// breaks longer than a paragraph may be is shown in pieces, broken after a space where it can be.
TEST(LongTexts, TheBodyIsWholeInALazyPlainTextView) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct BodyCase {
        const char* name;
        std::string body;
        bool brokenAfterSpaces;
        // Each paragraph of the view costs memory and time however short: lines share them.
        std::optional<int> mostParagraphs = std::nullopt;
    };
    const BodyCase bodies[] = {
        {"ordinary lines", "Hello,\n\nyour order is on its way.\n", false},
        {"one run of 200,000 characters", unbroken(200000), false},
        {"a paragraph of 200,000 characters of words", prose(200000), true},
        {"characters of two halves", smile.repeated(50000).toStdString(), false},
        {"ordinary lines of 80 characters, longer than a paragraph together",
         [] {
             std::string lines;
             for (int line = 0; line < 300; ++line) lines += std::string(79, static_cast<char>('a' + line % 26)) + "\n";
             return lines;
         }(),
         false, 4},
        // After one letter every piece of the bound's length would end inside an emoji.
        {"10,000 emoji in one line after a letter", "x" + smile.repeated(10000).toStdString(), false},
        // Longer than the stretch the view's text is made ready in at a time.
        {"a paragraph of 3 MB of words", prose(3u << 20), true},
        {"3 MB of lines of emoji, accents and carriage returns",
         [&] {
             // 17 bytes, a divisor of 2^20 + 1: a stretch of 2^20 bytes would end between "\r" and "\n".
             const std::string line = "a" + smile.repeated(3).toStdString() + "\xC3\xA9\r\n";
             std::string lines;
             while (lines.size() < (3u << 20)) lines += line;
             return lines;
         }(),
         false},
    };
    for (const BodyCase& c : bodies) {
        SCOPED_TRACE(c.name);
        Page page = messageWithBody(c.body);
        page.widget->resize(600, 500);
        page.widget->show();
        size_t headLength = std::min<size_t>(8, c.body.size());
        while (headLength < c.body.size() && (static_cast<unsigned char>(c.body[headLength]) & 0xC0) == 0x80)
            --headLength;  // whole characters only
        const QString head = QString::fromStdString(c.body.substr(0, headLength));
        ASSERT_TRUE(processEventsUntil([&] { return widgetShowing(page.widget.get(), head); }));
        auto* view = qobject_cast<triage::BodyView*>(widgetShowing(page.widget.get(), head));
        ASSERT_NE(view, nullptr) << "a plain-text view, which lays out only what is in view";
        EXPECT_TRUE(view->isReadOnly());
        // A carriage return, alone or before a line feed, ends a line as a line feed does.
        const QString body = QString::fromStdString(c.body).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        EXPECT_EQ(view->text(), body) << "whole, and nothing added";
        if (c.mostParagraphs) {
            EXPECT_LE(view->document()->blockCount(), *c.mostParagraphs);
        }
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            const QString text = block.text();
            EXPECT_LE(text.size(), triage::BodyView::maxParagraphLength);
            if (text.isEmpty()) continue;
            EXPECT_FALSE(text.front().isLowSurrogate()) << "never between the halves of a character";
            EXPECT_FALSE(text.back().isHighSurrogate()) << "never between the halves of a character";
            if (c.brokenAfterSpaces && block.next().isValid()) {
                EXPECT_TRUE(text.back().isSpace());
            }
        }
    }
}

// Whatever the layout needs, what is selected and copied is the text as it came (line ends as line
// feeds): a line longer than a paragraph, a body of HTML reduced to one line of megabytes, emoji
// (which the view shows as pictures), separators and a no-break space of the text's own, and a byte
// order mark where the text or one of the stretches it goes in by starts.
TEST(LongTexts, CopyingGivesTheBodyAsItCame) {
    const std::string flags = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string bom = "\xEF\xBB\xBF";
    std::string emojiLine;
    while (emojiLine.size() < 60000)
        emojiLine += "family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 thumbs "
                     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD keycap 1\xEF\xB8\x8F\xE2\x83\xA3 heart \xE2\x9D\xA4\xEF\xB8\x8F "
                     "watch \xE2\x8C\x9A ";
    std::string flagLine;
    while (flagLine.size() < 80000) flagLine += flags;
    struct CopyCase {
        const char* name;
        std::string body;
    };
    const CopyCase cases[] = {
        {"a line of 20,000 characters", unbroken(20000)},
        {"an HTML-only body of 5 MB, one line once reduced to text", prose(5u << 20)},
        {"a line of 10,000 flags", flagLine},
        {"emoji with joiners, modifiers and presentation selectors among words", emojiLine + "\n" + emojiLine},
        {"separators and a no-break space of the text's own",
         "one\xE2\x80\xA8two\xC2\xA0three\r\nfour\xE2\x80\xA9" + prose(30000) + "\nfive\n"},
        {"byte order marks where the text and its second stretch start",
         bom + std::string((1u << 20) - bom.size(), 'x') + bom + "tail\n"},
        // Lines without ASCII; the second stretch would start at the line feed of a CR LF.
        {"a CR LF across where a line without ASCII is cut",
         [] {
             std::string text;
             while (text.size() < (1u << 20) - 1) text += "\u6f22";
             text.resize((1u << 20) - 1);
             text += "\r\n";
             while (text.size() < (2u << 20)) text += "\u6f22";
             return text;
         }()},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Page page = messageWithBody(c.body);
        page.widget->resize(600, 500);
        page.widget->show();
        // Every character, a byte order mark at the start too.
        QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        const QString body = QString(utf8.decode(c.body)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        triage::BodyView* view = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            view = page.widget->findChild<triage::BodyView*>();
            return view && view->isVisible() && view->document()->characterCount() > 1 && view->text() == body;
        }));
        view->selectAll();
        view->copy();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), body);
        // A stretch from inside the text to inside it, across whatever the layout broke.
        const int last = view->document()->characterCount() - 1;
        QTextCursor part(view->document());
        part.setPosition(5);
        part.setPosition(last - 5, QTextCursor::KeepAnchor);
        view->setTextCursor(part);
        view->copy();
        const QString copied = QGuiApplication::clipboard()->text();
        EXPECT_TRUE(body.contains(copied) && copied.size() >= body.size() - 2 * 5 * 4) << "a stretch of the text";
    }
}

// Assistive technology reads a body as copying gives it: the characters of each emoji shown as a
// picture and line feeds at the line ends, whole or in part, offsets counted in that text.
TEST(LongTexts, AssistiveTechnologyReadsTheBodyAsItCame) {
    const std::string emoji = "Hi \U0001F389 there\nline two \U0001F44D\U0001F3FD ok\n\u05E9\u05DC\u05D5\u05DD "
                              "\U0001F1EF\U0001F1F5 1\uFE0F\u20E3\n";
    const std::string longLine = unbroken(20000) + " \U0001F389 end\nnext \U0001F389\n";
    for (const std::string& body : {emoji, longLine}) {
        SCOPED_TRACE(body.substr(0, 20));
        triage::BodyView view;
        view.resize(500, 300);
        view.show();
        view.setBody(body);
        const QString text = QString::fromStdString(body);
        ASSERT_EQ(view.text(), text);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Value), text);
        QAccessibleTextInterface* read = accessible->textInterface();
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->characterCount(), text.size());
        EXPECT_EQ(read->text(0, read->characterCount()), text);
        // Stretches that start and end around each picture and line end.
        for (qsizetype at = 0; at < text.size(); ++at) {
            if (text.at(at).unicode() < 0x2000 && text.at(at) != u'\n' && text.at(at) != u'1') continue;
            for (const qsizetype from : {at - 2, at, at + 1}) {
                const qsizetype start = std::clamp<qsizetype>(from, 0, text.size());
                const qsizetype end = std::min(text.size(), start + 5);
                EXPECT_EQ(read->text(int(start), int(end)), text.mid(start, end - start)) << start;
            }
        }
        const int afterFirstPicture = int(text.indexOf(QString::fromUtf8("\U0001F389")) + 2);
        read->setCursorPosition(afterFirstPicture);
        EXPECT_EQ(read->cursorPosition(), afterFirstPicture);
        read->setSelection(0, 1, afterFirstPicture);
        int start = -1, end = -1;
        read->selection(0, &start, &end);
        EXPECT_EQ(start, 1);
        EXPECT_EQ(end, afterFirstPicture);
        EXPECT_EQ(view.selectedVerbatim(), text.mid(1, afterFirstPicture - 1));
    }
}

// Flags among right-to-left words keep the order the text gives them: they read left to right,
// one after another, as letters of a left-to-right script would.
TEST(LongTexts, FlagsAmongRightToLeftWordsKeepTheirOrder) {
    const QString flags = QString::fromUtf8("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
                                            "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    const QString words = QString::fromUtf8("مرحبا بكم ");
    triage::BodyView view;
    view.resize(500, 200);
    view.show();
    view.setBody((words + flags + QString::fromUtf8(" في متجرنا")).toStdString());
    ASSERT_TRUE(processEventsUntil([&] { return view.document()->characterCount() > 1; }));
    // The places between the first and second flag and between the second and third, however the
    // document holds a flag.
    const QString held = view.document()->toPlainText();
    const qsizetype first = words.size();
    const int flagLength = held.at(first) == QChar::ObjectReplacementCharacter ? 1 : 4;
    QTextCursor between(view.document());
    between.setPosition(int(first) + flagLength);
    const int afterFirst = view.cursorRect(between).x();
    between.setPosition(int(first) + 2 * flagLength);
    const int afterSecond = view.cursorRect(between).x();
    EXPECT_LT(afterFirst, afterSecond);
}

// Each line of a body reads in its own direction, as it would laid out alone: right-to-left lines
// among left-to-right ones and the other way round, wherever the view's paragraphs and the stretches
// the text goes in by begin and end.
TEST(LongTexts, EachLineOfABodyReadsInItsOwnDirection) {
    const std::string arabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645 \u0641\u064A 42 \u0645\u062A\u062C\u0631\u0646\u0627.";
    const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD, \u05D4\u05D7\u05E9\u05D1\u05D5\u05E0\u05D9\u05EA 42 \u05DE\u05D5\u05DB\u05E0\u05D4.";
    const std::string english = "Dear customer, your invoice 42 is ready.";
    const auto lines = [](std::initializer_list<std::string> parts, int times) {
        std::string text;
        for (int time = 0; time < times; ++time)
            for (const std::string& part : parts) text += part + "\n";
        return text;
    };
    struct DirectionCase {
        const char* name;
        std::string body;
        bool prepared = false;  // made ready from a short head, the rest put in stretch by stretch
    };
    std::string acrossStretches = lines({english}, 26000);  // past the first stretch of about a megabyte
    acrossStretches += lines({arabic, english, "Thanks!", hebrew}, 20);
    const DirectionCase cases[] = {
        {"Arabic first", lines({arabic, english, "Thanks!"}, 1)},
        {"English first", lines({english, hebrew, "Thanks!"}, 1)},
        {"Hebrew lines", lines({hebrew, hebrew + " " + english, "42."}, 2)},
        {"2,000 lines, every tenth Arabic, past the paragraphs' length",
         lines({arabic, english, english, english, english, english, english, english, english, "Thanks!"}, 200)},
        {"across the stretches the text goes in by", acrossStretches, true},
    };
    for (const DirectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        triage::BodyView view;
        view.resize(900, 300);
        view.show();
        if (c.prepared) {
            view.setBody(triage::BodyView::prepare(c.body, {}, 1));
            while (view.fillFrom(c.body)) {
            }
        } else {
            view.setBody(c.body);
        }
        const QStringList sourceLines = QString::fromStdString(c.body).split(u'\n');
        QTextDocument* document = view.document();
        int position = 0;
        int lineNumber = 0;
        for (const QString& text : sourceLines) {
            const int start = position;
            position += int(text.size()) + 1;
            // The lines near the stretches' ends, and a sample of the rest.
            if (text.isEmpty() || (c.prepared && sourceLines.size() - lineNumber > 200 && lineNumber % 500 != 0)) {
                ++lineNumber;
                continue;
            }
            SCOPED_TRACE(lineNumber++);
            const QTextBlock block = document->findBlock(start);
            document->documentLayout()->blockBoundingRect(block);  // laid out
            const int inBlock = start - block.position();
            const QTextLine shown = block.layout()->lineForTextPosition(inBlock);
            ASSERT_TRUE(shown.isValid());
            ASSERT_EQ(shown.textStart(), inBlock) << "the line starts a line of the view";
            QTextLayout alone(text, document->defaultFont());
            alone.beginLayout();
            QTextLine line = alone.createLine();
            line.setLineWidth(4000);
            alone.endLayout();
            for (int i = 0; i <= text.size(); ++i) {
                const qreal inView = shown.cursorToX(inBlock + i) - shown.cursorToX(inBlock);
                const qreal byItself = line.cursorToX(i) - line.cursorToX(0);
                ASSERT_NEAR(inView, byItself, 1.0) << "at " << i << " of " << text.toStdString();
            }
        }
    }
}

// A text without a line end goes into its document a stretch at a time, however long it is without
// an ASCII character: the stretch ends before a character instead.
TEST(LongTexts, AStretchWithoutASCIIGoesInAPieceAtATime) {
    std::string text;
    const std::string han = "\xE6\xBC\xA2\xE5\xAD\x97\xE7\x9A\x84";  // three characters of three bytes
    while (text.size() < (3u << 20)) text += han;
    triage::BodyView view;
    view.resize(400, 300);
    view.show();
    view.setBody(triage::BodyView::prepare(text, {}, 1));
    EXPECT_LT(view.document()->characterCount(), 400000) << "one stretch of about a megabyte at first";
    int pieces = 0;
    while (view.fillFrom(text)) ++pieces;
    EXPECT_GE(pieces, 1) << "the rest went in at once";
    EXPECT_EQ(view.text(), QString::fromStdString(text));
}

// The keyboard focus ring lies around the text, not over its first characters.
TEST(LongTexts, TheBodysFocusRingKeepsClearOfItsText) {
    triage::BodyView view;
    view.resize(400, 300);
    view.setBody(std::string("Hello,\nyour order is on its way."));
    view.show();
    const int ring = focusRingWidth(view.fontMetrics().height());
    const QRect first = view.cursorRect(QTextCursor(view.document()));
    EXPECT_GT(first.left(), ring);
    EXPECT_GT(first.top(), ring);
    const QFont larger(view.font().family(), view.font().pointSize() * 3);
    view.setFont(larger);
    EXPECT_GT(view.cursorRect(QTextCursor(view.document())).left(), focusRingWidth(view.fontMetrics().height()))
        << "a larger font has a wider ring";
}

// Paged through from the keyboard to its end, a body shows its focus ring around its edge only: the
// screen shows what the view draws afresh, no piece of the ring where it stood before a page.
TEST(LongTexts, PagingLeavesNoPieceOfTheFocusRingBehind) {
    std::string minutes;
    for (int line = 0; line < 130; ++line) minutes += "Item " + std::to_string(line) + " of the minutes.\n";
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new triage::BodyView(&window);
    layout->addWidget(view);
    window.resize(400, 300);
    view->setBody(minutes);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    showKeyboardFocus(view);
    view->setFocus(Qt::TabFocusReason);
    window.setAttribute(Qt::WA_KeyboardFocusChange);
    QCoreApplication::processEvents();
    const auto onScreen = [&] {
        const QPoint at = view->viewport()->mapTo(&window, QPoint(0, 0));
        return window.windowHandle()->screen()->grabWindow(window.winId()).toImage().copy(QRect(at, view->viewport()->size()));
    };
    for (int page = 0; page < 12; ++page) {
        QTest::keyClick(view, Qt::Key_PageDown);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const QImage shown = onScreen();
    view->viewport()->repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, onScreen());
}

// A body of any length is laid out only as it comes into view: its document never gets the
// rich-text layout, which lays out every paragraph at once, neither while it is made ready nor
// once it shows, whichever way it came.
TEST(LongTexts, ABodysDocumentOnlyEverHasThePlainTextLayout) {
    std::string minutes;
    for (int line = 0; line < 2000; ++line) minutes += "Item " + std::to_string(line) + " of the minutes.\n";
    struct Shown {
        const char* name;
        std::function<void(triage::BodyView&, const std::string&)> show;
    };
    const Shown ways[] = {
        {"as a text", [](triage::BodyView& view, const std::string& body) { view.setBody(body); }},
        {"prepared first",
         [](triage::BodyView& view, const std::string& body) { view.setBody(triage::BodyView::prepare(body)); }},
    };
    const auto onlyPlainLayouts = [](const QTextDocument* document) {
        for (auto* layout : document->findChildren<QAbstractTextDocumentLayout*>())
            if (!qobject_cast<QPlainTextDocumentLayout*>(layout)) return false;
        return qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout()) != nullptr;
    };

    triage::BodyView::Prepared prepared = triage::BodyView::prepare(minutes);
    ASSERT_NE(prepared.document, nullptr);
    EXPECT_TRUE(onlyPlainLayouts(prepared.document.get()));
    int laidOut = 0;
    for (QTextBlock block = prepared.document->begin(); block.isValid(); block = block.next())
        laidOut += block.layout()->lineCount() > 0;
    EXPECT_EQ(laidOut, 0) << "nothing is in view yet";

    for (const Shown& way : ways) {
        SCOPED_TRACE(way.name);
        triage::BodyView view;
        view.resize(400, 300);
        view.show();
        for (const std::string& body : {std::string("A short one."), minutes}) {
            way.show(view, body);
            EXPECT_TRUE(onlyPlainLayouts(view.document()));
            EXPECT_EQ(view.toPlainText().size(), QString::fromStdString(body).size());
        }
    }
}

// A body nobody waits for any more is dropped part way: no document comes back.
TEST(LongTexts, APreparationNoLongerWantedGivesNoDocument) {
    const std::string body = prose(6u << 20);
    for (const int looksWanted : {0, 1, 2}) {
        SCOPED_TRACE(looksWanted);
        int looks = 0;
        const int before = triage::BodyView::preparedDocuments();
        const auto prepared = triage::BodyView::prepare(body, [&] { return looks++ < looksWanted; });
        EXPECT_EQ(prepared.document, nullptr);
        EXPECT_EQ(looks, looksWanted + 1) << "it stops at the first look that says no";
        EXPECT_EQ(triage::BodyView::preparedDocuments(), before);
    }
    int looks = 0;
    EXPECT_NE(triage::BodyView::prepare(body, [&] { return ++looks > 0; }).document, nullptr);
    EXPECT_GT(looks, 2) << "asked between pieces, not only before and after";
}

// A long error keeps to a few lines and scrolls with its bar in view; a short one shows whole.
TEST(LongTexts, AnErrorBannerKeepsToAFewLinesAndScrolls) {
    for (const bool isLong : {false, true}) {
        SCOPED_TRACE(isLong ? "3,000 characters" : "one line");
        const std::string error = isLong ? prose(3000) : std::string("disk I/O error");
        Page page = inboxFailing(error);
        page.widget->resize(900, 560);
        page.widget->show();
        QWidget* shown = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            return (shown = widgetShowing(page.widget.get(), "please find")) ||
                   (shown = widgetShowing(page.widget.get(), "disk"));
        }));
        QCoreApplication::processEvents();
        auto* text = dynamic_cast<QAbstractScrollArea*>(boxOf(shown));
        ASSERT_NE(text, nullptr);
        // The lines it shows: the area keeps room for its focus ring around them.
        const int lines = text->viewport()->height() / QFontMetrics(shown->font()).lineSpacing();
        EXPECT_LE(lines, triage::ErrorBanner::maxErrorBannerLines);
        EXPECT_EQ(text->verticalScrollBar()->isVisible(), isLong);
        EXPECT_EQ(text->verticalScrollBar()->maximum() > 0, isLong);
        // Its lines as the label lays them out, each whole: none shows cut in half at the bottom.
        auto* label = dynamic_cast<LinesLabel*>(shown);
        ASSERT_NE(label, nullptr);
        const QTextLayout& laid = label->shownAt(label->contentsRect().width()).layout.layout();
        qreal fewLines = 0;
        for (int i = 0; i < std::min(laid.lineCount(), triage::ErrorBanner::maxErrorBannerLines); ++i)
            fewLines += laid.lineAt(i).height();
        EXPECT_GE(text->viewport()->height(), int(std::ceil(fewLines)));
    }
}

// Focused from the keyboard, a long error's banner draws its focus ring around its lines, over none
// of their characters: the first column of each line and the descenders of the last one shown stay
// clear, as in the body view.
TEST(LongTexts, TheErrorBannersFocusRingKeepsClearOfItsText) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* banner = new triage::ErrorBanner(&window);
    layout->addWidget(banner);
    layout->addStretch();
    banner->setError("LoginFailed: " + prose(3000));
    auto* area = banner->findChild<ScrollingText*>();
    ASSERT_NE(area, nullptr);
    showKeyboardFocus(area);
    window.resize(600, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    area->clearFocus();
    const QImage plain = banner->grab().toImage();
    window.setAttribute(Qt::WA_KeyboardFocusChange);
    area->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    ASSERT_TRUE(area->hasFocus());
    const QImage ringed = banner->grab().toImage();

    // The band's own colour, in the banner's margin, is what lies under neither text nor ring.
    const QRgb band = plain.pixel(1, 1);
    int ring = 0;
    int overText = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            if (ringed.pixel(x, y) == plain.pixel(x, y)) continue;
            ++ring;
            overText += plain.pixel(x, y) != band;
        }
    }
    EXPECT_GT(ring, 0) << "the ring shows";
    if (overText > 0) {
        ringed.save(QStringLiteral("banner-focus-ring.png"));
        ADD_FAILURE() << overText << " pixels of the ring lie over the text";
    }
}

}  // namespace
}  // namespace qh::test
