#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <cmath>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/PictureText.h"
#include "App/Triage/RowText.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TaggingPopover.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/TextStyle.h"
#include "Engine/FaultyStorageClient.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "ShapedText.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

// About 650 UTF-16 units of one script, as anyone can send in a subject.
struct Script {
    const char* name;
    QString unit;
};
const Script scripts[] = {
    {"emoji", QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8E\x89 ")},  // toned thumb, party
    {"Arabic", QString::fromUtf8("مرحبا بكم في متجرنا ")},
    {"Hebrew", QString::fromUtf8("שלום וברוכים הבאים לחנות ")},
    {"Korean", QString::fromUtf8("안녕하세요 특별 할인 행사 ")},
    {"Latin", QStringLiteral("Offer number seven from the shop ")},
};
constexpr qsizetype longSubjectLength = 650;

QString longText(const Script& script, int variant = 0) {
    QString text = QString::number(variant) + u' ';
    while (text.size() < longSubjectLength) text += script.unit;
    return text;
}

void showLoaded(Page& page, const std::function<bool()>& loaded) {
    page.widget->resize(900, 560);
    page.widget->show();
    EXPECT_TRUE(processEventsUntil(loaded));
}

Page autoMovedPage(const std::vector<QString>& subjects) {
    Page page;
    for (size_t i = 0; i < subjects.size(); ++i) {
        AutoMoveLogEntry entry;
        entry.id = UUID::random();
        entry.accountID = page.fixture->account();
        entry.messageID = MessageID{ProviderKind::gmail, "m" + std::to_string(i)};
        entry.messageSnapshot = MessageSnapshot{EmailAddress::make("s@x.org", std::string("Sender")),
                                                subjects[i].toStdString(), Date::now()};
        entry.movedAt = Date::now() - double(i);
        entry.destination = RuleDestination::folder("Deals");
        page.storage->inner().insertLogEntry(entry);
    }
    auto vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{page.fixture->account()},
                                                   AutoMovedViewModel::ProviderMap{}, page.storage);
    auto* loaded = vm.get();
    auto view = std::make_unique<AutoMovedView>(vm.get(), page.fixture->env.get());
    page.view = view->table();
    page.widget = std::move(view);
    page.viewModel = std::move(vm);
    showLoaded(page, [&] { return !loaded->isLoading() && loaded->entries().size() == subjects.size(); });
    return page;
}

Page inboxPage(const std::vector<QString>& subjects) {
    Page page;
    std::vector<Message> messages;
    for (size_t i = 0; i < subjects.size(); ++i)
        messages.push_back(makeMessage("m" + std::to_string(i), page.fixture->account(), subjects[i].toStdString(),
                                       "", std::string("Sender"), "sender@example.com", 60.0 + double(i)));
    page.fixture->backend->setInbox(page.fixture->account(), messages);
    auto vm = std::make_unique<InboxViewModel>(page.fixture->env->inboxSource(),
                                               std::vector<UUID>{page.fixture->account()});
    auto* loaded = vm.get();
    auto view =
        std::make_unique<InboxView>(vm.get(), page.fixture->env.get(), [] { return succeededFuture(); });
    page.view = view->list();
    page.widget = std::move(view);
    page.viewModel = std::move(vm);
    showLoaded(page, [&] { return !loaded->isLoading() && loaded->messages().size() == subjects.size(); });
    return page;
}

// The text in a rule's clause and in the name of its folder.
Page rulesPage(const std::vector<QString>& texts) {
    Page page;
    for (const QString& text : texts)
        page.storage->inner().insertRule(makeRule(page.fixture->account(),
                                                  {RuleClause::subjectContains(text.toStdString())},
                                                  RuleDestination::folder(text.toStdString())));
    auto vm = std::make_unique<RulesListViewModel>(
        std::vector<UUID>{page.fixture->account()}, page.storage,
        [](const Rule& rule) { return runBlocking([rule] { return rule; }); },
        [](const UUID&) { return succeededFuture(); });
    auto* loaded = vm.get();
    auto view = std::make_unique<RulesListView>(vm.get(), page.fixture->env.get());
    page.view = view->table();
    page.widget = std::move(view);
    page.viewModel = std::move(vm);
    showLoaded(page, [&] { return !loaded->isLoading() && loaded->rules().size() == texts.size(); });
    return page;
}

