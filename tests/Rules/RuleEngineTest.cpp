/*
 * Checks rule matching at two levels. Parameterized cases put single clauses through
 * ClauseMatcher::matches, covering the sender address, the recipients and phrase searches. Each
 * case is also run through a one-rule RuleIndex, which must give the same answer. Plain tests then
 * run RuleEngine::firstMatch over lists of rules, covering combinators, the account filter and
 * list order. All messages come from the same helper, so only the fields under test differ between
 * cases.
 */
#include "Rules/RuleEngine.h"
#include "Rules/RuleIndex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qh {
namespace {

// Every message built here belongs to kAccount. Rules on kOtherAccount are expected never to
// catch, even when all their clauses hold.
const UUID kAccount = *UUID::fromString("11111111-1111-1111-1111-111111111111");
const UUID kOtherAccount = *UUID::fromString("22222222-2222-2222-2222-222222222222");

// Addresses are kept exactly as given, as they would be after decoding from JSON.
EmailAddress address(std::string text, std::optional<std::string> displayName = std::nullopt) {
    // Nothing is folded or normalized on this side, so cases such as exactSenderStoredUpperCase
    // reach the matcher with the sender's case exactly as written.
    return EmailAddress{std::move(text), std::move(displayName)};
}

Message message(EmailAddress from, std::vector<EmailAddress> to = {}, std::string subject = "",
                std::string body = "") {
    // The id, account and date are the same for every message, so a case's outcome can only come
    // from the sender, recipients, subject or body it sets.
    return Message{MessageID{ProviderKind::imap, "1"}, kAccount, std::move(from), std::move(to),
                   std::move(subject), std::move(body), Date{0}};
}

// One parameter row: the name doubles as the test-name suffix, and expected is what both the
// matcher and the index must answer.
struct ClauseCase {
    std::string name;
    RuleClause clause;
    Message message;
    bool expected;
};

// gtest prints a failing parameter with this, so a failure shows the case name rather than a byte
// dump of the structs.
void PrintTo(const ClauseCase& c, std::ostream* os) { *os << c.name; }

class ClauseMatcherTest : public testing::TestWithParam<ClauseCase> {};

TEST_P(ClauseMatcherTest, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(ClauseMatcher::matches(c.clause, c.message), c.expected);
    // The index that polls use answers alike.
    const RuleIndex index({Rule{UUID::random(), kAccount, Combinator::any, {c.clause}, Date{0}, std::nullopt,
                                RuleDestination::spam(), 0}});
    // A single any-rule for the message's own account catches exactly when its one clause holds,
    // so a non-null answer must equal the clause result.
    EXPECT_EQ(index.firstMatch(c.message) != nullptr, c.expected);
}

// gtest requires the names within one instantiation to be unique and made only of letters, digits
// and underscores.
std::string caseName(const testing::TestParamInfo<ClauseCase>& info) { return info.param.name; }

// Has the display name "Bob Builder" but no recipients, subject or body, so recipient clauses and
// subject or body phrases never hold for it.
const Message kBob = message(address("bob@example.com", "Bob Builder"));

INSTANTIATE_TEST_SUITE_P(
    SenderAddress, ClauseMatcherTest,
    testing::Values(
        ClauseCase{"exactSame", RuleClause::from(AddressMatch::makeExact("bob@example.com")), kBob, true},
        ClauseCase{"exactFactoryUpperCase", RuleClause::from(AddressMatch::makeExact("Bob@Example.COM")), kBob, true},
        ClauseCase{"exactBuiltUpperCase", RuleClause::from(AddressMatch::exact("BOB@EXAMPLE.COM")), kBob, true},
        ClauseCase{"exactOther", RuleClause::from(AddressMatch::exact("bo@example.com")), kBob, false},
        ClauseCase{"exactSenderStoredUpperCase", RuleClause::from(AddressMatch::exact("bob@example.com")),
                   message(address("Bob@example.com")), false},
        ClauseCase{"exactCanonicalForms", RuleClause::from(AddressMatch::exact("jos\u00E9@example.com")),
                   message(address("jose\u0301@example.com")), true},
        ClauseCase{"exactNonAsciiUpperCaseClause", RuleClause::from(AddressMatch::exact("JOS\u00C9@EXAMPLE.COM")),
                   message(address("jos\u00E9@example.com")), true},
        ClauseCase{"exactAccentsCount", RuleClause::from(AddressMatch::exact("jose@example.com")),
                   message(address("jos\u00E9@example.com")), false},
        ClauseCase{"domainSame", RuleClause::from(AddressMatch::makeDomain("example.com")), kBob, true},
        ClauseCase{"domainSubdomain", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("news@mail.example.com")), true},
        ClauseCase{"domainSameLettersNoDot", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("x@badexample.com")), false},
        ClauseCase{"domainContinuesAfter", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("x@example.com.evil")), false},
        ClauseCase{"domainParentNotCovered", RuleClause::from(AddressMatch::makeDomain("mail.example.com")), kBob,
                   false},
        ClauseCase{"domainBuiltUpperCase", RuleClause::from(AddressMatch::domain("EXAMPLE.Com")), kBob, true},
        ClauseCase{"domainSenderStoredUpperCase", RuleClause::from(AddressMatch::domain("example.com")),
                   message(address("bob@EXAMPLE.com")), false},
        ClauseCase{"domainWithAtSign", RuleClause::from(AddressMatch::makeDomain("@example.com")), kBob, false},
        ClauseCase{"domainOfAddressWithoutAtSign", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("example.com")), false},
        ClauseCase{"domainAfterFirstAtSign", RuleClause::from(AddressMatch::makeDomain("c.com")),
                   message(address("a@b@c.com")), false},
        ClauseCase{"domainCanonicalForms", RuleClause::from(AddressMatch::makeDomain("CAF\u00C9.fr")),
                   message(address("x@news.cafe\u0301.fr")), true},
        ClauseCase{"domainAsciiValueNonAsciiSender", RuleClause::from(AddressMatch::makeDomain("fr")),
                   message(address("x@caf\u00E9.fr")), true},
        ClauseCase{"domainNonAsciiNoDot", RuleClause::from(AddressMatch::makeDomain("\u00E9.fr")),
                   message(address("x@xe\u0301.fr")), false},
        ClauseCase{"domainAccentsCount", RuleClause::from(AddressMatch::makeDomain("cafe.fr")),
                   message(address("x@caf\u00E9.fr")), false},
        ClauseCase{"domainIllFormedBytes", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("x@\xFF" "example.com")), false},
        ClauseCase{"domainIllFormedBytesBeforeDot", RuleClause::from(AddressMatch::makeDomain("example.com")),
                   message(address("x@\xFF.example.com")), true}),
    caseName);

