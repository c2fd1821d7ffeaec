/*
 * Checks the pure text helpers of the triage screens against tables of cases: clause labels and
 * summaries, auto-move log texts, filtering of the rules list, sender and address labels, the
 * highlighted "From:" line, the preview sentence, destination tags and the preview key. Most tests
 * build their inputs directly and make no widgets. Only the preview-key test needs a
 * TriageFixture, for the rule applier and folder manager that a tagging view model takes.
 */
#include <gtest/gtest.h>

#include "App/Triage/TriageText.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

using triage::clauseLabel;

// One row of the label table: a clause and the exact label expected for it.
struct ClauseCase {
    RuleClause clause;
    QString label;
};

// The value is kept verbatim: case, surrounding spaces and HTML-like text are neither changed nor
// escaped. Exact matches use "=", domain matches "@", and clauses that contain a value quote it
// after the superset sign.
TEST(ClauseLabel, PrefixThenStoredValue) {
    const ClauseCase cases[] = {
        {RuleClause::from(AddressMatch::exact("A@Example.com")), "from = A@Example.com"},
        {RuleClause::from(AddressMatch::domain("example.com")), "from @ example.com"},
        {RuleClause::to(AddressMatch::exact("me@x.org")), "to = me@x.org"},
        {RuleClause::to(AddressMatch::domain("x.org")), "to @ x.org"},
        {RuleClause::fromNameContains("Lumen"), "from name \u2287 \"Lumen\""},
        {RuleClause::subjectContains("invoice"), "subject \u2287 \"invoice\""},
        {RuleClause::bodyContains(" Sale "), "body \u2287 \" Sale \""},
        {RuleClause::subjectContains("<b>&amp;</b>"), "subject \u2287 \"<b>&amp;</b>\""},
    };
    for (const auto& [clause, label] : cases) EXPECT_EQ(clauseLabel(clause), label);

    // An empty list gives an empty string. Two clauses are joined with ", " in the order given.
    EXPECT_EQ(triage::clauseSummary({}), "");
    EXPECT_EQ(triage::clauseSummary({cases[1].clause, cases[5].clause}),
              "from @ example.com, subject \u2287 \"invoice\"");
}

// Per the table, spam and folder moves can be restored until they are restored, and a hide never
// can. Once restored, the status reads "Restored" whatever the destination. Folder names keep
// their spaces.
TEST(AutoMovedTexts, DestinationStatusAndRestore) {
    struct Case {
        RuleDestination destination;
        bool restored;
        QString destinationLabel;
        QString status;
        bool restorable;
    };
    const Case cases[] = {
        {RuleDestination::spam(), false, "Spam", "In Spam", true},
        {RuleDestination::spam(), true, "Spam", "Restored", false},
        {RuleDestination::folder("Receipts/2024"), false, "Receipts/2024", "In Receipts/2024", true},
        {RuleDestination::folder(" Spaced "), true, " Spaced ", "Restored", false},
        {RuleDestination::hide(), false, "Hidden", "Hidden", false},
        {RuleDestination::hide(), true, "Hidden", "Restored", false},
    };
    for (const Case& c : cases) {
        AutoMoveLogEntry entry;
        entry.destination = c.destination;
        entry.restored = c.restored;
        // Labels failures with the expected status. Three cases share "Restored", so the table row
        // has to tell those apart.
        SCOPED_TRACE(c.status.toStdString());
        EXPECT_EQ(triage::destinationLabel(entry.destination), c.destinationLabel);
        EXPECT_EQ(triage::statusText(entry), c.status);
        EXPECT_EQ(triage::canRestore(entry), c.restorable);
    }
}