// A key press on a page of long texts in any script repaints its rows from the lines laid out at
// the first paint, and that first paint shaped only a head of each text, not all of it.
TEST(RowTexts, RepaintsShapeNothingAndAFirstPaintOnlyWhatFits) {
    struct PageCase {
        const char* name;
        std::function<Page(const std::vector<QString>&)> make;
    };
    const PageCase pages[] = {
        {"auto-moved", autoMovedPage},
        {"inbox", inboxPage},
        {"rules", rulesPage},
    };
    constexpr int rows = 3;
    for (const PageCase& pageCase : pages) {
        for (const Script& script : scripts) {
            if (std::string_view(script.name) == "Latin") continue;  // not counted, see ShapedText
            SCOPED_TRACE(std::string(pageCase.name) + ", " + script.name);
            std::vector<QString> texts;
            for (int i = 0; i < rows; ++i) texts.push_back(longText(script, i));
            const ShapedText beforePage = shapedSoFar();
            Page page = pageCase.make(texts);
            page.view->setFocus();
            page.view->viewport()->grab();
            const int64_t firstPaint = shapedSoFar().beyondLatin - beforePage.beyondLatin;
            EXPECT_GT(firstPaint, 0) << "the counting sees the rows being shaped";
            EXPECT_LT(firstPaint, rows * longSubjectLength) << "less than each text once";

            QTest::keyClick(page.view, Qt::Key_Down);
            QTest::keyClick(page.view, Qt::Key_Down);
            QCoreApplication::processEvents();
            const ShapedText beforeRepaint = shapedSoFar();
            page.view->viewport()->grab();
            EXPECT_EQ(shapedSoFar().beyondLatin - beforeRepaint.beyondLatin, 0);
        }
    }
}

// A table cell as the style draws it and as the row text delegate does, pixel for pixel.
class StyleDrawnCells : public testing::Test {
  protected:
    // Whether the two delegates draw the texts alike in a column of this width, one text a row.
    // The delegate may first draw them at another width.
    static testing::AssertionResult drawnAlike(const QStringList& texts, int columnWidth, bool wrap,
                                               int firstWidth = 0) {
        QStandardItemModel model(static_cast<int>(texts.size()), 1);
        for (int row = 0; row < texts.size(); ++row) model.setData(model.index(row, 0), texts[row]);
        QTableView table;
        table.setModel(&model);
        table.setWordWrap(wrap);
        table.horizontalHeader()->hide();
        table.verticalHeader()->hide();
        table.verticalHeader()->setDefaultSectionSize(wrap ? table.fontMetrics().lineSpacing() * 2 + 10 : 30);
        table.setColumnWidth(0, columnWidth);
        table.resize(columnWidth + 20, 40 * static_cast<int>(texts.size()) + 40);
        table.setTextElideMode(Qt::ElideRight);
        const QImage byStyle = table.viewport()->grab().toImage();
        table.setItemDelegate(new WrapDelegate(wrap, &table));
        if (firstWidth > 0) {
            table.setColumnWidth(0, firstWidth);
            table.viewport()->grab();
            table.setColumnWidth(0, columnWidth);
        }
        const QImage byDelegate = table.viewport()->grab().toImage();
        for (int row = 0; row < texts.size(); ++row) {
            const QRect cell = table.visualRect(model.index(row, 0));
            if (byStyle.copy(cell) != byDelegate.copy(cell)) {
                byStyle.save(QStringLiteral("row-text-by-style.png"));
                byDelegate.save(QStringLiteral("row-text-by-delegate.png"));
                return testing::AssertionFailure() << "row " << row << " differs: " << texts[row].toStdString();
            }
        }
        return testing::AssertionSuccess();
    }

  private:
    class WrapDelegate : public triage::RowTextDelegate {
      public:
        WrapDelegate(bool wrap, QObject* parent) : triage::RowTextDelegate(parent), wrap_(wrap) {}

      protected:
        void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
            triage::RowTextDelegate::initStyleOption(option, index);
            if (wrap_) option->features |= QStyleOptionViewItem::WrapText;
        }

      private:
        bool wrap_;
    };
};

TEST_F(StyleDrawnCells, OneLineCutOrWholeInEveryScript) {
    QStringList texts{QStringLiteral("Issue 42"), QStringLiteral("Your order has shipped"),
                      QString::fromUtf8("שלום"), QString::fromUtf8("مرحبا"), QString()};
    for (const Script& script : scripts) texts << longText(script);
    texts << QStringLiteral("Re: ") + longText(scripts[2]);  // a Latin start to a right-to-left text
    for (const int width : {90, 260, 700}) {
        SCOPED_TRACE(width);
        EXPECT_TRUE(drawnAlike(texts, width, false));
    }
}

