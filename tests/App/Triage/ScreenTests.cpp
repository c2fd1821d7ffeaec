// The triage sheets on the small screen that this program was given: every control that takes the
// focus is reached by Tab and seen, however much the sheet holds.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include "App/ScreenTestSupport.h"
#include "App/Triage/EditRuleSheet.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/ShownText.h"
#include "Features/State/Async.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

using Faults = std::vector<std::string>;

// The rule editor grows with its clauses, those it was opened with and those added in it, and with
// a save error as long as the bound lets one be.
TEST(SmallScreenSheets, EveryControlOfTheRuleEditorIsReachedAndSeen) {
    struct Case {
        const char* what;
        int clauses;
        int added;
        bool saveError;
    };
    const Case cases[] = {
        {"one clause", 1, 0, false},
        {"five clauses", 5, 0, false},
        {"eight clauses", 8, 0, false},
        {"clauses added in the open sheet", 1, 11, false},
        {"twenty clauses and the longest save error", 20, 0, true},
    };
    const UUID account = UUID::random();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RuleClause> clauses;
        for (int i = 0; i < c.clauses; ++i) clauses.push_back(RuleClause::subjectContains("offer " + std::to_string(i)));
        std::string error;
        while (error.size() < maxShownTextLength) error += "the server refused the rule ";
        EditRuleSheet sheet(
            makeRule(account, clauses, RuleDestination::folder("Deals")),
            [](const UUID&) { return runBlocking([] { return std::vector<std::string>{"Archive", "Deals"}; }); },
            [&](const Rule&) { return failedFuture<Rule>(std::runtime_error(error)); }, {});
        sheet.show();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.folders().empty(); }));
        for (int i = 0; i < c.added; ++i) {
            sheet.addButton()->click();
            QCoreApplication::processEvents();
            EXPECT_TRUE(wholeInView(sheet.valueField(c.clauses + i))) << "the added clause " << i;
        }
        if (c.saveError) {
            sheet.saveButton()->click();
            ASSERT_TRUE(processEventsUntil([&] { return !sheet.isSaving(); }));
            ASSERT_TRUE(sheet.errorLabel()->isVisibleTo(&sheet));
        }
        EXPECT_EQ(controlsOutOfSight(&sheet), Faults{});
    }
}

// The tagging sheet in each mode, with every clause chosen: all its fields are open.
TEST(SmallScreenSheets, EveryControlOfTheTaggingSheetIsReachedAndSeen) {
    using Mode = TaggingPopoverViewModel::Mode;
    TriageFixture fixture;
    fixture.backend->setFolders({"Archive", "Receipts"});
    for (const Mode mode : {Mode::spamLocked, Mode::folderUnlocked, Mode::hideLocked}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto vm = sharedQObject(new TaggingPopoverViewModel(
            makeMessage("m1", fixture.account(), "Big sale", "", std::string("Shop"), "deals@shop.example"),
            fixture.env->ruleApplier(), fixture.env->folderManager(), std::nullopt, mode));
        TaggingPopover popover(vm, {}, {});
        popover.show();
        ASSERT_TRUE(waitForRunningCalls(0));
        for (QCheckBox* toggle : {popover.fromToggle(), popover.toToggle(), popover.subjectToggle(), popover.bodyToggle()})
            if (toggle && !toggle->isChecked()) toggle->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(controlsOutOfSight(&popover), Faults{});
    }
}

// The tagging sheet with the texts of long mail: sender, recipient, subject, folders and a commit
// error. Each wraps or is cut with "…" within the sheet, and the sheet within the screen, with every
// control still reached and seen.
TEST(SmallScreenSheets, TheTaggingSheetKeepsLongTextsWithinTheScreen) {
    using Mode = TaggingPopoverViewModel::Mode;
    for (const LongText& text : longTexts()) {
        SCOPED_TRACE(text.what);
        TriageFixture fixture;
        fixture.backend->setFolders({"Archive", text.name});
        for (const Mode mode : {Mode::spamLocked, Mode::folderUnlocked}) {
            SCOPED_TRACE(static_cast<int>(mode));
            auto vm = sharedQObject(new TaggingPopoverViewModel(
                makeMessage("m1", fixture.account(), text.name, "", text.name, text.address, 60, {text.address}),
                fixture.env->ruleApplier(), fixture.env->folderManager(), std::nullopt, mode));
            TaggingPopover popover(vm, {}, {});
            popover.show();
            ASSERT_TRUE(waitForRunningCalls(0));
            for (QCheckBox* toggle : {popover.fromToggle(), popover.toToggle(), popover.subjectToggle(), popover.bodyToggle()})
                if (!toggle->isChecked()) toggle->click();
            vm->setFromGranularity(TaggingPopoverViewModel::Granularity::name);  // the longest highlight
            if (mode == Mode::folderUnlocked) vm->setDestination(RuleDestination::folder(text.name));
            fixture.backend->fail("applyRuleNow", std::runtime_error(text.name));
            popover.commitButton()->click();
            ASSERT_TRUE(processEventsUntil([&] { return popover.showsError(); }));
            QCoreApplication::processEvents();

            EXPECT_LE(popover.fromLabel()->text().count("<br>"), 3) << "four lines at most";
            EXPECT_EQ(textsCutOff(&popover), Faults{});
            EXPECT_EQ(controlsOutOfSight(&popover), Faults{});
        }
    }
}

// The rule editor with the texts of long mail in its clauses, its folders and a save error.
TEST(SmallScreenSheets, TheRuleEditorKeepsLongTextsWithinTheScreen) {
    const UUID account = UUID::random();
    for (const LongText& text : longTexts()) {
        SCOPED_TRACE(text.what);
        EditRuleSheet sheet(
            makeRule(account, {RuleClause::fromNameContains(text.name), RuleClause::from(AddressMatch::exact(text.address))},
                     RuleDestination::folder(text.name)),
            [&](const UUID&) { return runBlocking([&] { return std::vector<std::string>{"Archive", text.name}; }); },
            [&](const Rule&) { return failedFuture<Rule>(std::runtime_error(text.name)); }, {});
        sheet.show();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.folders().empty(); }));
        sheet.saveButton()->click();
        ASSERT_TRUE(processEventsUntil([&] { return !sheet.isSaving(); }));
        ASSERT_TRUE(sheet.errorLabel()->isVisibleTo(&sheet));
        QCoreApplication::processEvents();
        EXPECT_EQ(textsCutOff(&sheet), Faults{});
        EXPECT_EQ(controlsOutOfSight(&sheet), Faults{});
    }
}

}  // namespace
}  // namespace qh::test
