/*
 * Tests TaggingPopoverViewModel, which turns choices about one message into a rule, previews how
 * many other messages that rule would catch, loads and creates folders, and commits by persisting
 * the rule and then applying the stored form. One FakeBackend serves as both of its backend
 * arguments and records calls, fails named calls and holds calls until they are released.
 * taggedMessage supplies a padded display name, two recipients and a padded subject so that
 * trimming and first-recipient behaviour show. Table-driven tests build a new view model per row,
 * and the preview tests hold calls to fix the order in which answers arrive.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "FakeBackend.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::await;
using test::awaitSuccess;
using test::failureOf;
using Mode = TaggingPopoverViewModel::Mode;
using Granularity = TaggingPopoverViewModel::Granularity;
using CommitError = TaggingPopoverViewModel::CommitError;
using Folders = std::vector<std::string>;

Message taggedMessage() {
    Message message;
    message.id = MessageID{ProviderKind::gmail, "m1"};
    // A random account id per call, so each message built here belongs to a different account.
    message.accountID = UUID::random();
    // The display name keeps its outer blanks; the name clause is expected to keep them, while the
    // subject and body clauses are trimmed.
    message.from = EmailAddress{"ann@mail.example.com", "  Ann Lee  "};
    message.to = {EmailAddress{"bob@corp.example", std::nullopt},
                  EmailAddress{"carl@other.example", std::nullopt}};
    message.subject = " Invoice 42 ";
    message.bodyText = "Please pay the invoice.";
    message.receivedAt = Date{1000};
    return message;
}

class TaggingPopoverViewModelTest : public ::testing::Test {
protected:
    // Defaults to spam tagging with no body phrase, the setup most tests need.
    std::unique_ptr<TaggingPopoverViewModel> makeViewModel(
        Mode mode = Mode::spamLocked, std::optional<std::string> bodyPhrase = std::nullopt) {
        return std::make_unique<TaggingPopoverViewModel>(message, backend, backend, std::move(bodyPhrase),
                                                         mode);
    }

    Message message = taggedMessage();
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
};

TEST_F(TaggingPopoverViewModelTest, StartsFromTheModeWithNothingChosen) {
    // Each mode fixes the starting destination; folder tagging starts with an empty folder name,
    // so it yields no rule until a folder is picked.
    const std::vector<std::pair<Mode, RuleDestination>> cases{
        {Mode::spamLocked, RuleDestination::spam()},
        {Mode::folderUnlocked, RuleDestination::folder("")},
        {Mode::hideLocked, RuleDestination::hide()},
    };
    for (const auto& [mode, destination] : cases) {
        auto vm = makeViewModel(mode);
        EXPECT_EQ(vm->destination(), destination);
        EXPECT_FALSE(vm->useFrom() || vm->useTo() || vm->useSubject() || vm->useBody());
        EXPECT_EQ(vm->previewCount(), 0);
        // The subject text starts as the raw subject, untrimmed; trimming happens only when a
        // clause is built.
        EXPECT_EQ(vm->subjectText(), " Invoice 42 ");
        EXPECT_EQ(vm->combinator(), Combinator::all);
        EXPECT_EQ(vm->buildRule(), std::nullopt);
    }
}

// A phrase of blanks turns the body choice on, but trims to no clause.
TEST_F(TaggingPopoverViewModelTest, BlankBodyPhraseIsChosenButGivesNoClause) {
    auto vm = makeViewModel(Mode::spamLocked, "  ");
    EXPECT_TRUE(vm->useBody());
    EXPECT_EQ(vm->buildRule(), std::nullopt);
    // An empty phrase, unlike a blank one, leaves the body choice off.
    EXPECT_FALSE(makeViewModel(Mode::spamLocked, "")->useBody());
}

struct ClauseCase {
    std::string name;
    // Edits a freshly built message before the view model is made over it.
    std::function<void(Message&)> adjustMessage;
    std::function<void(TaggingPopoverViewModel&)> choose;
    std::vector<RuleClause> expected;
};

TEST_F(TaggingPopoverViewModelTest, ChoicesBecomeClausesAtTheirGranularity) {
    auto keep = [](Message&) {};
    // Builds a chooser that turns the sender on at the given granularity; recipient below does the
    // same for recipients.
    auto sender = [](Granularity g) {
        return [g](TaggingPopoverViewModel& vm) {
            vm.setUseFrom(true);
            vm.setFromGranularity(g);
        };
    };
    auto recipient = [](Granularity g) {
        return [g](TaggingPopoverViewModel& vm) {
            vm.setUseTo(true);
            vm.setToGranularity(g);
        };
    };
    // Notable rows: a sender address with no at sign still gives a domain clause, with an empty
    // domain. Only the first recipient is used, and recipients have no clause by name. A missing
    // or blank sender name gives no rule at all.
    const std::vector<ClauseCase> cases{
        {"sender address",
         keep,
         sender(Granularity::exact),
         {RuleClause::from(AddressMatch::exact("ann@mail.example.com"))}},
        {"sender domain",
         keep,
         sender(Granularity::domain),
         {RuleClause::from(AddressMatch::domain("mail.example.com"))}},
        {"sender name keeps its blanks",
         keep,
         sender(Granularity::name),
         {RuleClause::fromNameContains("  Ann Lee  ")}},
        {"sender without a name",
         [](Message& m) { m.from.displayName.reset(); },
         sender(Granularity::name),
         {}},
        {"sender with a blank name",
         [](Message& m) { m.from.displayName = " \n "; },
         sender(Granularity::name),
         {}},
        {"sender address without an at sign",
         [](Message& m) { m.from.address = "postmaster"; },
         sender(Granularity::domain),
         {RuleClause::from(AddressMatch::domain(""))}},
        {"first recipient's address",
         keep,
         recipient(Granularity::exact),
         {RuleClause::to(AddressMatch::exact("bob@corp.example"))}},
        {"first recipient's domain",
         keep,
         recipient(Granularity::domain),
         {RuleClause::to(AddressMatch::domain("corp.example"))}},
        {"no recipient clause by name", keep, recipient(Granularity::name), {}},
        {"no recipients", [](Message& m) { m.to.clear(); }, recipient(Granularity::exact), {}},
        {"subject, trimmed",
         keep,
         [](TaggingPopoverViewModel& vm) { vm.setUseSubject(true); },
         {RuleClause::subjectContains("Invoice 42")}},
        {"blank subject",
         keep,
         [](TaggingPopoverViewModel& vm) {
             vm.setUseSubject(true);
             vm.setSubjectText("\t ");
         },
         {}},
        {"body phrase, trimmed",
         keep,
         [](TaggingPopoverViewModel& vm) {
             vm.setUseBody(true);
             vm.setBodyPhrase(" pay the ");
         },
         {RuleClause::bodyContains("pay the")}},
        {"all four in order",
         keep,
         [](TaggingPopoverViewModel& vm) {
             // Choices are set body-first and sender-last, yet the clauses come out in the fixed
             // order sender, recipient, subject, body.
             vm.setBodyPhrase("pay");
             vm.setUseBody(true);
             vm.setUseSubject(true);
             vm.setUseTo(true);
             vm.setUseFrom(true);
         },
         {RuleClause::from(AddressMatch::exact("ann@mail.example.com")),
          RuleClause::to(AddressMatch::exact("bob@corp.example")), RuleClause::subjectContains("Invoice 42"),
          RuleClause::bodyContains("pay")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message adjusted = taggedMessage();
        c.adjustMessage(adjusted);
        // Built directly because each row uses its own adjusted message rather than the fixture's.
        TaggingPopoverViewModel vm(adjusted, backend, backend, std::nullopt, Mode::spamLocked);
        c.choose(vm);

        const auto rule = vm.buildRule();

        // An empty expectation means buildRule gives no rule, not a rule with no clauses.
        if (c.expected.empty()) {
            EXPECT_EQ(rule, std::nullopt);
            continue;
        }
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->clauses, c.expected);
    }
}

TEST_F(TaggingPopoverViewModelTest, RuleCarriesTheMessageAndChoicesWithAFreshIdEachTime) {
    auto vm = makeViewModel(Mode::folderUnlocked);
    vm->setUseSubject(true);
    vm->setCombinator(Combinator::any);
    // The padded name must come out as News; a folder name that trims to nothing makes buildRule
    // give no rule even with a subject clause chosen.
    vm->setDestination(RuleDestination::folder("  News "));

    const auto first = vm->buildRule();
    const auto second = vm->buildRule();

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->accountID, message.accountID);
    EXPECT_EQ(first->createdFromMessageID, message.id);
    EXPECT_EQ(first->combinator, Combinator::any);
    EXPECT_EQ(first->destination, RuleDestination::folder("News"));
    EXPECT_EQ(first->position, 0);
    // Each call to buildRule draws a new id, so two builds from the same choices never share one.
    EXPECT_NE(first->id, second->id);

    vm->setDestination(RuleDestination::folder(" \n"));
    EXPECT_EQ(vm->buildRule(), std::nullopt);
}

struct PreviewCase {
    std::string name;
    int64_t backendCount;
    std::string subjectPhrase;  // the tagged message's subject matches "Invoice"
    int64_t expected;
};

TEST_F(TaggingPopoverViewModelTest, PreviewShowsTheOtherMessagesNeverBelowZero) {
    // The tagged message is subtracted when the rule catches it: 5 shows as 4. A subject of
    // Receipt misses it, so 5 stays 5, and a count of 0 stays 0 rather than going to -1.
    const std::vector<PreviewCase> cases{
        {"the rule catches the tagged message", 5, "Invoice", 4},
        {"the rule misses the tagged message", 5, "Receipt", 5},
        {"nothing counted, tagged message caught", 0, "Invoice", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->setPreviewCounts({c.backendCount});
        auto vm = makeViewModel();
        vm->setUseSubject(true);
        vm->setSubjectText(c.subjectPhrase);

        awaitSuccess(vm->refreshPreview());

        EXPECT_EQ(vm->previewCount(), c.expected);
    }
}

TEST_F(TaggingPopoverViewModelTest, PreviewWithoutRuleOrWithAFailureShowsZero) {
    backend->setPreviewCounts({3});
    auto vm = makeViewModel();
    // The sender clause matches the tagged message itself, so the backend's 3 shows as 2.
    vm->setUseFrom(true);
    awaitSuccess(vm->refreshPreview());
    ASSERT_EQ(vm->previewCount(), 2);

    // With no rule, the count drops to 0 without calling the backend, so previewRule is still
    // counted once.
    vm->setUseFrom(false);
    awaitSuccess(vm->refreshPreview());
    EXPECT_EQ(vm->previewCount(), 0);
    EXPECT_EQ(backend->callCount("previewRule"), 1);

    vm->setUseFrom(true);
    awaitSuccess(vm->refreshPreview());
    backend->fail("previewRule", ProviderError::network("down"));
    // A failed preview still completes successfully and shows 0.
    awaitSuccess(vm->refreshPreview());
    EXPECT_EQ(vm->previewCount(), 0);
}

// An answer to an older preview never replaces what a newer one asked for.
TEST_F(TaggingPopoverViewModelTest, StalePreviewNeverOverwritesANewerOne) {
    // The first and second preview calls are to answer 8 and 3; Receipt does not match the tagged
    // message, so the counts show unchanged.
    backend->setPreviewCounts({8, 3});
    auto vm = makeViewModel();
    vm->setUseSubject(true);
    vm->setSubjectText("Receipt");  // no self-match: the count shows as it is
    // Each gate holds one previewRule call until it is opened, letting the test choose which
    // answer arrives first.
    auto older = backend->holdNextCall("previewRule");
    auto newer = backend->holdNextCall("previewRule");

    auto first = vm->refreshPreview();
    // Waits until the first call reaches the backend before starting the second, so the two calls
    // are known to be in that order.
    ASSERT_TRUE(backend->waitForCalls("previewRule", 1));
    auto second = vm->refreshPreview();
    ASSERT_TRUE(backend->waitForCalls("previewRule", 2));

    older->open();
    awaitSuccess(first);
    EXPECT_EQ(vm->previewCount(), 0);  // dropped, though the newer one has not answered yet
    newer->open();
    awaitSuccess(second);
    EXPECT_EQ(vm->previewCount(), 3);
}

TEST_F(TaggingPopoverViewModelTest, StalePreviewArrivingLastIsDropped) {
    backend->setPreviewCounts({8, 3});
    auto vm = makeViewModel();
    vm->setUseSubject(true);
    vm->setSubjectText("Receipt");
    auto older = backend->holdNextCall("previewRule");

    auto first = vm->refreshPreview();
    ASSERT_TRUE(backend->waitForCalls("previewRule", 1));
    awaitSuccess(vm->refreshPreview());
    ASSERT_EQ(vm->previewCount(), 3);
    older->open();
    awaitSuccess(first);

    EXPECT_EQ(vm->previewCount(), 3);
}

// Spam and hide tagging need no folder, so loading succeeds without calling listFolders and
// without touching the loading flag. Folder tagging lists folders in the backend's order, and the
// loading flag goes on and then off. A failed listing still succeeds, empties the list and clears
// the flag.
TEST_F(TaggingPopoverViewModelTest, FoldersLoadOnlyForAFolderTaggingInTheBackendsOrder) {
    backend->setFolders({"Zeta", "alpha", "Beta"});
    for (Mode mode : {Mode::spamLocked, Mode::hideLocked}) {
        auto vm = makeViewModel(mode);
        QSignalSpy loading(vm.get(), &TaggingPopoverViewModel::foldersLoadingChanged);
        awaitSuccess(vm->loadFolders());
        EXPECT_EQ(loading.count(), 0);
    }
    EXPECT_EQ(backend->callCount("listFolders"), 0);

    auto vm = makeViewModel(Mode::folderUnlocked);
    QSignalSpy loading(vm.get(), &TaggingPopoverViewModel::foldersLoadingChanged);
    awaitSuccess(vm->loadFolders());
    EXPECT_EQ(vm->availableFolders(), (Folders{"Zeta", "alpha", "Beta"}));
    EXPECT_EQ(loading.count(), 2);

    backend->fail("listFolders", ProviderError::network("down"));
    awaitSuccess(vm->loadFolders());
    EXPECT_TRUE(vm->availableFolders().empty());
    EXPECT_FALSE(vm->foldersLoading());
}

struct FolderCase {
    std::string name;
    Folders listed;
    std::string typed;
    Folders listedAfter;
    std::string picked;
};

// Offered folders are compared as Unicode text and kept in code-point order once one is added.
TEST_F(TaggingPopoverViewModelTest, CreatedFolderIsTrimmedOfferedOnceAndPicked) {
    // The same letter composed into one code point, and as E plus a combining accent.
    const std::string composed = "\u00C9clair";
    const std::string decomposed = "E\u0301clair";
    // Gamma is trimmed and sorted with capitals before lower case, as code points order them. A
    // name already offered, once trimmed, leaves the backend order untouched. The decomposed name
    // lands after alpha although it begins with a plain E; its composed form, U+00C9, would sort
    // there. A decomposed name that equals an offered composed one adds nothing, but is still
    // picked as typed.
    const std::vector<FolderCase> cases{
        {"a new name sorts the list",
         {"Zeta", "alpha", "Beta"},
         " Gamma\n",
         {"Beta", "Gamma", "Zeta", "alpha"},
         "Gamma"},
        {"a new name sorts by code point",
         {"Zeta", "alpha"},
         decomposed,
         {"Zeta", "alpha", decomposed},
         decomposed},
        {"a listed name leaves the list",
         {"Zeta", "alpha", "Beta"},
         "  Beta ",
         {"Zeta", "alpha", "Beta"},
         "Beta"},
        {"another letter case is another folder", {"Archive"}, "archive", {"Archive", "archive"}, "archive"},
        {"a canonically equal name is listed",
         {"Zeta", composed},
         decomposed,
         {"Zeta", composed},
         decomposed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->setFolders(c.listed);
        auto vm = makeViewModel(Mode::folderUnlocked);
        awaitSuccess(vm->loadFolders());

        // The outcome holds the name as picked, after trimming.
        auto created = awaitSuccess(vm->createFolder(c.typed));

        EXPECT_EQ(created.value(), c.picked);
        EXPECT_EQ(vm->availableFolders(), c.listedAfter);
        EXPECT_EQ(vm->destination(), RuleDestination::folder(c.picked));
        // Every row, even one whose name was already offered, ends with a createFolder call for
        // the picked name.
        EXPECT_EQ(backend->calls().back(), "createFolder " + c.picked);
    }
}

TEST_F(TaggingPopoverViewModelTest, FolderCreationFailuresChangeNothing) {
    auto vm = makeViewModel(Mode::folderUnlocked);
    // A name that trims to nothing fails before any backend call.
    EXPECT_EQ(failureOf(vm->createFolder(" \t")),
              CommitError(CommitError::Case::emptyFolderName).description());
    EXPECT_EQ(backend->callCount("createFolder"), 0);

    const auto refused = ProviderError::unsupportedOperation("no folders here");
    backend->fail("createFolder", refused);
    // The backend's refusal is passed on unchanged, and the list, the destination and the commit
    // error all stay as they were.
    EXPECT_EQ(failureOf(vm->createFolder("News")), refused.description());
    EXPECT_TRUE(vm->availableFolders().empty());
    EXPECT_EQ(vm->destination(), RuleDestination::folder(""));
    EXPECT_EQ(vm->commitError(), std::nullopt);
}

TEST_F(TaggingPopoverViewModelTest, CommitPersistsThenAppliesTheStoredRule) {
    const UUID storedID = UUID::random();
    // Makes persistRule answer with a different id, so the test can show that the stored form, not
    // the built rule, is the one applied.
    backend->setStoredForm([storedID](Rule rule) {
        rule.id = storedID;
        return rule;
    });
    auto vm = makeViewModel();
    vm->setUseFrom(true);
    QSignalSpy committing(vm.get(), &TaggingPopoverViewModel::isCommittingChanged);

    awaitSuccess(vm->commit());

    ASSERT_EQ(backend->persistedRules().size(), 1u);
    ASSERT_EQ(backend->appliedRules().size(), 1u);
    EXPECT_EQ(backend->appliedRules()[0].id, storedID);
    EXPECT_EQ(backend->appliedRules()[0].clauses, backend->persistedRules()[0].clauses);
    // Persisting must come before applying, since the rule applied is the one persistRule
    // returned.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"persistRule", "applyRuleNow"}));
    EXPECT_EQ(vm->lastApplyResult(), (RuleApplyResult{storedID, 1, {}}));
    EXPECT_FALSE(vm->isCommitting());
    // The committing flag goes on and then off over one commit.
    EXPECT_EQ(committing.count(), 2);
}

TEST_F(TaggingPopoverViewModelTest, FailedApplyKeepsTheStoredRuleAndShowsTheError) {
    auto vm = makeViewModel();
    vm->setUseFrom(true);
    awaitSuccess(vm->commit());
    // The result of the first successful commit, which the failed commit below must leave in
    // place.
    const auto earlier = vm->lastApplyResult();
    const auto down = ProviderError::network("down");
    backend->fail("applyRuleNow", down);

    EXPECT_EQ(failureOf(vm->commit()), down.description());

    EXPECT_EQ(vm->commitError(), down.description());
    EXPECT_FALSE(vm->isCommitting());
    EXPECT_EQ(vm->lastApplyResult(), earlier);
    // The failed commit still stored a second rule, with a new id of its own.
    EXPECT_EQ(backend->persistedRules().size(), 2u);
    EXPECT_NE(backend->persistedRules()[0].id, backend->persistedRules()[1].id);

    backend->stopFailing("applyRuleNow");
    // A later successful commit clears the error shown.
    awaitSuccess(vm->commit());
    EXPECT_EQ(vm->commitError(), std::nullopt);
}

TEST_F(TaggingPopoverViewModelTest, CommitWithoutRuleFailsBeforeChangingAnything) {
    auto vm = makeViewModel(Mode::folderUnlocked);
    // Folder tagging with no folder picked yields no rule, and the commit reports noClauses even
    // though a sender clause is chosen.
    vm->setUseFrom(true);  // but no folder picked
    QSignalSpy committing(vm.get(), &TaggingPopoverViewModel::isCommittingChanged);

    EXPECT_EQ(failureOf(vm->commit()), CommitError(CommitError::Case::noClauses).description());

    // The failure comes before the committing flag is raised and before any backend call.
    EXPECT_EQ(committing.count(), 0);
    EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace qh