// Laid out at one width and then shown at another, a cell draws the lines of the new width, cut
// where the new width cuts them, as a cell first drawn at that width does.
TEST_F(StyleDrawnCells, ACellResizedDrawsTheLinesOfItsNewWidth) {
    QStringList texts{QStringLiteral("Your order has shipped and is on its way to you")};
    for (const Script& script : scripts) texts << longText(script);
    struct Resize {
        int from;
        int to;
        bool wrap;
    };
    for (const Resize& resize : {Resize{700, 160, false}, Resize{160, 700, false}, Resize{400, 160, true},
                                 Resize{160, 400, true}}) {
        SCOPED_TRACE(std::to_string(resize.from) + " to " + std::to_string(resize.to) +
                     (resize.wrap ? ", wrapped" : ""));
        EXPECT_TRUE(drawnAlike(texts, resize.to, resize.wrap, resize.from));
    }
}

TEST_F(StyleDrawnCells, WrappedOntoTwoLinesAndCutAfterThem) {
    QStringList texts{QStringLiteral("subject \u2287 \"sale\""),
                      QStringLiteral("from = a@x.org, subject \u2287 \"weekly digest of the newest offers\"")};
    for (const Script& script : scripts) texts << longText(script);
    for (const int width : {160, 400}) {
        SCOPED_TRACE(width);
        EXPECT_TRUE(drawnAlike(texts, width, true));
    }
}

// An inbox row laid out at one width and then shown at another draws its sender and subject cut
// at the new width, as a row first drawn at that width does.
TEST(RowTexts, AnInboxRowResizedDrawsTheLinesOfItsNewWidth) {
    QStandardItemModel model;
    for (const Script& script : scripts) {
        auto* item = new QStandardItem;
        item->setData(longText(script, 1), InboxListModel::SenderRole);
        item->setData(longText(script, 2), InboxListModel::SubjectRole);
        item->setData(QColor(Qt::blue), InboxListModel::AccountColorRole);
        model.appendRow(item);
    }
    auto drawn = [&](const std::vector<int>& widths) {
        QListView list;
        list.setModel(&model);
        list.setItemDelegate(new InboxRowDelegate(&list));
        list.show();
        QImage image;
        for (const int width : widths) {
            list.resize(width, 300);
            QCoreApplication::processEvents();
            image = list.viewport()->grab().toImage();
        }
        return image;
    };
    for (const auto& [from, to] : {std::pair{700, 200}, std::pair{200, 700}}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        EXPECT_EQ(drawn({from, to}), drawn({to}));
    }
}

// The inbox row's one-line texts come out as eliding the whole text would cut them.
TEST(RowTexts, AHeadIsCutAsTheWholeTextWouldBe) {
    const QFont font = QApplication::font();
    for (const Script& script : scripts) {
        for (const QString& text : {longText(script), script.unit, script.unit.repeated(3)}) {
            for (const int width : {40, 180, 320, 900}) {
                SCOPED_TRACE(std::string(script.name) + " of " + std::to_string(text.size()) + " at " +
                             std::to_string(width));
                triage::RowTextFormat format;
                format.font = font;
                format.size = QSize(width, QFontMetrics(font).height());
                format.alignment = Qt::AlignLeft | Qt::AlignVCenter;
                EXPECT_EQ(triage::RowTextLayouts().shown(text, format).text,
                          QFontMetrics(font).elidedText(text, Qt::ElideRight, width));
            }
        }
    }
}

}  // namespace
}  // namespace qh::test

namespace qh::test {
namespace {

int64_t beyondLatin(const QString& text) {
    int64_t count = 0;
    for (const char32_t c : text.toUcs4()) count += c >= 0x300;
    return count;
}

// The message pane's subject and sender are laid out once for the width they are shown at: a move
// to another message shapes about each of its texts once, a repaint nothing, a new width each text
// about once more.
TEST(HeaderTexts, EachTextIsShapedOnceAWidthAndRepaintsShapeNothing) {
    for (const Script& script : scripts) {
        if (std::string_view(script.name) == "Latin") continue;  // not counted, see ShapedText
        SCOPED_TRACE(script.name);
        TriageFixture fixture;
        auto message = [&](const std::string& id, int variant) {
            return makeMessage(id, fixture.account(), longText(script, variant).toStdString(), "Body",
                               longText(script, variant + 1).toStdString());
        };
        fixture.backend->setBody("m1", "Body");
        fixture.backend->setBody("m2", "Body");
        MessageDetailView view(fixture.env.get(), message("m1", 1));
        view.resize(700, 900);
        view.show();
        ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == MessageDetailView::BodyLoad::State::loaded; }));
        view.grab();

