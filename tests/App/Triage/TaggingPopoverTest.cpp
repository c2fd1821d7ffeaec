/*
 * Tests drive a TaggingPopover, the sheet that builds a rule from one message, over a
 * TaggingPopoverViewModel. The view model is wired to the fixture's rule applier and folder
 * manager. The fixture's fake backend records each call by name and can fail a named call. It can
 * also hold the next call until its gate is opened, and it sets the counts previews answer with.
 * Backend answers reach the widgets through the GUI thread's queue, so tests wait with
 * waitForRunningCalls and processEventsUntil before checking. Standalone tests cover LinesLabel
 * cutting and SegmentedPicker focus, and TaggingSheetTest covers the TaggingSheet, which opens a
 * popover per message and reloads after a commit.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBoundaryFinder>

#include "App/Triage/TaggingPopover.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Triage/TaggingSheet.h"
#include "App/ScreenTestSupport.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/TextStyle.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "App/Widgets/ShownText.h"
#include "App/DesktopPalettes.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

using Mode = TaggingPopoverViewModel::Mode;

class TaggingPopoverTest : public testing::Test {
  protected:
    // Opens the dialog as the window does, with callbacks that only count.
    void open(Mode mode, Message message) {
        // No initial destination is given (std::nullopt); the mode alone decides whether a
        // destination is fixed or picked.
        vm = sharedQObject(new TaggingPopoverViewModel(std::move(message), fixture.env->ruleApplier(),
                                                       fixture.env->folderManager(), std::nullopt, mode));
        // The close callback counts in closed and the commit callback in committed; tests compare
        // these counts with what the user did.
        popover = std::make_unique<TaggingPopover>(
            vm, [this] { ++closed; }, [this] { ++committed; });
        popover->show();
    }
    void open(Mode mode) {
        // A default message with a sender name and address but no recipients and no body.
        open(mode,
             makeMessage("m1", fixture.account(), "Big sale", "", std::string("Shop"), "deals@shop.example"));
    }
    void typeInto(QLineEdit* field, const QString& text) {
        // Key clicks go to the widget that has the focus, so the field gets it first.
        field->setFocus();
        QTest::keyClicks(field, text);
    }
    int64_t settledPreview() {
        // Waits until no backend call is running, then processes posted events twice. The count
        // read afterwards is the one the last answer delivered.
        EXPECT_TRUE(waitForRunningCalls(0));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return vm->previewCount();
    }

    TriageFixture fixture;
    std::shared_ptr<TaggingPopoverViewModel> vm;
    std::unique_ptr<TaggingPopover> popover;
    int closed = 0;
    int committed = 0;
};

TEST_F(TaggingPopoverTest, EachModeShowsItsDestinationAndTitle) {
    struct Case {
        Mode mode;
        QString title;
        QString fixedDestination;  // empty: the folder picker
    };
    // The fixed destination text shows for the locked modes; the folder-unlocked mode has a picker
    // instead.
    const Case cases[] = {
        {Mode::spamLocked, "Build the spam rule", "Spam"},
        {Mode::folderUnlocked, "Build the rule", ""},
        {Mode::hideLocked, "Build the hide rule", "Hide (don't touch on the server)"},
    };
    fixture.backend->setFolders({"Archive", "Receipts"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // Listings are counted per open, so each case checks only its own listFolders calls.
        const int listingsBefore = fixture.backend->callCount("listFolders");
        open(c.mode);
        ASSERT_TRUE(waitForRunningCalls(0));
        QCoreApplication::processEvents();
        EXPECT_TRUE(showsText(popover.get(), "Move to"));
        EXPECT_TRUE(showsText(popover.get(), c.title));
        // Every mode keeps a minimum size of at least 480 by 360.
        EXPECT_GE(popover->minimumWidth(), 480);
        EXPECT_GE(popover->minimumHeight(), 360);
        if (c.fixedDestination.isEmpty()) {
            // The listing's answer reaches the picker through the GUI thread's queue.
            ASSERT_TRUE(processEventsUntil([&] { return popover->destinationPicker()->count() == 5; }));
            QStringList entries;
            for (int i = 0; i < popover->destinationPicker()->count(); ++i)
                entries << popover->destinationPicker()->itemText(i);
            // Five entries: the two fixed destinations, the two server folders in order, then the
            // entry that creates a folder.
            EXPECT_EQ(entries, (QStringList{"Spam", "Hide (don't touch on the server)", "Archive", "Receipts",
                                            "+ Create new folder\u2026"}));
            // With no destination given, the create-folder entry is chosen, which is why the
            // new-folder field is shown.
            EXPECT_EQ(popover->destinationPicker()->currentText(), "+ Create new folder\u2026");
            EXPECT_TRUE(popover->newFolderField()->isVisibleTo(popover.get()));
            EXPECT_EQ(fixture.backend->callCount("listFolders"), listingsBefore + 1);
        } else {
            EXPECT_TRUE(showsText(popover.get(), c.fixedDestination));
            EXPECT_EQ(popover->destinationPicker(), nullptr);
            EXPECT_EQ(fixture.backend->callCount("listFolders"),
                      listingsBefore);  // no folders for a fixed destination
        }
    }
}

TEST_F(TaggingPopoverTest, FolderNamedLikeATagMapsToWhatTheTagStandsFor) {
    // One server folder carries a tag-like name, which the sheet must read as the spam destination
    // rather than as a plain folder.
    fixture.backend->setFolders({"__quillharbor_spam__", "Work"});
    open(Mode::folderUnlocked);
    // Five entries: Spam, Hide, the two server folders and the create entry.
    ASSERT_TRUE(processEventsUntil([&] { return popover->destinationPicker()->count() == 5; }));
    QComboBox* picker = popover->destinationPicker();
    // Emitting activated mimics a user's choice; setting the current index programmatically would
    // not emit it.
    picker->activated(picker->findText("__quillharbor_spam__"));
    EXPECT_EQ(vm->destination(), RuleDestination::spam());
    // After choosing the tag-like folder, the picker shows the Spam entry it stands for.
    EXPECT_EQ(picker->currentText(), "Spam");
    picker->activated(picker->findText("Work"));
    EXPECT_EQ(vm->destination(), RuleDestination::folder("Work"));
    // Choosing an existing folder hides the new-folder field again.
    EXPECT_FALSE(popover->newFolderField()->isVisibleTo(popover.get()));
}

// A server's folder name of a megabyte is listed bounded, and choosing it chooses the whole name.
TEST_F(TaggingPopoverTest, AMegabyteFolderNameIsListedBoundedAndChosenWhole) {
    // Four characters plus 1 << 20 = 1,048,576 'f's, a name far beyond maxShownTextLength.
    const std::string huge = "Huge" + std::string(1 << 20, 'f');
    fixture.backend->setFolders({huge});
    open(Mode::folderUnlocked);
    // Four entries: Spam, Hide, the huge folder at index 2, and the create entry.
    ASSERT_TRUE(processEventsUntil([&] { return popover->destinationPicker()->count() == 4; }));
    QComboBox* picker = popover->destinationPicker();
    const QString shown = picker->itemText(2);
    EXPECT_LE(shown.size(), maxShownTextLength);
    // The listed text keeps the name's start and ends with an ellipsis (U+2026).
    EXPECT_TRUE(shown.startsWith("Huge") && shown.endsWith(QChar(0x2026)));
    picker->activated(2);
    // The destination carries every character of the server's name, not the shortened text the
    // picker lists.
    EXPECT_EQ(vm->destination(), RuleDestination::folder(huge));
}

// A subject of a megabyte shows bounded in its field and is the rule's whole phrase while untouched;
// a key typed into the field makes the phrase what the field shows.
TEST_F(TaggingPopoverTest, AMegabyteSubjectShowsBoundedInItsFieldAndStaysWhole) {
    // A subject beyond the shown bound, to separate what the field shows from what the rule
    // matches.
    const std::string subject = "Sale" + std::string(1 << 20, 's');
    open(Mode::spamLocked, makeMessage("m1", fixture.account(), subject, "", std::string("Shop"), "deals@shop.example"));
    popover->subjectToggle()->click();
    QCoreApplication::processEvents();
    const QString shown = popover->subjectField()->text();
    // The field shows exactly what shownText makes of the subject.
    EXPECT_EQ(shown, shownText(std::string_view(subject)));
    ASSERT_TRUE(vm->buildRule().has_value());
    // Untouched, the clause still carries the whole subject, not the shortened text in the field.
    EXPECT_EQ(vm->buildRule()->clauses, std::vector<RuleClause>{RuleClause::subjectContains(subject)});

    popover->subjectField()->setFocus();
    // end(false) moves the cursor to the end without selecting, so the key appends instead of
    // replacing.
    popover->subjectField()->end(false);
    QTest::keyClick(popover->subjectField(), Qt::Key_X);
    EXPECT_EQ(popover->subjectField()->text(), shown + u'x');
    // Once edited, the phrase is the field's text, shortened part plus x; the tail beyond the
    // bound is gone.
    EXPECT_EQ(vm->subjectText(), (shown + u'x').toStdString());
}

TEST_F(TaggingPopoverTest, CommitNeedsAClauseAndAPickedFolder) {
    open(Mode::folderUnlocked);
    EXPECT_FALSE(popover->commitButton()->isEnabled());
    popover->fromToggle()->click();
    EXPECT_TRUE(vm->useFrom());
    // A clause alone is not enough: the create-folder entry is not a destination a rule can move
    // to.
    EXPECT_FALSE(popover->commitButton()->isEnabled());  // "+ Create new folder…" is still chosen

    // Blank names cannot be created; a real one is created, picked and the row closes.
    typeInto(popover->newFolderField(), "   ");
    // A name of spaces only is blank once trimmed, so Create stays disabled.
    EXPECT_FALSE(popover->createButton()->isEnabled());
    popover->newFolderField()->clear();
    // The field is cleared programmatically; the view model's pending name is reset as well, so no
    // leftover spaces remain in it.
    vm->setPendingNewFolderName("");
    // The padded "  Deals " is trimmed to "Deals", as the created folder and the destination show.
    typeInto(popover->newFolderField(), "  Deals ");
    ASSERT_TRUE(popover->createButton()->isEnabled());
    popover->createButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return vm->destination() == RuleDestination::folder("Deals"); }));
    ASSERT_TRUE(processEventsUntil([&] { return popover->newFolderField()->text().isEmpty(); }));
    const auto calls = fixture.backend->calls();
    // The backend was asked for the trimmed name.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "createFolder Deals"), calls.end());
    // The picker fills again from the folder list that the creation asked for.
    ASSERT_TRUE(processEventsUntil([&] { return popover->destinationPicker()->currentText() == "Deals"; }));
    // Once the new folder is picked, its name field is hidden and commit becomes possible.
    EXPECT_FALSE(popover->newFolderField()->isVisibleTo(popover.get()));
    EXPECT_TRUE(popover->commitButton()->isEnabled());

    // Turning every clause off disables it again.
    popover->fromToggle()->click();
    EXPECT_FALSE(popover->commitButton()->isEnabled());
    // With no clause the preview names only the tagged message.
    EXPECT_EQ(popover->previewLabel()->text(), "Will move this message.");
}

TEST_F(TaggingPopoverTest, FailedFolderCreationChangesNothing) {
    // Every createFolder call fails with this error from now on.
    fixture.backend->fail("createFolder", std::runtime_error("quota"));
    open(Mode::folderUnlocked);
    typeInto(popover->newFolderField(), "Deals");
    popover->createButton()->click();
    ASSERT_TRUE(fixture.backend->waitForCalls("createFolder", 1));
    ASSERT_TRUE(waitForRunningCalls(0));
    QCoreApplication::processEvents();
    // A failed creation keeps the typed name for another try and leaves the destination at the
    // empty folder.
    EXPECT_EQ(popover->newFolderField()->text(), "Deals");
    EXPECT_EQ(vm->destination(), RuleDestination::folder(""));
    // The failure shows no error in the sheet.
    EXPECT_FALSE(popover->showsError());
}

TEST_F(TaggingPopoverTest, ClauseControlsFollowTheMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> senderName;
        std::vector<std::string> recipients;
        QStringList senderSegments;
        bool recipientRow;
    };
    // An empty sender name still offers the name segment; only a missing name drops it. Without
    // recipients there is no "To" row at all.
    const Case cases[] = {
        {"named sender, one recipient",
         std::string("Shop"),
         {"me@home.org"},
         {"name", "address", "domain"},
         true},
        {"empty name still offers name",
         std::string(""),
         {"me@home.org"},
         {"name", "address", "domain"},
         true},
        {"no name, no recipients", std::nullopt, {}, {"address", "domain"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(Mode::spamLocked, makeMessage("m", fixture.account(), "S", "", c.senderName,
                                           "deals@shop.example", 1, c.recipients));
        EXPECT_EQ(popover->fromPicker()->segmentTexts(), c.senderSegments);
        // The segments exist before the clause is chosen, but the picker shows only once its
        // toggle is checked.
        EXPECT_FALSE(popover->fromPicker()->isVisibleTo(popover.get()));
        popover->fromToggle()->click();
        EXPECT_TRUE(popover->fromPicker()->isVisibleTo(popover.get()));
        // toToggle() is null when the message has no recipients.
        EXPECT_EQ(popover->toToggle() != nullptr, c.recipientRow);
        if (c.recipientRow) {
            EXPECT_EQ(popover->toToggle()->text(), "To: me@home.org");
            EXPECT_FALSE(popover->toPicker()->isVisibleTo(popover.get()));
            popover->toToggle()->click();
            EXPECT_TRUE(popover->toPicker()->isVisibleTo(popover.get()));
            EXPECT_EQ(popover->toPicker()->segmentTexts(), (QStringList{"address", "domain"}));
        }
    }
}

TEST_F(TaggingPopoverTest, SenderLabelIsEscapedAndHighlightsTheGranularity) {
    open(Mode::spamLocked,
         makeMessage("m", fixture.account(), "S", "", std::string("<b>Shop</b>"), "deals@shop.example"));
    // Off: no highlight, and the name shows as plain text, markup and all.
    EXPECT_EQ(popover->fromLabel()->textFormat(), Qt::PlainText);
    // Plain text shows the angle brackets of the name literally, so markup in a sender name is
    // never rendered.
    EXPECT_EQ(popover->fromLabel()->text(), "From: <b>Shop</b> <deals@shop.example>");
    popover->fromToggle()->click();
    popover->fromPicker()
        ->segmentButton(static_cast<int>(TaggingPopoverViewModel::Granularity::domain))
        ->click();
    EXPECT_EQ(vm->fromGranularity(), TaggingPopoverViewModel::Granularity::domain);
    // Once a part is highlighted the label is rich text, so the name's markup is escaped, as
    // checked next.
    EXPECT_EQ(popover->fromLabel()->textFormat(), Qt::RichText);
    EXPECT_TRUE(popover->fromLabel()->text().contains("&lt;b&gt;Shop&lt;/b&gt;"));
    // The domain is the bold run's whole text.
    EXPECT_TRUE(popover->fromLabel()->text().contains("\">shop.example</b>"));
}

// However long the sender's name, the From line shows the address after it, and the part a rule
// matches highlighted within what shows: the name is cut on its own.
TEST_F(TaggingPopoverTest, TheFromLineShowsTheAddressAndTheMatchedPartAfterAnyName) {
    using Granularity = TaggingPopoverViewModel::Granularity;
    // Names built to be long: pictographs and joined sequences, Thai without spaces, and a
    // megabyte of Latin.
    const std::string address = "deals@shop.example";
    const struct {
        const char* what;
        std::string name;
    } names[] = {
        {"emoji", repeated("\U0001F389\U0001F44D\U0001F3FD\U0001F468\u200D\U0001F469\u200D\U0001F467 ", 300)},
        {"Thai without spaces", repeated("\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A", 300)},
        {"a megabyte", repeatedTo("Customer Service ", 1 << 20)},
    };
    const struct {
        Granularity granularity;
        // exact highlights the address, domain its domain, and name the name as far as it shows.
        QString needle;  // empty: the name, as far as it shows
    } granularities[] = {{Granularity::exact, "deals@shop.example"}, {Granularity::domain, "shop.example"}, {Granularity::name, ""}};
    const auto unescaped = [](QString html) {
        // Tags go first, then entities. "&amp;" is replaced last, so a literal "&lt;" written as
        // "&amp;lt;" ends as "&lt;" and not as "<".
        html.remove(QRegularExpression("<[^>]*>"));
        return html.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
    };
    for (const auto& name : names) {
        for (const auto& choice : granularities) {
            SCOPED_TRACE(std::string(name.what) + " " + std::to_string(static_cast<int>(choice.granularity)));
            open(Mode::spamLocked, makeMessage("m", fixture.account(), "S", "", name.name, address));
            popover->fromToggle()->click();
            vm->setFromGranularity(choice.granularity);
            QCoreApplication::processEvents();
            const QString rich = popover->fromLabel()->text();
            QString highlighted;
            // Captures the text of each bold highlight; the lazy match stops at the first closing
            // tag.
            static const QRegularExpression marked("<b style=\"[^\"]*\">(.*?)</b>");
            for (auto match = marked.globalMatch(rich); match.hasNext();) highlighted += unescaped(match.next().captured(1));
            // The line's plain text, with its line breaks removed, must end with the address in
            // angle brackets however long the name.
            const QString shown = unescaped(QString(rich).remove("<br>"));
            EXPECT_TRUE(shown.endsWith(QString::fromStdString(" <" + address + ">"))) << shown.right(80).toStdString();
            if (choice.needle.isEmpty()) {
                EXPECT_FALSE(highlighted.isEmpty());
                // For the name, the highlight is a prefix of it: the part that shows before the
                // cut.
                EXPECT_TRUE(QString::fromStdString(name.name).startsWith(highlighted));
            } else {
                EXPECT_EQ(highlighted, choice.needle);
            }
            // Three breaks at most keep the line to four lines.
            EXPECT_LE(rich.count("<br>"), 3) << "four lines at most";
        }
    }
}

// A sheet's two-line label cuts a text of emoji between whole characters, and an error's line
// breaks read as spaces: it keeps to its lines, with all it shows in the error's order.
TEST(SheetLabels, ACutEndsOnAWholeCharacterAndLineBreaksReadAsSpaces) {
    const QString emoji = QString::fromUtf8(
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"  // thumb, medium skin tone
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6"  // family
        "1\xEF\xB8\x8F\xE2\x83\xA3"  // keycap one
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"  // flag
        "\xE2\x9D\xA4\xEF\xB8\x8F"  // heart
        "\xF0\x9F\xA7\x91\xF0\x9F\x8F\xBF\xE2\x80\x8D\xF0\x9F\x92\xBB");  // technologist, dark skin tone
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"emoji without spaces", emoji.repeated(40)},
        {"an error with line breaks",
         QStringLiteral("The server answered:\nMailbox is read-only\r\nTry again later.\u2028Code 42\u2029Done")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What the label may show: every kind of line break becomes a space, so the text stays on
        // the label's own lines.
        QString expected = c.text;
        for (QChar& ch : expected)
            if (ch == u'\n' || ch == u'\r' || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator) ch = u' ';
        // Two lines at most, at the callout size the sheets use.
        LinesLabel label(2);
        label.setFont(textFont(label.font(), TextSize::callout));
        label.setText(c.text);
        // Widths from 30 to 597 pixels in steps of 9, 64 widths in all, so cuts fall at many
        // places.
        for (int width = 30; width <= 600; width += 9) {
            SCOPED_TRACE(width);
            label.resize(width, 100);
            // The label keeps its lines joined by newlines; splitting gives one entry per line.
            const QStringList lines = label.text().split(u'\n');
            EXPECT_LE(lines.size(), 2);
            QString head = lines.join(QString());
            // A trailing ellipsis marks a cut text and is not part of what shows of it.
            const bool cut = head.endsWith(QChar(0x2026));
            if (cut) head.chop(1);
            // Lines lose the spaces they break at; all else shows in order.
            EXPECT_TRUE(QString(expected).remove(u' ').startsWith(QString(head).remove(u' '))) << head.toStdString();
            // The text counts as cut exactly when fewer non-space characters show than the text
            // has.
            EXPECT_EQ(cut, QString(head).remove(u' ').size() < QString(expected).remove(u' ').size());
            // Only for cut text without spaces does head's length equal a position in expected,
            // where the grapheme boundary can be checked.
            if (!cut || head.contains(u' ')) continue;
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, expected);
            graphemes.setPosition(head.size());
            EXPECT_TRUE(graphemes.isAtBoundary()) << "cut inside a character after " << head.right(8).toStdString();
        }
    }
}

TEST_F(TaggingPopoverTest, PreviewFollowsEveryKeyWithoutStaleAnswers) {
    // Two messages match, the tagged one among them.
    fixture.backend->setPreviewCounts({2});
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    EXPECT_EQ(settledPreview(), 1);  // the tagged message itself is not counted
    // Singular for one other message.
    EXPECT_EQ(popover->previewLabel()->text(), "Will move this message + 1 other matching.");

    // Two keystrokes: the first preview is held back and answers last.
    popover->subjectToggle()->click();
    settledPreview();
    // The held first preview will answer 9, and the second 5.
    fixture.backend->setPreviewCounts({9, 5});
    // The next previewRule call (the one for "X") is held at its gate until opened.
    auto slow = fixture.backend->holdNextCall("previewRule");
    const int before = fixture.backend->callCount("previewRule");
    typeInto(popover->subjectField(), "X");
    ASSERT_TRUE(fixture.backend->waitForCalls("previewRule", before + 1));
    QTest::keyClick(popover->subjectField(), Qt::Key_Backspace);
    ASSERT_TRUE(fixture.backend->waitForCalls("previewRule", before + 2));
    // Exactly one backend call is still running: the held preview.
    ASSERT_TRUE(waitForRunningCalls(1));
    QCoreApplication::processEvents();
    slow->open();
    const int64_t shown = settledPreview();
    // The answer of the newest query wins, and the held answer arriving after it is dropped.
    EXPECT_EQ(shown, 4);  // 5 less the tagged message; the held 9 came too late
    EXPECT_EQ(popover->previewLabel()->text(), "Will move this message + 4 others matching.");

    // The new-folder field is no choice of the rule and previews nothing.
    const int calls = fixture.backend->callCount("previewRule");
    // The pending new-folder name is not part of the rule, so no preview call follows it.
    vm->setPendingNewFolderName("x");
    EXPECT_EQ(fixture.backend->callCount("previewRule"), calls);
}

// The preview line grows when only its count changes ("+ 1 other" to "+ 2 others"): the sheet
// widens with it instead of cutting the line short.
TEST_F(TaggingPopoverTest, ThePreviewLineIsNeverCutShort) {
    // Built by hand instead of with open(), so the larger font is set before the sheet is first
    // shown.
    vm = sharedQObject(new TaggingPopoverViewModel(
        makeMessage("m1", fixture.account(), "Big sale", "", std::string("Shop"), "deals@shop.example"),
        fixture.env->ruleApplier(), fixture.env->folderManager(), std::nullopt, Mode::spamLocked));
    popover = std::make_unique<TaggingPopover>(vm, [this] { ++closed; }, [this] { ++committed; });
    QFont large = popover->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);  // a footer wider than the minimum width
    popover->setFont(large);
    popover->show();
    QLabel* preview = popover->previewLabel();
    // The label fits when it is at least as wide as its size hint, so no text is cut.
    auto fits = [&] {
        QCoreApplication::processEvents();
        return preview->width() >= preview->sizeHint().width();
    };
    // Previews of 2, 3, 11, 2 show 1, 2, 10, 1 others: "other" becomes "others" and the number
    // grows by a digit before shrinking back.
    for (int64_t count : {2, 3, 11, 2}) {
        fixture.backend->setPreviewCounts({count});
        // Checking the From toggle starts the first preview; later passes must ask for one, since
        // the toggle is already checked.
        if (!vm->useFrom())
            popover->fromToggle()->click();
        else
            vm->refreshPreview();
        EXPECT_EQ(settledPreview(), count - 1);
        EXPECT_TRUE(fits()) << preview->text().toStdString() << ": " << preview->width() << " < "
                            << preview->sizeHint().width();
    }
}

// The height the minimum size leaves over goes around the rows, not between them.
TEST_F(TaggingPopoverTest, TheRowsKeepTogether) {
    for (Mode mode : {Mode::spamLocked, Mode::folderUnlocked, Mode::hideLocked}) {
        open(mode);
        ASSERT_TRUE(waitForRunningCalls(0));
        QCoreApplication::processEvents();
        const int spacing = popover->layout()->spacing();
        QLabel* title = nullptr;
        for (QLabel* label : popover->findChildren<QLabel*>())
            if (label->text().startsWith("Build the")) title = label;
        ASSERT_TRUE(title);
        // The title keeps its hinted height instead of taking the extra space.
        EXPECT_EQ(title->height(), title->sizeHint().height());
        const int titleBottom = title->mapTo(popover.get(), QPoint(0, title->height() - 1)).y();
        const int senderTop = popover->fromToggle()->mapTo(popover.get(), QPoint(0, 0)).y();
        // The sender row follows the title within the layout spacing plus 6 pixels in every mode.
        EXPECT_LE(senderTop - titleBottom, spacing + 6) << static_cast<int>(mode);
        EXPECT_GE(popover->height(), 360);
    }
}

// Each check box of the sheet shows its edge while unchecked, and each text field its frame, on
// every palette: a style that draws them from the window colour leaves them all but invisible on a
// dark one.
TEST_F(TaggingPopoverTest, UncheckedBoxesAndFieldsShowTheirOutlineOnEveryPalette) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        // The desktop's palette is applied for this pass through ApplicationPalette.
        ApplicationPalette palette(desktop);
        open(Mode::folderUnlocked);
        ASSERT_TRUE(waitForRunningCalls(0));
        popover->subjectToggle()->click();
        popover->cancelButton()->setFocus();  // a field with the focus shows the style's focus mark
        QCoreApplication::processEvents();
        const QImage image = popover->grab().toImage();
        std::vector<std::pair<QWidget*, QRect>> edges;
        for (QCheckBox* box : popover->findChildren<QCheckBox*>()) {
            // Checked or hidden boxes are skipped; only unchecked, visible indicators are
            // measured.
            if (box->isChecked() || !box->isVisible()) continue;
            QStyleOptionButton option;
            option.initFrom(box);
            // The style's own indicator rectangle, not the whole box with its text.
            edges.emplace_back(box, box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box));
        }
        for (QLineEdit* field : popover->findChildren<QLineEdit*>())
            if (field->isVisible()) edges.emplace_back(field, field->rect());
        EXPECT_EQ(edges.size(), 5u) << "three unchecked boxes, the new folder's name and the subject";
        for (const auto& [control, rect] : edges)
            for (const QRect& side : sidesOf(rect.translated(control->mapTo(popover.get(), QPoint(0, 0)))))
                EXPECT_GE(strongestContrast(image, side, desktop.window), minimumSymbolContrast)
                    << control->metaObject()->className() << " " << control->accessibleName().toStdString();
    }
}

// The part of the sender a rule will match is drawn in the accent colour, in a shade that reads on
// the sheet: a deep accent (GTK's dark blue) all but vanishes on a dark window.
TEST_F(TaggingPopoverTest, TheSendersMatchedPartReadsOnEveryPalette) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        open(Mode::spamLocked);
        popover->fromToggle()->click();
        QCoreApplication::processEvents();
        const QImage image = popover->fromLabel()->grab().toImage();
        // The accent's pixels are the coloured ones: the rest of the line is in the grey text colour.
        double strongest = 1.0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QColor pixel = image.pixelColor(x, y); pixel.hslSaturationF() > 0.3)
                    strongest = std::max(strongest, contrastRatio(pixel, desktop.window));
        EXPECT_GE(strongest, minimumTextContrast);
    }
}

// A disabled "Move + remember" must look disabled: the accent fill is for the enabled states only.
TEST_F(TaggingPopoverTest, TheCommitButtonIsProminentOnlyWhileItCanCommit) {
    open(Mode::folderUnlocked);
    QPushButton* commit = popover->commitButton();
    ASSERT_FALSE(commit->isEnabled());
    const QPalette application = QApplication::palette();
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::ButtonText})
        EXPECT_EQ(commit->palette().color(QPalette::Disabled, role), application.color(QPalette::Disabled, role));
    // Active, it has the prominent accent fill.
    EXPECT_EQ(commit->palette().color(QPalette::Active, QPalette::Button),
              prominentPalette(application).color(QPalette::Active, QPalette::Button));
    // Its text in an inactive window uses the application's highlighted-text colour.
    EXPECT_EQ(commit->palette().color(QPalette::Inactive, QPalette::ButtonText),
              application.color(QPalette::Inactive, QPalette::HighlightedText));
}

// The chosen segment of each "Match" picker is filled with the accent colour; the others are not.
TEST_F(TaggingPopoverTest, TheChosenSegmentStandsOut) {
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    const QColor accent = prominentPalette(QApplication::palette()).color(QPalette::Active, QPalette::Button);
    const QColor plain = QApplication::palette().color(QPalette::Active, QPalette::Button);
    auto fill = [](QAbstractButton* segment) { return segment->palette().color(QPalette::Active, QPalette::Button); };
    triage::SegmentedPicker* combinator = popover->combinatorPicker();
    const Combinator first = vm->combinator();
    // The other combinator, whichever one the view model started with.
    const Combinator second = first == Combinator::all ? Combinator::any : Combinator::all;
    QAbstractButton* chosen = combinator->segmentButton(static_cast<int>(first));
    QAbstractButton* other = combinator->segmentButton(static_cast<int>(second));
    ASSERT_TRUE(chosen->isChecked());
    EXPECT_EQ(fill(chosen), accent);
    EXPECT_EQ(fill(other), plain);
    other->click();
    EXPECT_EQ(fill(other), accent);
    EXPECT_EQ(fill(chosen), plain);
    // Set through the view model instead of a click, the fills still follow the chosen value.
    vm->setCombinator(first);
    EXPECT_EQ(fill(chosen), accent);
    EXPECT_EQ(fill(other), plain);
    QAbstractButton* domain =
        popover->fromPicker()->segmentButton(static_cast<int>(TaggingPopoverViewModel::Granularity::domain));
    domain->click();
    // The From picker's segments follow the same rule as the combinator's.
    EXPECT_EQ(fill(domain), accent);
}

// The keyboard reaches the segments as a radio group: Tab into the picker, arrows to a segment,
// which chooses it. The chosen segment's title is readable on its fill, and focused it shows a mark
// a person can see: on its accent fill the style only darkens the border a little.
TEST(SegmentedPicker, TheFocusedChosenSegmentShowsAMark) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    layout->addWidget(before);
    auto* picker = new triage::SegmentedPicker("Match", &window);
    // Three segments with values 0, 1 and 2; the loop below covers each as the chosen one.
    picker->setSegments({{"name", 0}, {"address", 1}, {"domain", 2}});
    layout->addWidget(picker);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const int segments = static_cast<int>(picker->segmentTexts().size());
    for (int value = 0; value < segments; ++value) {
        SCOPED_TRACE(value);
        QAbstractButton* segment = picker->segmentButton(value);
        picker->setValue(value);
        // Focus is moved out of the picker, so the unfocused image shows no focus mark.
        before->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = segment->grab().toImage();
        // Its title is readable on the fill as drawn, inside the frame.
        const int inside = 2 * segment->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, segment) + 1;
        EXPECT_GE(contrastRatio(segment->palette().color(QPalette::Active, QPalette::ButtonText),
                                unfocused.pixelColor(inside, unfocused.height() / 2)),
                  minimumTextContrast);
        // Tab from the field enters the picker at one segment. Right arrows then step towards the
        // wanted one, at most once per segment.
        QTest::keyClick(before, Qt::Key_Tab);
        for (int step = 0; step < segments && QApplication::focusWidget() != segment; ++step)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        ASSERT_EQ(QApplication::focusWidget(), segment);
        // Reaching a segment by arrow chooses it, as a radio group does.
        ASSERT_EQ(picker->value(), value);
        // The focused image must differ visibly from the unfocused one in more pixels than the
        // segment is high.
        EXPECT_GT(visibleMarkPixels(segment->grab().toImage(), unfocused), segment->height());
    }
}

// A failed commit's symbol is red, as its text, and keeps its white mark.
TEST_F(TaggingPopoverTest, TheCommitErrorSymbolIsRed) {
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    // The persist succeeds, and the failure comes at applyRuleNow.
    fixture.backend->fail("applyRuleNow", std::runtime_error("mailbox is read-only"));
    popover->commitButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return popover->showsError(); }));
    QLabel* symbol = nullptr;
    for (QLabel* label : popover->errorLabel()->parentWidget()->findChildren<QLabel*>())
        if (!label->pixmap().isNull()) symbol = label;
    ASSERT_TRUE(symbol);
    const QImage image = symbol->pixmap().toImage();
    int red = 0, orange = 0, white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // Only opaque pixels count; edge pixels blend with what lies below them.
            if (p.alpha() < 255) continue;
            if (p == statusRed()) ++red;
            // No pixel may carry this orange, the other status colour.
            if (p == QColor("#f39c12")) ++orange;
            // Near-white pixels make up the symbol's mark.
            if (p.red() > 235 && p.green() > 235 && p.blue() > 235) ++white;
        }
    EXPECT_GT(red, 10);
    EXPECT_EQ(orange, 0);
    EXPECT_GT(white, 0);
}

TEST_F(TaggingPopoverTest, ReturnDoesNotCommitAndEscCloses) {
    open(Mode::spamLocked);
    popover->subjectToggle()->click();
    ASSERT_TRUE(popover->commitButton()->isEnabled());
    QTest::keyClick(popover->subjectField(), Qt::Key_Return);
    // Neither Return in the subject field nor Enter on the sheet commits.
    QTest::keyClick(popover.get(), Qt::Key_Enter);
    ASSERT_TRUE(waitForRunningCalls(0));
    QCoreApplication::processEvents();
    // No rule was persisted and the sheet stays open.
    EXPECT_EQ(fixture.backend->callCount("persistRule"), 0);
    EXPECT_EQ(closed, 0);

    QTest::keyClick(popover.get(), Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
    // Esc, Ctrl+Esc and Cancel each close the sheet once, and none commits.
    QTest::keyClick(popover.get(), Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_EQ(closed, 2);
    popover->cancelButton()->click();
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(committed, 0);
}

TEST_F(TaggingPopoverTest, CommitShowsProgressThenReportsOnce) {
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    // persistRule is held, so the commit stays in progress for the checks below.
    auto gate = fixture.backend->holdNextCall("persistRule");
    popover->commitButton()->click();
    EXPECT_TRUE(popover->showsProgress());
    EXPECT_FALSE(popover->commitButton()->isEnabled());
    EXPECT_TRUE(popover->cancelButton()->isEnabled());
    // During a commit only the commit button is disabled: Cancel and the clause toggles stay
    // usable.
    EXPECT_TRUE(popover->subjectToggle()->isEnabled());
    gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return committed == 1; }));
    // A commit reports through the commit callback, not the close one.
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(popover->showsProgress());
    EXPECT_EQ(fixture.backend->persistedRules().size(), 1u);
}

TEST_F(TaggingPopoverTest, FailedCommitShowsTheErrorAndKeepsTheChoices) {
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    fixture.backend->fail("applyRuleNow", std::runtime_error("mailbox is read-only"));
    popover->commitButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return popover->showsError(); }));
    // The error text is the thrown exception's message.
    EXPECT_EQ(popover->errorLabel()->text(), "mailbox is read-only");
    EXPECT_EQ(committed, 0);
    EXPECT_TRUE(vm->useFrom());
    // The choices survive the failure, so commit can be retried as it stands.
    EXPECT_TRUE(popover->commitButton()->isEnabled());

    fixture.backend->stopFailing("applyRuleNow");
    auto gate = fixture.backend->holdNextCall("persistRule");
    popover->commitButton()->click();
    EXPECT_FALSE(popover->showsError());  // the next commit clears it when it starts
    gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return committed == 1; }));
}

TEST_F(TaggingPopoverTest, CancelDuringCommitStillReportsTheCommit) {
    open(Mode::spamLocked);
    popover->fromToggle()->click();
    auto gate = fixture.backend->holdNextCall("persistRule");
    popover->commitButton()->click();
    // Cancel comes only after the persist call has started.
    ASSERT_TRUE(fixture.backend->waitForCalls("persistRule", 1));
    popover->cancelButton()->click();
    EXPECT_EQ(closed, 1);
    // The window lets go of the dialog and its view model at once.
    popover.reset();
    vm.reset();
    gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return committed == 1; }));
    // The rule was still applied once.
    EXPECT_EQ(fixture.backend->appliedRules().size(), 1u);
}

}  // namespace
}  // namespace qh::test

namespace qh::test {
namespace {

class TaggingSheetTest : public testing::Test {
  protected:
    // Members are built in declaration order, so fixture and window exist before sheet uses them.
    // reloads counts the sheet's reload callback.
    TaggingSheetTest() : sheet(fixture.env.get(), &window, [this] { ++reloads; }) { window.show(); }

    TriageFixture fixture;
    QWidget window;
    int reloads = 0;
    TaggingSheet sheet;
};

TEST_F(TaggingSheetTest, EscDropsTheChoicesSoTheNextMessageStartsFresh) {
    sheet.open(makeMessage("m1", fixture.account()), Mode::folderUnlocked);
    ASSERT_TRUE(sheet.popover());
    EXPECT_TRUE(sheet.popover()->isVisible());
    EXPECT_EQ(sheet.target()->id.value, "m1");
    EXPECT_EQ(sheet.target()->mode, Mode::folderUnlocked);
    sheet.popover()->subjectToggle()->click();
    EXPECT_TRUE(sheet.viewModel()->useSubject());

    QTest::keyClick(sheet.popover(), Qt::Key_Escape);
    // Esc forgets the target, the view model and the popover together.
    EXPECT_FALSE(sheet.target());
    EXPECT_EQ(sheet.viewModel(), nullptr);
    EXPECT_EQ(sheet.popover(), nullptr);

    sheet.open(makeMessage("m2", fixture.account()), Mode::spamLocked);
    EXPECT_EQ(sheet.target()->id.value, "m2");
    // The second message starts with no clause chosen.
    EXPECT_FALSE(sheet.viewModel()->useSubject());
    EXPECT_FALSE(sheet.popover()->subjectToggle()->isChecked());
    // Closing without a commit triggers no reload.
    EXPECT_EQ(reloads, 0);
}

TEST_F(TaggingSheetTest, CommitClosesThenReloads) {
    sheet.open(makeMessage("m1", fixture.account()), Mode::hideLocked);
    sheet.popover()->fromToggle()->click();
    sheet.popover()->commitButton()->click();
    // The commit reloads once, and by then the target is gone.
    ASSERT_TRUE(processEventsUntil([&] { return reloads == 1; }));
    EXPECT_FALSE(sheet.target());
    // The hide mode persists a hide destination.
    EXPECT_EQ(fixture.backend->persistedRules().at(0).destination, RuleDestination::hide());
}

TEST_F(TaggingSheetTest, ACancelledCommitStillReloadsButLeavesTheNextSheetOpen) {
    sheet.open(makeMessage("m1", fixture.account()), Mode::spamLocked);
    sheet.popover()->fromToggle()->click();
    auto gate = fixture.backend->holdNextCall("persistRule");
    sheet.popover()->commitButton()->click();
    ASSERT_TRUE(fixture.backend->waitForCalls("persistRule", 1));
    sheet.popover()->cancelButton()->click();
    // Cancel closes the sheet at once while the persist is still held.
    EXPECT_FALSE(sheet.target());

    sheet.open(makeMessage("m2", fixture.account()), Mode::spamLocked);
    gate->open();
    // The first commit still completes and reloads.
    ASSERT_TRUE(processEventsUntil([&] { return reloads == 1; }));
    ASSERT_TRUE(sheet.target());
    EXPECT_EQ(sheet.target()->id.value, "m2");
    // Its late completion leaves the sheet opened for m2 in place.
    EXPECT_TRUE(sheet.popover()->isVisible());
}

}  // namespace
}  // namespace qh::test
