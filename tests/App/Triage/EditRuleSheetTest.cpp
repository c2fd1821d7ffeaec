/*
 * Tests the rule-editing draft and the EditRuleSheet that edits it. Table cases pin down when a
 * RuleDraft may be saved, and a round trip checks a Rule turned into a draft and back. Fixture
 * tests drive the sheet through its widgets. The fixture gives the sheet three callbacks: a folder
 * lister, a saver and a saved notice. Fields set before open() steer those callbacks, and the
 * fixture counts saves, notices and dismissals. Each sheet test calls open() first, which waits
 * for the folder list to settle, and saveAndWait() blocks until a save ends.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>
#include <cmath>

#include "App/Triage/EditRuleSheet.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ShownText.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/ErrorText.h"
#include "Features/State/Async.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

using DestinationKind = RuleDraft::DestinationKind;
using Kind = DraftClause::Kind;

TEST(RuleDraft, CanSaveTable) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        DestinationKind destination;
        std::string folderName;
        bool canSave;
    };
    const Case cases[] = {
        {"no clauses", {}, DestinationKind::spam, "", false},
        {"only blank clauses", {"", " \n\t"}, DestinationKind::spam, "", false},
        {"one clause with text", {"", "x"}, DestinationKind::hide, "", true},
        {"folder without a name", {"x"}, DestinationKind::folder, "", false},
        {"folder with a blank name", {"x"}, DestinationKind::folder, " \u3000", false},
        {"folder with a name", {"x"}, DestinationKind::folder, "Deals", true},
        {"spam ignores the folder name", {"x"}, DestinationKind::spam, "   ", true},
    };
    for (const Case& c : cases) {
        RuleDraft draft;
        // Every value becomes a subject clause with a fresh random id, so blank rows are still
        // distinct rows.
        for (const std::string& value : c.values)
            draft.clauses.push_back(DraftClause{UUID::random(), Kind::subject, value});
        draft.destinationKind = c.destination;
        draft.folderName = c.folderName;
        EXPECT_EQ(draft.canSave(), c.canSave) << c.name;
    }
}

TEST(RuleDraft, RuleToDraftKeepsKindsTextsAndDestination) {
    // One clause of each kind, with padding on the from-name text and on the folder name, to show
    // the draft keeps padding that building trims.
    const Rule rule = makeRule(
        UUID::random(),
        {RuleClause::from(AddressMatch::exact("A@x.org")), RuleClause::from(AddressMatch::domain("x.org")),
         RuleClause::to(AddressMatch::exact("me@y.org")), RuleClause::to(AddressMatch::domain("y.org")),
         RuleClause::fromNameContains(" Ann "), RuleClause::subjectContains("Sale"),
         RuleClause::bodyContains("b")},
        RuleDestination::folder(" Deals "), Combinator::all);
    // The draft holds texts exactly as stored, so " Ann " and " Deals " keep their spaces here.
    const RuleDraft draft = RuleDraft::from(rule);
    EXPECT_EQ(draft.combinator, Combinator::all);
    std::vector<std::pair<Kind, std::string>> clauses;
    for (const DraftClause& clause : draft.clauses) clauses.emplace_back(clause.kind, clause.value);
    EXPECT_EQ(clauses, (std::vector<std::pair<Kind, std::string>>{{Kind::fromAddress, "A@x.org"},
                                                                  {Kind::fromDomain, "x.org"},
                                                                  {Kind::toAddress, "me@y.org"},
                                                                  {Kind::toDomain, "y.org"},
                                                                  {Kind::fromName, " Ann "},
                                                                  {Kind::subject, "Sale"},
                                                                  {Kind::body, "b"}}));
    EXPECT_EQ(draft.destinationKind, DestinationKind::folder);
    EXPECT_EQ(draft.folderName, " Deals ");
    // Ids are drawn per clause, so two clauses never share one.
    EXPECT_NE(draft.clauses[0].id, draft.clauses[1].id);
    // Building trims the values: only the from-name clause at index 4 was padded, so the expected
    // list is the rule's own list with that entry replaced by "Ann".
    std::vector<RuleClause> trimmedClauses = rule.clauses;
    trimmedClauses[4] = RuleClause::fromNameContains("Ann");
    EXPECT_EQ(draft.builtClauses(), trimmedClauses);
}

class EditRuleSheetTest : public testing::Test {
  protected:
    // Builds the sheet for the rule; open() must run before any test touches the sheet.
    void open(const Rule& rule) {
        sheet = std::make_unique<EditRuleSheet>(
            rule,
            [this](const UUID&) {
                // The lister ignores its account argument and either fails with "offline" or
                // returns a copy of folders taken when it is called.
                return failFolders ? failedFuture<std::vector<std::string>>(std::runtime_error("offline"))
                                   : runBlocking([folders = folders] { return folders; });
            },
            [this](const Rule& edited) {
                // Every save attempt is recorded before its outcome is chosen, so saved grows even
                // when the saver fails.
                saved.push_back(edited);
                return saveError ? failedFuture<Rule>(std::runtime_error(*saveError))
                                 : runBlocking([edited] { return edited; });
            },
            [this] { ++savedCalls; });
        // Every close of the dialog, by any path, counts as one dismissal.
        QObject::connect(sheet.get(), &QDialog::finished, [this] { ++dismissed; });
        sheet->show();
        // With failFolders set there is nothing to wait for, so foldersSettled() is true at once.
        EXPECT_TRUE(processEventsUntil([&] { return foldersSettled(); }));
    }
    // Settled means the sheet lists exactly the fixture's folders, or the lister was told to fail.
    bool foldersSettled() { return failFolders || sheet->folders() == folders; }
    void saveAndWait() {
        sheet->saveButton()->click();
        // An ASSERT in this helper returns only from the helper, so the test goes on to its next
        // line even if the wait timed out.
        ASSERT_TRUE(processEventsUntil([&] { return !sheet->isSaving(); }));
    }

    std::vector<std::string> folders{"Archive", "Deals"};
    bool failFolders = false;
    std::optional<std::string> saveError;
    std::vector<Rule> saved;
    int savedCalls = 0;
    int dismissed = 0;
    std::unique_ptr<EditRuleSheet> sheet;
    // Used as the rules' account; the lister never reads it.
    const UUID account = UUID::random();
};

// A server's folder name of a megabyte is listed bounded; the rule keeps the whole name.
TEST_F(EditRuleSheetTest, AMegabyteFolderNameIsListedBoundedAndSavedWhole) {
    // "Huge" plus 1 << 20 = 1,048,576 'f's gives a name of 1,048,580 characters.
    const std::string huge = "Huge" + std::string(1 << 20, 'f');
    folders = {"Archive", huge};
    const Rule rule = makeRule(account, {RuleClause::subjectContains("Sale")}, RuleDestination::folder(huge));
    open(rule);
    const QString shown = sheet->folderPicker()->currentText();
    EXPECT_LE(shown.size(), maxShownTextLength);
    // The picker shows the name cut short with a trailing ellipsis (U+2026), yet the saved
    // destination below is the full string.
    EXPECT_TRUE(shown.startsWith("Huge") && shown.endsWith(QChar(0x2026)));
    saveAndWait();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].destination, RuleDestination::folder(huge));
}

// A clause's value and a folder name of a megabyte each show bounded in their fields, as a label
// shows them, and are saved whole while untouched; a field edited past the bound keeps what was typed.
TEST_F(EditRuleSheetTest, MegabyteTextsShowBoundedInTheirFieldsAndAreSavedWhole) {
    const std::string name = "Name" + std::string(1 << 20, 'n');
    const std::string folder = "Huge" + std::string(1 << 20, 'f');
    open(makeRule(account, {RuleClause::fromNameContains(name)}, RuleDestination::folder(folder)));
    // Both the clause value field and the folder field show their megabyte text bounded and ending
    // in an ellipsis.
    for (QLineEdit* field : {sheet->valueField(0), sheet->folderField()}) {
        const QString shown = field->text();
        EXPECT_LE(shown.size(), maxShownTextLength);
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.left(8).toStdString();
    }
    saveAndWait();
    ASSERT_EQ(saved.size(), 1u);
    // Untouched fields save their original whole texts, not the shortened display.
    EXPECT_EQ(saved[0].clauses, std::vector<RuleClause>{RuleClause::fromNameContains(name)});
    EXPECT_EQ(saved[0].destination, RuleDestination::folder(folder));

    // Pasted past the bound, then typed after.
    const QString pasted = QStringLiteral("Typed ") + QString(3 * maxShownTextLength, u't');
    QGuiApplication::clipboard()->setText(pasted);
    sheet->folderField()->setFocus();
    // Selecting all first makes the paste replace the shortened display instead of adding to it.
    sheet->folderField()->selectAll();
    QTest::keyClick(sheet->folderField(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(sheet->folderField(), Qt::Key_X);
    // An edited field holds exactly what was typed, with no cutting: the paste plus the 'x'.
    EXPECT_EQ(sheet->folderField()->text(), pasted + u'x');
    saveAndWait();
    ASSERT_EQ(saved.size(), 2u);
    // The second save carries the typed text in full.
    EXPECT_EQ(saved[1].destination, RuleDestination::folder((pasted + u'x').toStdString()));
}

TEST_F(EditRuleSheetTest, UnchangedSaveGivesTheSameRule) {
    Rule rule = makeRule(
        account,
        {RuleClause::from(AddressMatch::domain("Shop.example")), RuleClause::subjectContains("Sale")},
        RuleDestination::folder("Deals"), Combinator::all);
    // These two fields have no widgets on the sheet; an unchanged save must still carry them
    // through.
    rule.createdFromMessageID = MessageID{ProviderKind::imap, "42"};
    rule.position = 7;
    open(rule);
    EXPECT_TRUE(showsText(sheet.get(), "Edit Rule"));
    EXPECT_EQ(sheet->kindPicker(0)->currentText(), "from domain");
    EXPECT_EQ(sheet->valueField(1)->text(), "Sale");
    // The picker's value is the enum's integer.
    EXPECT_EQ(sheet->combinatorPicker()->value(), static_cast<int>(Combinator::all));
    EXPECT_EQ(sheet->folderPicker()->currentText(), "Deals");
    saveAndWait();
    ASSERT_EQ(saved.size(), 1u);
    // An untouched save yields a rule equal to the original, and then notices once and closes
    // once.
    EXPECT_EQ(saved[0], rule);
    EXPECT_EQ(savedCalls, 1);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(EditRuleSheetTest, SaveTrimsKeepsCaseAndDropsBlankRows) {
    open(makeRule(account, {RuleClause::subjectContains("a")}, RuleDestination::spam()));
    // Two new rows; a new row starts as "from domain" with an empty value.
    sheet->addClause();
    sheet->addClause();
    EXPECT_EQ(sheet->kindPicker(1)->currentText(), "from domain");
    EXPECT_EQ(sheet->valueField(1)->text(), "");
    QTest::keyClicks(sheet->valueField(1), "  Shop.EXAMPLE ");
    QTest::keyClicks(sheet->valueField(2), "   ");
    // Emitting activated directly changes row 0's kind to "body contains", as a user's choice
    // would.
    sheet->kindPicker(0)->activated(sheet->kindPicker(0)->findText("body contains"));
    // Segment buttons are indexed by the DestinationKind's integer value.
    sheet->destinationPicker()->segmentButton(static_cast<int>(DestinationKind::folder))->click();
    EXPECT_FALSE(sheet->saveButton()->isEnabled());  // a folder destination needs a name
    QTest::keyClicks(sheet->folderField(), " New Folder ");
    // A typed name that matches no listed folder leaves the picker with no selection (-1).
    EXPECT_EQ(sheet->folderPicker()->currentIndex(), -1);  // a typed name that is no listed folder
    ASSERT_TRUE(sheet->saveButton()->isEnabled());
    saveAndWait();
    ASSERT_EQ(saved.size(), 1u);
    // Row 0 is now a body clause "a"; row 1 is trimmed to "Shop.EXAMPLE" with its case kept; row 2
    // held only spaces and is dropped.
    EXPECT_EQ(saved[0].clauses,
              (std::vector<RuleClause>{RuleClause::bodyContains("a"),
                                       RuleClause::from(AddressMatch::domain("Shop.EXAMPLE"))}));
    // The folder name is trimmed as well, from " New Folder " to "New Folder".
    EXPECT_EQ(saved[0].destination, RuleDestination::folder("New Folder"));
}

TEST_F(EditRuleSheetTest, RemoveButtonsAndEmptyDrafts) {
    open(makeRule(account, {RuleClause::subjectContains("a")}, RuleDestination::hide()));
    // With one clause the remove button is disabled, and its tooltip says why.
    EXPECT_FALSE(sheet->removeButton(0)->isEnabled());
    EXPECT_EQ(sheet->removeButton(0)->toolTip(), "A rule needs at least one clause");
    sheet->addClause();
    EXPECT_TRUE(sheet->removeButton(0)->isEnabled());
    EXPECT_EQ(sheet->removeButton(1)->toolTip(), "Remove this clause");
    sheet->removeButton(0)->click();
    // Removal lands through the event loop, so the test waits for the draft to shrink.
    ASSERT_TRUE(processEventsUntil([&] { return sheet->draft().clauses.size() == 1; }));
    // The row left is the added one, which still has its default kind.
    EXPECT_EQ(sheet->draft().clauses[0].kind, Kind::fromDomain);
    EXPECT_FALSE(sheet->saveButton()->isEnabled());  // the remaining draft is blank
}

TEST_F(EditRuleSheetTest, SaverErrorIsShownAndTheSheetStays) {
    saveError = "ruleNotFound";
    open(makeRule(account, {RuleClause::subjectContains("a")}, RuleDestination::spam()));
    saveAndWait();
    // The saver's error message is shown as given, and the sheet stays open with Save enabled and
    // relabelled "Save" again.
    EXPECT_EQ(sheet->errorLabel()->text(), "ruleNotFound");
    EXPECT_TRUE(sheet->errorLabel()->isVisibleTo(sheet.get()));
    EXPECT_EQ(savedCalls, 0);
    EXPECT_EQ(dismissed, 0);
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_EQ(sheet->saveButton()->text(), "Save");
}

TEST_F(EditRuleSheetTest, ASaveErrorOfMegabytesIsShownCutToTheBound) {
    // "E" followed by 3 << 20 = 3,145,728 'x's.
    saveError = "E" + std::string(3 << 20, 'x');
    open(makeRule(account, {RuleClause::subjectContains("a")}, RuleDestination::spam()));
    saveAndWait();
    // fullText is the label's whole text, which is already cut to maxShownErrorLength.
    const QString shown = sheet->errorLabel()->fullText();
    EXPECT_TRUE(shown.startsWith("Ex"));
    EXPECT_LE(shown.size(), maxShownErrorLength);
    // Its first lines show whole, none cut at the bottom; the rest scrolls.
    QCoreApplication::processEvents();
    LinesLabel* label = sheet->errorLabel();
    // The label sits two parents below the scroll area that holds it.
    auto* area = qobject_cast<QAbstractScrollArea*>(label->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    // Lays the text out at the label's current content width, as it is shown.
    const QTextLayout& laid = label->shownAt(label->contentsRect().width()).layout.layout();
    ASSERT_GT(laid.lineCount(), EditRuleSheet::maximumErrorLines);
    qreal fewLines = 0;
    // Adds the heights of the first maximumErrorLines lines; the viewport must be at least that
    // sum rounded up, so none of them is clipped.
    for (int i = 0; i < EditRuleSheet::maximumErrorLines; ++i) fewLines += laid.lineAt(i).height();
    EXPECT_GE(area->viewport()->height(), int(std::ceil(fewLines)));
}

TEST_F(EditRuleSheetTest, SavingStateAndFolderListFailure) {
    failFolders = true;
    open(makeRule(account, {RuleClause::subjectContains("a")}, RuleDestination::folder("Gone")));
    // With the folder list failed, the picker is hidden and the name is typed into the field,
    // which starts with the rule's folder.
    EXPECT_FALSE(sheet->folderPicker()->isVisibleTo(sheet.get()));
    EXPECT_EQ(sheet->folderField()->placeholderText(), "folder name");
    EXPECT_EQ(sheet->folderField()->text(), "Gone");
    EXPECT_FALSE(sheet->errorLabel()->isVisibleTo(sheet.get()));

    // Clicked without waiting, so the in-flight state can be seen before the save ends.
    sheet->saveButton()->click();
    EXPECT_TRUE(sheet->isSaving());
    // While saving, the button reads "Saving…" and is disabled, but Cancel stays usable.
    EXPECT_EQ(sheet->saveButton()->text(), "Saving\u2026");
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    ASSERT_TRUE(processEventsUntil([&] { return savedCalls == 1; }));
}

}  // namespace
}  // namespace qh::test