        const Message next = message("m2", 3);
        const int64_t once = beyondLatin(longText(script, 3)) + beyondLatin(longText(script, 4));
        ShapedText before = shapedSoFar();
        view.setMessage(next);
        ASSERT_TRUE(processEventsUntil([&] { return view.bodyLoad().state == MessageDetailView::BodyLoad::State::loaded; }));
        view.grab();
        // A head too short for the lines is laid out once more, longer.
        EXPECT_LE(shapedSoFar().beyondLatin - before.beyondLatin, 2 * once) << "a move";
        // Pictures are laid out as measured the first time they showed.
        EXPECT_EQ(shapedSoFar().pictographs - before.pictographs, 0) << "a move";

        before = shapedSoFar();
        for (QWidget* text : view.findChildren<LinesLabel*>()) text->grab();  // fixed titles shape on each paint
        EXPECT_EQ(shapedSoFar().beyondLatin - before.beyondLatin, 0) << "a repaint";

        before = shapedSoFar();
        view.resize(560, 900);
        QCoreApplication::processEvents();
        view.grab();
        // A head too short for the lines is laid out once more, longer.
        EXPECT_LE(shapedSoFar().beyondLatin - before.beyondLatin, 2 * once) << "a new width";
    }
}

// The tagging sheet's From line lays out a sender named with a thousand emoji from pictures measured
// once: opening the sheet, ticking the box and choosing each match shape no picture again.
TEST(SheetTexts, ASendersPicturesAreShapedOnceWhateverIsChosen) {
    using Granularity = TaggingPopoverViewModel::Granularity;
    const QString pictures = QString::fromUtf8("\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");  // party, toned thumb
    TriageFixture fixture;
    const auto open = [&](const QString& name) {
        auto vm = sharedQObject(new TaggingPopoverViewModel(
            makeMessage("m1", fixture.account(), "Subject", "", name.toStdString(), "deals@shop.example"),
            fixture.env->ruleApplier(), fixture.env->folderManager(), std::nullopt,
            TaggingPopoverViewModel::Mode::spamLocked));
        auto popover = std::make_unique<TaggingPopover>(vm, [] {}, [] {});
        popover->show();
        popover->grab();
        popover->fromToggle()->click();
        popover->grab();
        for (const Granularity granularity : {Granularity::domain, Granularity::name, Granularity::exact}) {
            vm->setFromGranularity(granularity);
            QCoreApplication::processEvents();
            popover->grab();
        }
    };
    open(pictures);  // each picture measured the first time it shows
    const ShapedText before = shapedSoFar();
    open(pictures.repeated(500));
    EXPECT_LE(shapedSoFar().pictographs - before.pictographs, 3 * 4) << "each picture at most once a font";
}

// A subject of the longest shown length is shaped only as far as its shown lines reach, and its
// last line is cut with an ellipsis.
TEST(HeaderTexts, ALongTextIsLaidOutFromAHeadAndCutAfterItsLines) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        const QString text = shownText(script.unit.repeated(maxShownTextLength));
        LinesLabel label(4);
        label.setFont(textFont(label.font(), TextSize::title2, true));
        label.setText(text);
        const ShapedText before = shapedSoFar();
        const ShownLines& shown = label.shownAt(400);
        if (std::string_view(script.name) != "Latin") {
            EXPECT_LT(shapedSoFar().beyondLatin - before.beyondLatin, beyondLatin(text) / 2);
        }
        EXPECT_LE(shown.lineCount, label.maxLines());
        EXPECT_GE(shown.lineCount, label.maxLines() / 2);
        EXPECT_TRUE(shown.text.endsWith(QChar(0x2026)));
        EXPECT_TRUE(text.startsWith(shown.text.left(20)));
    }
}

// Laid out at one width and then at another, a header text shows the lines of the new width, as
// one first laid out at that width does; an ordinary text shows whole on as many lines as it needs.
TEST(HeaderTexts, TheLinesFollowTheWidth) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        const QString text = longText(script);
        LinesLabel resized(12);
        resized.setText(text);
        const int wide = resized.shownAt(700).lineCount;
        LinesLabel fresh(12);
        fresh.setText(text);
        const ShownLines& narrow = resized.shownAt(200);
        EXPECT_EQ(narrow.text, fresh.shownAt(200).text);
        EXPECT_EQ(narrow.lineCount, fresh.shownAt(200).lineCount);
        EXPECT_GT(narrow.lineCount, wide);
        EXPECT_EQ(resized.shownAt(700).text, text) << "whole at the wider width";
        EXPECT_EQ(resized.heightForWidth(200), int(std::ceil(narrow.height)));
    }
}