// Two recipients, so the rows can show that a hit on either one is enough, including the second
// recipient reached through a subdomain.
const Message kTwoRecipients =
    message(address("bob@example.com"), {address("alice@first.org"), address("carol@team.second.org")});

// To-clauses look only at recipients: the sender's own address never satisfies them, and kBob,
// with none, satisfies no to-clause.
INSTANTIATE_TEST_SUITE_P(
    Recipients, ClauseMatcherTest,
    testing::Values(
        ClauseCase{"exactFirst", RuleClause::to(AddressMatch::makeExact("alice@first.org")), kTwoRecipients, true},
        ClauseCase{"exactSecond", RuleClause::to(AddressMatch::makeExact("Carol@Team.Second.org")), kTwoRecipients,
                   true},
        ClauseCase{"exactNone", RuleClause::to(AddressMatch::makeExact("bob@example.com")), kTwoRecipients, false},
        ClauseCase{"domainSecond", RuleClause::to(AddressMatch::makeDomain("second.org")), kTwoRecipients, true},
        ClauseCase{"exactNoRecipients", RuleClause::to(AddressMatch::makeExact("bob@example.com")), kBob, false},
        ClauseCase{"domainNoRecipients", RuleClause::to(AddressMatch::makeDomain("example.com")), kBob, false}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Phrases, ClauseMatcherTest,
    testing::Values(
        ClauseCase{"nameOtherCase", RuleClause::fromNameContains("BUILDER"), kBob, true},
        ClauseCase{"nameAbsent", RuleClause::fromNameContains("bob"), message(address("bob@example.com")), false},
        ClauseCase{"nameEmptyPhrase", RuleClause::fromNameContains(""), kBob, false},
        ClauseCase{"nameEmptyPhraseEmptyName", RuleClause::fromNameContains(""),
                   message(address("bob@example.com", "")), false},
        ClauseCase{"nameNotAddress", RuleClause::fromNameContains("example"), kBob, false},
        ClauseCase{"subjectOtherCase", RuleClause::subjectContains("newsletter"),
                   message(address("a@b.c"), {}, "Weekly NEWSLETTER #12"), true},
        ClauseCase{"subjectEmptyPhrase", RuleClause::subjectContains(""), message(address("a@b.c"), {}, "x"), false},
        ClauseCase{"subjectPhraseNotTrimmed", RuleClause::subjectContains("news "),
                   message(address("a@b.c"), {}, "weekly news"), false},
        ClauseCase{"subjectSpacesCount", RuleClause::subjectContains("weekly news"),
                   message(address("a@b.c"), {}, "weekly  news"), false},
        ClauseCase{"subjectAccentsCount", RuleClause::subjectContains("cafe"),
                   message(address("a@b.c"), {}, "Caf\u00E9 news"), false},
        ClauseCase{"subjectOtherCaseWithAccents", RuleClause::subjectContains("caf\u00E9"),
                   message(address("a@b.c"), {}, "CAFE\u0301 NEWS"), true},
        ClauseCase{"bodyFullCaseFolding", RuleClause::bodyContains("stra\u00DFe"),
                   message(address("a@b.c"), {}, "", "Hauptstrasse 1 / HAUPTSTRASSE 2"), true},
        ClauseCase{"bodyAbsent", RuleClause::bodyContains("unsubscribe"),
                   message(address("a@b.c"), {}, "unsubscribe", "hello"), false},
        ClauseCase{"bodyEmpty", RuleClause::bodyContains("x"), message(address("a@b.c")), false},
        ClauseCase{"bodyIllFormedBytes", RuleClause::bodyContains("PRICE"),
                   message(address("a@b.c"), {}, "", "\xC3 price \xE2\x82"), true}),
    caseName);

// The id is random, so comparing a returned rule with the given one checks that the same rule
// comes back. Position defaults to 0 to show it plays no part in choosing.
Rule rule(Combinator combinator, std::vector<RuleClause> clauses, UUID account = kAccount, int64_t position = 0) {
    return Rule{UUID::random(), account, combinator, std::move(clauses), Date{0}, std::nullopt,
                RuleDestination::spam(), position};
}

// Holds for kBob because the sender's domain is example.com.
const RuleClause kHolds = RuleClause::from(AddressMatch::makeDomain("example.com"));
// Fails for kBob because its subject is empty.
const RuleClause kFails = RuleClause::subjectContains("never there");

TEST(RuleEngineTest, EmptyListGivesNoRule) { EXPECT_EQ(RuleEngine::firstMatch(kBob, {}), std::nullopt); }

TEST(RuleEngineTest, CombinatorsDecideByClauses) {
    struct Case {
        const char* name;
        Rule rule;
        bool caught;
    };
    // An any-rule with no clauses catches nothing, while an all-rule with no clauses catches every
    // message of its account. Neither catches a message of another account.
    const std::vector<Case> cases{
        {"anyOneHolds", rule(Combinator::any, {kFails, kHolds}), true},
        {"anyNoneHolds", rule(Combinator::any, {kFails, kFails}), false},
        {"anyEmpty", rule(Combinator::any, {}), false},
        {"allHold", rule(Combinator::all, {kHolds, kHolds}), true},
        {"allOneFails", rule(Combinator::all, {kHolds, kFails}), false},
        {"allEmpty", rule(Combinator::all, {}), true},
        {"allEmptyOtherAccount", rule(Combinator::all, {}, kOtherAccount), false},
        {"otherAccountAllHold", rule(Combinator::any, {kHolds}, kOtherAccount), false},
    };
    for (const auto& c : cases) {
        const auto result = RuleEngine::firstMatch(kBob, {c.rule});
        EXPECT_EQ(result.has_value(), c.caught) << c.name;
        if (result) {
            // firstMatch returns the whole rule, and it must be equal to the one that was passed
            // in.
            EXPECT_EQ(*result, c.rule) << c.name;
        }
    }
}

TEST(RuleEngineTest, EarliestCatchingRuleOfTheAccountWins) {
    const Rule otherAccount = rule(Combinator::all, {kHolds}, kOtherAccount);
    const Rule missing = rule(Combinator::any, {kFails});
    const Rule first = rule(Combinator::any, {kHolds}, kAccount, 9);
    const Rule second = rule(Combinator::all, {kHolds}, kAccount, 1);
    // otherAccount comes first and holds, but is skipped because of its account, and missing does
    // not hold. first then wins over second although its position, 9, is larger.
    const auto result = RuleEngine::firstMatch(kBob, {otherAccount, missing, first, second});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, first.id);  // list order decides, not position
    // If no rule of the message's account catches, the result is empty, even though otherAccount's
    // clause holds.
    EXPECT_EQ(RuleEngine::firstMatch(kBob, {otherAccount, missing}), std::nullopt);
}

}  // namespace
}  // namespace qh
