#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <functional>
#include <memory>
#include <string_view>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/RowText.h"
#include "App/Triage/RulesListView.h"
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
    static testing::AssertionResult drawnAlike(const QStringList& texts, int columnWidth, bool wrap) {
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

TEST_F(StyleDrawnCells, WrappedOntoTwoLinesAndCutAfterThem) {
    QStringList texts{QStringLiteral("subject \u2287 \"sale\""),
                      QStringLiteral("from = a@x.org, subject \u2287 \"weekly digest of the newest offers\"")};
    for (const Script& script : scripts) texts << longText(script);
    for (const int width : {160, 400}) {
        SCOPED_TRACE(width);
        EXPECT_TRUE(drawnAlike(texts, width, true));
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
                EXPECT_EQ(triage::fittedRowText(text, format),
                          QFontMetrics(font).elidedText(text, Qt::ElideRight, width));
            }
        }
    }
}

}  // namespace
}  // namespace qh::test