// However long the sender's name, the From line shows the sender's address whole in its lines,
// at a wide and a narrow pane.
TEST(HeaderTexts, TheFromLineAlwaysShowsTheAddress) {
    const std::string address = "sender.name@shop.example";
    for (const Script& script : scripts) {
        for (const QString& name : {longText(script), script.unit.trimmed()}) {
            for (const int width : {700, 380}) {
                SCOPED_TRACE(std::string(script.name) + " name of " + std::to_string(name.size()) + " at " +
                             std::to_string(width));
                TriageFixture fixture;
                Message message = makeMessage("m1", fixture.account(), "Subject", "Body");
                message.from = EmailAddress::make(address, name.toStdString());
                MessageDetailView view(fixture.env.get(), message);
                view.resize(width, 600);
                view.show();
                QCoreApplication::processEvents();
                LinesLabel* from = nullptr;
                for (auto* text : view.findChildren<LinesLabel*>())
                    if (text->text().contains(QString::fromStdString(address))) {
                        from = text;
                    }
                ASSERT_NE(from, nullptr);
                const ShownLines& shown = from->shownAt(from->contentsRect().width());
                EXPECT_TRUE(shown.text.endsWith(QString::fromStdString(" <" + address + ">"))) << shown.text.toStdString();
                EXPECT_FALSE(shown.cut);
                EXPECT_LE(shown.lineCount, 2);
                // The name shows as far as it fits, and whole when short.
                EXPECT_TRUE(shown.text.startsWith(name.left(1)));
                if (name.size() < 40) {
                    EXPECT_TRUE(shown.text.startsWith(name));
                }
            }
        }
    }
}

// The header's scroll bar shows when its lines are taller than the area may grow, and only then;
// a header that fits shows all its lines at the pane's whole width.
TEST(HeaderTexts, TheHeaderScrollsOnlyWhenTallerThanItsRoom) {
    for (const bool roomy : {true, false}) {
        SCOPED_TRACE(roomy ? "room for the header" : "half the room the header needs");
        TriageFixture fixture;
        const std::string text = longText(scripts[0]).toStdString();
        Message message = makeMessage("m1", fixture.account(), longText(scripts[1]).toStdString(), "Body");
        message.from = EmailAddress::make("sender@shop.example", text);
        message.to = {EmailAddress::make("first@shop.example", text), EmailAddress::make("second@shop.example", text)};
        MessageDetailView view(fixture.env.get(), message);
        view.resize(600, 900);
        view.show();
        QCoreApplication::processEvents();
        auto* header = view.findChild<triage::FittingScrollArea*>();
        ASSERT_NE(header, nullptr);
        const int needed = header->widget()->heightForWidth(header->width());
        if (!roomy) {
            header->setMaximumHeight(needed / 2);
            QCoreApplication::processEvents();
        }
        const bool scrolls = needed > header->maximumHeight();
        EXPECT_EQ(scrolls, !roomy) << needed << " " << header->maximumHeight();
        EXPECT_EQ(header->verticalScrollBar()->isVisible(), scrolls);
        if (!scrolls) {
            EXPECT_EQ(header->viewport()->width(), header->width());
        }
    }
}

// A flag, a skin-toned thumb, a party popper, a family joined by ZWJ and a keycap.
const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
const QString pictures = flag + QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8E\x89") + family +
                         QString::fromUtf8("1\xEF\xB8\x8F\xE2\x83\xA3 ");