// Each row's second member is its hit count. The counts 1 to 4 are distinct, so the counts kept
// name the rows kept, in order.
TEST(RulesFilter, DestinationLabelOrClauseValueOnly) {
    const UUID account = UUID::random();
    const std::vector<RulesListViewModel::Row> rows = {
        {makeRule(account, {RuleClause::from(AddressMatch::domain("spammy.example"))},
                  RuleDestination::folder("News")),
         1},
        {makeRule(account, {RuleClause::subjectContains("Offer")}, RuleDestination::spam()), 2},
        {makeRule(account, {RuleClause::fromNameContains("Lumen")}, RuleDestination::hide()), 3},
        {makeRule(account, {RuleClause::to(AddressMatch::exact("me@home.org"))},
                  RuleDestination::folder("Archive/From Home")),
         4},
    };
    struct Case {
        std::string query;
        std::vector<int64_t> hits;  // the rows kept, by their hit counts
    };
    // Expected: blank queries keep every row. " SPAM " is trimmed and compared without case, so it
    // matches rule 2's "Spam" label and rule 1's "spammy.example" value. "from" matches only rule
    // 4's folder "Archive/From Home".
    const Case cases[] = {
        {"", {1, 2, 3, 4}},      {" \n\t", {1, 2, 3, 4}},
        {" SPAM ", {1, 2}},  // the spam rule by its label, the first by its domain
        {"hidden", {3}},         {"news", {1}},
        {"from", {4}},  // only a label or value holds it, not the "from" prefixes
        {"ARCHIVE/from h", {4}}, {"offer", {2}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> kept;
        // filteredRows keeps the input order; the expected lists rely on that.
        for (const auto& row : triage::filteredRows(rows, c.query)) kept.push_back(row.hitCount);
        EXPECT_EQ(kept, c.hits) << "query '" << c.query << "'";
    }
}

TEST(AddressTexts, DisplayNameRules) {
    struct Case {
        std::optional<std::string> name;
        QString sender;
        QString label;
    };
    const Case cases[] = {
        {std::nullopt, "a@b.c", "a@b.c"},
        {std::string(""), "", "a@b.c"},
        {std::string("  "), "  ", "   <a@b.c>"},
        {std::string("Ann <x>"), "Ann <x>", "Ann <x> <a@b.c>"},
    };
    for (const Case& c : cases) {
        const EmailAddress address = EmailAddress::make("a@b.c", c.name);
        EXPECT_EQ(triage::senderText(address), c.sender);
        EXPECT_EQ(triage::addressLabel(address), c.label);
    }
}

// The highlight marks what the chosen granularity would match: the address for exact, its domain
// for domain, the name for name. It is searched in the whole label without case, so it can land in
// the display name or the "From:" prefix. It stays off when useFrom is false or there is no domain
// or name.
TEST(FromLabel, HighlightFollowsGranularity) {
    using G = TaggingPopoverViewModel::Granularity;
    struct Case {
        std::optional<std::string> name;
        std::string address;
        bool useFrom;
        G granularity;
        QString text;
        QString highlighted;  // empty: none
    };
    const Case cases[] = {
        {std::string("Lumen News"), "news@lumen.example", false, G::exact,
         "From: Lumen News <news@lumen.example>", ""},
        {std::string("Lumen News"), "news@lumen.example", true, G::exact,
         "From: Lumen News <news@lumen.example>", "news@lumen.example"},
        {std::nullopt, "news@lumen.example", true, G::domain, "From: news@lumen.example", "lumen.example"},
        // the domain found first inside the display name, ignoring case
        {std::string("LUMEN.EXAMPLE team"), "a@lumen.example", true, G::domain,
         "From: LUMEN.EXAMPLE team <a@lumen.example>", "LUMEN.EXAMPLE"},
        {std::string("From"), "x@y.z", true, G::name, "From: From <x@y.z>", "From"},
        {std::string(""), "x@y.z", true, G::name, "From: x@y.z", ""},
        {std::nullopt, "x@y.z", true, G::name, "From: x@y.z", ""},
        {std::nullopt, "nodomain", true, G::domain, "From: nodomain", ""},
    };
    for (const Case& c : cases) {
        Message message = makeMessage("m", UUID::random(), "s", "", c.name, c.address);
        const auto label = triage::fromLabel(message, c.useFrom, c.granularity);
        EXPECT_EQ(label.text, c.text);
        // A negative highlightStart means no highlight.
        const QString highlighted = label.highlightStart < 0
                                        ? QString()
                                        : label.text.mid(label.highlightStart, label.highlightLength);
        EXPECT_EQ(highlighted, c.highlighted) << c.text.toStdString();
        // The name "From" is first found in the prefix at index 0, not in the display name after
        // it.
        if (c.highlighted == "From") {
            EXPECT_EQ(label.highlightStart, 0);  // the prefix's "From" comes first
        }
    }
}

// The argument counts the other matching messages besides this one, so 1 is singular and 0 drops
// the clause.
TEST(PreviewLine, PluralOnlyAboveOne) {
    EXPECT_EQ(triage::previewLine(0), "Will move this message.");
    EXPECT_EQ(triage::previewLine(1), "Will move this message + 1 other matching.");
    EXPECT_EQ(triage::previewLine(2), "Will move this message + 2 others matching.");
    EXPECT_EQ(triage::previewLine(1234), "Will move this message + 1234 others matching.");
}

TEST(DestinationTags, RoundTripAndReservedNames) {
    // Each destination, including a folder with an empty name, must come back equal after passing
    // through its tag.
    for (const RuleDestination& destination : {RuleDestination::spam(), RuleDestination::hide(),
                                               RuleDestination::folder(""), RuleDestination::folder("Work")})
        EXPECT_EQ(triage::destinationForTag(triage::destinationTag(destination)), destination);
    // A folder named like a tag cannot be told from what the tag stands for.
    EXPECT_EQ(
        triage::destinationForTag(triage::destinationTag(RuleDestination::folder("__quillharbor_spam__"))),
        RuleDestination::spam());
    // The create tag reads back as a folder with an empty name.
    EXPECT_EQ(triage::destinationForTag("__quillharbor_create__"), RuleDestination::folder(""));
}

TEST(PreviewKey, ChangesWithEveryChoiceEvenWhenTextShiftsAcrossParts) {
    TriageFixture fixture;
    // folderUnlocked mode lets the test set a folder destination below.
    TaggingPopoverViewModel vm(makeMessage("m", fixture.account()), fixture.env->ruleApplier(),
                               fixture.env->folderManager(), std::nullopt,
                               TaggingPopoverViewModel::Mode::folderUnlocked);
    std::vector<std::string> keys{triage::previewKey(vm)};
    // Records the key after each change and checks that it differs from the one just before.
    auto changed = [&](auto change) {
        change();
        keys.push_back(triage::previewKey(vm));
        EXPECT_NE(keys[keys.size() - 1], keys[keys.size() - 2]);
    };
    changed([&] { vm.setUseFrom(true); });
    changed([&] { vm.setFromGranularity(TaggingPopoverViewModel::Granularity::domain); });
    changed([&] { vm.setUseTo(true); });
    changed([&] { vm.setToGranularity(TaggingPopoverViewModel::Granularity::domain); });
    changed([&] { vm.setUseSubject(true); });
    changed([&] { vm.setSubjectText("x"); });
    changed([&] { vm.setBodyPhrase("true"); });
    // "x" + body off + "true" must not read like "xfalse" + body on + "".
    changed([&] {
        vm.setSubjectText("xfalse");
        vm.setUseBody(true);
        vm.setBodyPhrase("");
    });
    changed([&] { vm.setCombinator(Combinator::any); });
    changed([&] { vm.setDestination(RuleDestination::folder("A")); });
    // The pending folder name is left out of the key, so typing a new folder's name does not
    // change it.
    const std::string before = triage::previewKey(vm);
    vm.setPendingNewFolderName("typing");  // the new-folder field is not a choice of the rule
    EXPECT_EQ(triage::previewKey(vm), before);
}

}  // namespace
}  // namespace qh::test
