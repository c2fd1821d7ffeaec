// The rule index against the rule engine it stands in for: the same first rule for every message,
// over texts chosen where Unicode case and canonical rules make a byte search go wrong.
#include "Rules/RuleIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Rules/RuleEngine.h"

namespace qh {
namespace {

// About one rule in eight, with random() % 8 equal to 0, gets this account. Messages always use
// kAccount, so such a rule must never be the answer.
const UUID kAccount = *UUID::fromString("11111111-1111-1111-1111-111111111111");
const UUID kOtherAccount = *UUID::fromString("22222222-2222-2222-2222-222222222222");

// The sender and recipient pool mixes upper case, canonical pairs, malformed addresses (no '@',
// two '@', empty) and an ill-formed byte.
const std::vector<std::string> kAddresses{
    "bob@example.com", "Bob@Example.com", "jose\u0301@example.com", "jos\u00E9@example.com", "a@mail.example.com",
    "a@example.com.evil", "a@", "a", "", "x@ex\u00E4mple.de", "x@exa\u0308mple.de", "a@b@c.d", "x@.example.com",
    "x@example.", "\u0130@x.tr", "i\u0307@x.tr", "u@mail.EXAMPLE.com", "\xFF@bad.example"};
// Clause values include the empty string, values that contain '@', partial labels such as
// "mple.com", and a trailing dot, so suffix and boundary rules are exercised.
const std::vector<std::string> kAddressValues{
    "bob@example.com", "BOB@EXAMPLE.COM", "JOS\u00C9@EXAMPLE.COM", "example.com", "EXAMPLE.COM", "com", "",
    "mple.com", "ex\u00E4mple.de", "EX\u00C4MPLE.DE", "b@c.d", "c.d", ".com", "@example.com", "\u0130@x.tr",
    "x.tr", "a", "example.", "mail.example.com", "\xFF@bad.example", "bad.example"};
// Words chosen where folding expands or differs by letter (sharp s, ligatures, sigma forms, dotted
// I), plus canonical pairs, a lone combining mark, CJK text and a truncated UTF-8 byte.
const std::vector<std::string> kWords{
    "ref-1", "REF-1", "ref-12", "stra\u00DFe", "STRASSE", "ss", "s", "caf\u00E9", "cafe", "cafe\u0301", "e\u0301",
    "\u0301", "\uFB01nance", "fi", "\u0130stanbul", "i\u0307", "\u03C3", "\u03A3", "\u03C2", "\u043F\u0440\u0438\u0432\u0435\u0442",
    "\u041F\u0420\u0418\u0412\u0415\u0422", "\u65E5\u672C", "\u65E5\u672C\u8A9E", " ", "a b", "\u212A", "k",
    "\u212B", "\u00E5", "A\u030A", "\u1E9E", "\U0001F600", "invoice", "INVOICE 7", "\xC3", "Gr\u00FC\u00DFe"};

std::string text(std::mt19937& random, int maxWords) {
    std::string result;
    const int count = std::uniform_int_distribution<int>(0, maxWords)(random);
    for (int i = 0; i < count; ++i) {
        result += kWords[random() % kWords.size()];
        if (random() % 3) result += random() % 2 ? " " : "";
    }
    return result;
}

// Weights are 1/9 for each address kind and for the name, and 2/9 each for subject and body. A
// phrase is one word three times in four; otherwise it is text of up to two words, which can be
// empty.
RuleClause clause(std::mt19937& random) {
    auto value = [&] { return kAddressValues[random() % kAddressValues.size()]; };
    auto phrase = [&] { return random() % 4 ? kWords[random() % kWords.size()] : text(random, 2); };
    switch (random() % 9) {
        case 0: return RuleClause::from(AddressMatch::exact(value()));
        case 1: return RuleClause::from(AddressMatch::domain(value()));
        case 2: return RuleClause::to(AddressMatch::exact(value()));
        case 3: return RuleClause::to(AddressMatch::domain(value()));
        case 4: return RuleClause::fromNameContains(phrase());
        case 5:
        case 6: return RuleClause::subjectContains(phrase());
        default: return RuleClause::bodyContains(phrase());
    }
}

TEST(RuleIndexTest, GivesTheRuleEngineAnswerForEveryMessage) {
    // The seed is fixed, so a failure reproduces and the round and message numbers in the
    // assertion locate it.
    std::mt19937 random(20261213);
    for (int round = 0; round < 200; ++round) {
        std::vector<Rule> rules;
        // From 0 to 40 rules, each with 0 to 3 clauses, so clause-less rules under both
        // combinators occur. The position equals the list index, so it identifies the rule.
        const int ruleCount = std::uniform_int_distribution<int>(0, 40)(random);
        for (int r = 0; r < ruleCount; ++r) {
            std::vector<RuleClause> clauses;
            const int clauseCount = std::uniform_int_distribution<int>(0, 3)(random);
            for (int c = 0; c < clauseCount; ++c) clauses.push_back(clause(random));
            rules.push_back(Rule{UUID::random(), random() % 8 ? kAccount : kOtherAccount,
                                 random() % 2 ? Combinator::any : Combinator::all, std::move(clauses), Date{0},
                                 std::nullopt, RuleDestination::hide(), r});
        }
        const RuleIndex index(rules);
        for (int m = 0; m < 50; ++m) {
            std::vector<EmailAddress> to;
            for (int t = static_cast<int>(random() % 3); t > 0; --t)
                to.push_back(EmailAddress{kAddresses[random() % kAddresses.size()], std::nullopt});
            std::optional<std::string> name;
            if (random() % 4) name = text(random, 3);
            const Message message{MessageID{ProviderKind::imap, std::to_string(m)},
                                  kAccount,
                                  EmailAddress{kAddresses[random() % kAddresses.size()], name},
                                  std::move(to),
                                  text(random, 4),
                                  text(random, 30),
                                  Date{0}};
            const auto expected = RuleEngine::firstMatch(message, rules);
            const Rule* found = index.firstMatch(message);
            // -1 stands for "no rule", so a match on one side against none on the other also fails
            // the check.
            ASSERT_EQ(found ? found->position : -1, expected ? expected->position : -1)
                << "round " << round << ", message " << m;
        }
    }
}

// Phrases too many and too long for one automaton are searched one by one, with the same answers.
TEST(RuleIndexTest, ManyLongPhrasesGiveTheSameAnswers) {
    std::mt19937 random(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789-";
    auto phrase = [&] {
        std::string result;
        for (int i = 0; i < 80; ++i) result += letters[random() % letters.size()];
        return result;
    };
    std::vector<Rule> rules;
    std::vector<std::string> phrases;
    // Builds 3000 any-rules, each holding a single 80-character body phrase drawn from lowercase
    // letters, digits and '-'.
    for (int r = 0; r < 3000; ++r) {
        phrases.push_back(phrase());
        rules.push_back(Rule{UUID::random(), kAccount, Combinator::any, {RuleClause::bodyContains(phrases.back())},
                             Date{0}, std::nullopt, RuleDestination::hide(), r});
    }
    const RuleIndex index(rules);
    for (const std::string& body : {std::string("nothing here"), "x " + phrases[2999] + " y",
                                    "\u00C9" + phrases[1500].substr(1) + phrases[10]}) {
        const Message message{MessageID{ProviderKind::imap, "1"}, kAccount, EmailAddress{"a@b.c", std::nullopt}, {}, "",
                              body, Date{0}};
        const auto expected = RuleEngine::firstMatch(message, rules);
        const Rule* found = index.firstMatch(message);
        EXPECT_EQ(found ? found->position : -1, expected ? expected->position : -1) << body;
    }
}

}  // namespace
}  // namespace qh