// A text with its pictures as objects lays out in the lines the text itself gives and draws the
// same pixels, in either direction, wrapped or on one line.
TEST(PictureTexts, LayOutAndDrawAsTheTextItself) {
    const QString texts[] = {
        pictures.repeated(6),
        (family + flag).repeated(8),  // a flag right after another picture
        QStringLiteral("Your order ") + pictures + QStringLiteral("has shipped ") + pictures.repeated(2),
        QString::fromUtf8("مرحبا بكم ") + pictures + QString::fromUtf8("في متجرنا ") + pictures,
        QString::fromUtf8("مرحبا بكم \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8E\x89\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 في متجرنا"),
        QStringLiteral("No pictures in this one at all, only words"),
    };
    // Fonts asked for alike (the same key) that the desktop draws otherwise: hinting moves glyphs
    // by fractions of a pixel. A picture kept from one must not stand in for it in another.
    std::vector<QFont> fonts{textFont(QApplication::font(), TextSize::title2, true)};
    for (const QFont::HintingPreference hinting : {QFont::PreferFullHinting, QFont::PreferNoHinting}) {
        fonts.push_back(fonts.front());
        fonts.back().setHintingPreference(hinting);
    }
    for (const QFont& font : fonts) {
        for (const QString& text : texts) {
            for (const bool wrap : {true, false}) {
                SCOPED_TRACE(text.toStdString() + (wrap ? ", wrapped" : ", one line") + ", hinting " +
                             std::to_string(int(font.hintingPreference())));
                QTextOption option;
                option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::ManualWrap);
                option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
                constexpr int width = 230;
                auto layOut = [&](QTextLayout& layout) {
                    layout.beginLayout();
                    qreal y = 0;
                    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                        line.setLineWidth(width);
                        line.setPosition(QPointF(0, y));
                        y += line.height();
                    }
                    layout.endLayout();
                };
                QTextLayout plain(text, font);
                plain.setTextOption(option);
                layOut(plain);
                triage::PictureText withPictures;
                withPictures.setText(text, font, option);
                layOut(withPictures.layout());

                const QTextLayout& laidOut = withPictures.layout();
                ASSERT_EQ(laidOut.lineCount(), plain.lineCount());
                for (int i = 0; i < plain.lineCount(); ++i) {
                    EXPECT_EQ(withPictures.indexOf(laidOut.lineAt(i).textStart()), plain.lineAt(i).textStart()) << i;
                    EXPECT_EQ(laidOut.lineAt(i).height(), plain.lineAt(i).height()) << i;
                    EXPECT_EQ(laidOut.lineAt(i).naturalTextWidth(), plain.lineAt(i).naturalTextWidth()) << i;
                }
                auto drawn = [&](const std::function<void(QPainter*)>& draw) {
                    QImage image(width + 40, int(plain.boundingRect().height()) + 20, QImage::Format_ARGB32_Premultiplied);
                    image.fill(Qt::white);
                    QPainter painter(&image);
                    painter.setPen(Qt::darkBlue);
                    draw(&painter);
                    return image;
                };
                EXPECT_EQ(drawn([&](QPainter* painter) { withPictures.draw(painter, QPointF(10.5, 10)); }),
                          drawn([&](QPainter* painter) { plain.draw(painter, QPointF(10.5, 10)); }));
            }
        }
    }
}

// A picture is shaped once for each font it shows in, not on every text that shows it: rows
// scrolled into view whose pictures showed before shape none of them.
TEST(PictureTexts, RowsScrolledIntoViewShapeNoPictureShownBefore) {
    std::vector<QString> subjects;
    for (int i = 0; i < 60; ++i) subjects.push_back(QString::number(i) + pictures.repeated(30));
    Page page = inboxPage(subjects);
    page.view->setFocus();
    // The message pane shows the pictures in its own fonts.
    QTest::keyClick(page.view, Qt::Key_Down);
    QCoreApplication::processEvents();
    page.widget->grab();
    const ShapedText before = shapedSoFar();
    QTest::keyClick(page.view, Qt::Key_End);
    QCoreApplication::processEvents();
    page.widget->grab();
    EXPECT_EQ(shapedSoFar().pictographs - before.pictographs, 0);
}

// Where a row or a header cuts a run of flags, the last flag it keeps stays whole: the text's own
// boundaries part a flag that follows another picture.
TEST(PictureTexts, ACutNeverPartsAFlag) {
    const QString text = (family + flag + flag).repeated(30);
    auto endsInAPartedFlag = [](QString shown) {
        if (!shown.endsWith(QChar(0x2026))) return false;
        shown.chop(1);
        int letters = 0;
        while (shown.size() >= 2 && shown.at(shown.size() - 2).unicode() == 0xD83C &&
               shown.back().unicode() >= 0xDDE6 && shown.back().unicode() <= 0xDDFF) {
            shown.chop(2);
            ++letters;
        }
        return letters % 2 == 1;
    };
    const QFont font = QApplication::font();
    LinesLabel header(2);
    header.setText(text);
    for (int width = 40; width < 400; width += 3) {
        SCOPED_TRACE(width);
        triage::RowTextFormat format;
        format.font = font;
        format.size = QSize(width, QFontMetrics(font).height());
        format.alignment = Qt::AlignLeft | Qt::AlignVCenter;
        const QString row = triage::RowTextLayouts().shown(text, format).text;
        EXPECT_FALSE(endsInAPartedFlag(row)) << row.toStdString();
        const QString lines = header.shownAt(width).text;
        EXPECT_FALSE(endsInAPartedFlag(lines)) << lines.toStdString();
    }
}

// A selectable label's lines, dragged over with the mouse: the label's text holds the characters
// under the drag, and they show highlighted where they are drawn, nowhere else.
TEST(SelectableLines, ADragSelectsTheCharactersUnderItAndShowsThemHighlighted) {
    struct Case {
        const char* name;
        QString text;
        int width;
        int line;  // the shown line dragged over
        qsizetype from, to;  // into that line
        int taller = 0;  // the label's room below its lines
        bool centred = false;
    };
    const QString party = QString::fromUtf8("\xF0\x9F\x8E\x89");
    const Case cases[] = {
        {"one line", "disk I/O error on the server", 400, 0, 5, 14},
        {"the second of wrapped lines", QStringLiteral("Offer number seven from the shop ").repeated(4), 200, 1, 2, 12},
        {"in a box taller than its lines", QStringLiteral("Offer number seven from the shop ").repeated(4), 200, 1, 2, 12, 60},
        {"a word wider than a line", QString(300, u'x'), 200, 2, 3, 20},
        {"right to left", QString::fromUtf8("שלום וברוכים הבאים לחנות"), 400, 0, 5, 12},
        {"right to left, wrapped", QString::fromUtf8("שלום וברוכים הבאים לחנות ").repeated(4), 200, 1, 3, 11},
        {"centred", QStringLiteral("Offer number seven from the shop ").repeated(4), 200, 1, 2, 12, 0, true},
        {"emoji", "Party " + party + party + " time now", 400, 0, 6, 10},
    };
    const QColor highlight(0, 160, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesLabel label(0);
        QPalette palette = label.palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Highlight, highlight);
            palette.setColor(group, QPalette::HighlightedText, Qt::white);
        }
        label.setPalette(palette);
        label.setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (c.centred) label.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label.setText(c.text);
        label.resize(c.width, label.heightForWidth(c.width) + c.taller);
        label.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));

        const QRect area = label.contentsRect();
        const ShownLines& shown = label.shownAt(area.width());
        ASSERT_GT(shown.lineCount, c.line);
        const QTextLine line = shown.layout.layout().lineAt(c.line);
        const qsizetype start = shown.lines[size_t(c.line)].start;
        // A line starts at the label's leading edge, or lies in its middle when centred.
        const qreal natural = line.naturalTextWidth();
        const qreal lineLeft = c.centred ? (area.width() - natural) / 2 : c.text.isRightToLeft() ? area.width() - natural : 0;
        const auto xAt = [&](qsizetype index) {
            const qreal x = line.cursorToX(shown.layout.positionOf(start + index)) - line.naturalTextRect().left();
            return area.left() + int(std::lround(lineLeft + x));
        };
        const int y = area.top() + int(line.y() + line.height() / 2);
        QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(xAt(c.from), y));
        QTest::mouseMove(&label, QPoint(xAt(c.to), y));
        QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(xAt(c.to), y));
        const QString dragged = shown.text.mid(start + c.from, c.to - c.from);
        EXPECT_EQ(label.selectedText(), dragged);
        QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), dragged) << "copied";

        // Highlighted across the dragged characters on their line, and nowhere off them.
        const QImage image = label.grab().toImage();
        const int left = std::min(xAt(c.from), xAt(c.to));
        const int right = std::max(xAt(c.from), xAt(c.to));
        const int top = area.top() + int(line.y());
        const int bottom = top + int(line.height());
        const auto highlighted = [&](int px, int py) { return image.pixelColor(px, py) == highlight; };
        int unmarked = 0;  // columns across the dragged characters without highlight
        for (int px = left + 2; px < right - 2; ++px) {
            bool marked = false;
            for (int py = top; py < bottom && !marked; ++py) marked = highlighted(px, py);
            unmarked += !marked;
        }
        EXPECT_LT(left + 4, right);
        EXPECT_EQ(unmarked, 0) << "the dragged characters show highlighted";
        int stray = 0;
        for (int py = 0; py < image.height(); ++py)
            for (int px = 0; px < image.width(); ++px)
                if (px < left - 2 || px > right + 2 || py < top - 2 || py > bottom + 2) stray += highlighted(px, py);
        EXPECT_EQ(stray, 0) << "nothing else does";
    }
}

// A drag over a selectable label's wrapped lines copies the text as it is written, with the space
// where the lines wrap and no line break, by the keys and by the label's menu; "Select All" copies
// all of it. In either direction.
TEST(SelectableLines, CopyingAcrossAWrapGivesTheTextAsWritten) {
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"English", QStringLiteral("LoginFailed: the account is suspended until the owner confirms the address again")},
        {"Hebrew", QString::fromUtf8("ההתחברות נכשלה: החשבון מושעה עד שהבעלים יאשר שוב את הכתובת שלו במערכת")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesLabel label(0);
        label.setTextInteractionFlags(Qt::TextSelectableByMouse);
        label.setText(c.text);
        const int width = 220;
        label.resize(width, label.heightForWidth(width));
        label.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
        const QRect area = label.contentsRect();
        const ShownLines& shown = label.shownAt(area.width());
        ASSERT_GE(shown.lineCount, 2);
        ASSERT_EQ(shown.text, c.text);
        // Where the character at `index` of a shown line starts.
        const auto pointAt = [&](int lineIndex, qsizetype index) {
            const QTextLine line = shown.layout.layout().lineAt(lineIndex);
            const qreal natural = line.naturalTextWidth();
            const qreal lineLeft = c.text.isRightToLeft() ? area.width() - natural : 0;
            const qreal x = line.cursorToX(shown.layout.positionOf(shown.lines[size_t(lineIndex)].start + index)) -
                            line.naturalTextRect().left();
            return QPoint(area.left() + int(std::lround(lineLeft + x)), area.top() + int(line.y() + line.height() / 2));
        };
        // From three characters before the end of the first line's last word to the third of the second.
        const ShownLines::Range first = shown.lines[0];
        qsizetype wordEnd = first.end - first.start;
        while (wordEnd > 0 && c.text.at(first.start + wordEnd - 1).isSpace()) --wordEnd;
        const QPoint from = pointAt(0, wordEnd - 3);
        const QPoint to = pointAt(1, 3);
        QTest::mousePress(&label, Qt::LeftButton, {}, from);
        QTest::mouseMove(&label, to);
        QTest::mouseRelease(&label, Qt::LeftButton, {}, to);
        const QString written = c.text.mid(first.start + wordEnd - 3, shown.lines[1].start + 3 - (first.start + wordEnd - 3));
        ASSERT_TRUE(written.contains(u' '));

        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), written.toStdString()) << "by the keys";

        const auto chooseFromMenu = [&](const char* action) {
            QContextMenuEvent event(QContextMenuEvent::Mouse, to, label.mapToGlobal(to));
            QApplication::sendEvent(&label, &event);
            auto* menu = label.findChild<QMenu*>();
            ASSERT_NE(menu, nullptr);
            QAction* chosen = nullptr;
            for (QAction* each : menu->actions())
                if (each->objectName() == QLatin1String(action)) chosen = each;
            ASSERT_NE(chosen, nullptr) << action;
            EXPECT_TRUE(chosen->isEnabled()) << action;
            chosen->trigger();
            menu->close();
            delete menu;
        };
        QGuiApplication::clipboard()->clear();
        chooseFromMenu("edit-copy");
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), written.toStdString()) << "by the menu";

        chooseFromMenu("select-all");
        QGuiApplication::clipboard()->clear();
        chooseFromMenu("edit-copy");
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.text.toStdString()) << "all of it";
    }
}

// A screen reader reads a cut label's text whole, not its lines as cut and broken: the tagging
// sheet's sender, the message pane's subject and an error line.
TEST(SelectableLines, AScreenReaderReadsACutLabelsTextWhole) {
    TriageFixture fixture;
    const std::string name = longText(scripts[4]).toStdString();
    const std::string address = "sender@shop.example";
    const Message message = makeMessage("m1", fixture.account(), name, "", name, address);
    auto vm = sharedQObject(new TaggingPopoverViewModel(message, fixture.env->ruleApplier(), fixture.env->folderManager(),
                                                        std::nullopt, TaggingPopoverViewModel::Mode::spamLocked));
    TaggingPopover popover(vm, {}, {});
    popover.show();
    QCoreApplication::processEvents();
    const QString expected = QStringLiteral("From: ") + QString::fromStdString(name) + " <" + QString::fromStdString(address) + ">";
    LinesLabel* from = popover.fromLabel();
    ASSERT_TRUE(from->shownAt(from->contentsRect().width()).text.contains(QChar(0x2026))) << "cut as shown";
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(from);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), expected.toStdString());

    LinesLabel error(2);
    error.setText(QString::fromStdString(name));
    error.resize(200, error.heightForWidth(200));
    ASSERT_TRUE(error.shownAt(error.contentsRect().width()).cut);
    QAccessibleInterface* errorReader = QAccessible::queryAccessibleInterface(&error);
    ASSERT_NE(errorReader, nullptr);
    EXPECT_EQ(errorReader->text(QAccessible::Name).toStdString(), name);
    error.setAccessibleName(QStringLiteral("Save error"));
    EXPECT_EQ(errorReader->text(QAccessible::Name), "Save error") << "a name given stays";
}

}  // namespace
}  // namespace qh::test
