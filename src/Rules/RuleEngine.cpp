#include "Rules/RuleEngine.h"

#include <algorithm>

#include "Core/Text.h"

namespace qh {
namespace {

bool addressMatches(const AddressMatch& match, const EmailAddress& address) {
    const std::string wanted = lowercased(match.value);
    if (match.kind == AddressMatch::Kind::exact) return canonicallyEqual(address.address, wanted);
    const std::string_view domain = address.domain();
    if (canonicallyEqual(domain, wanted)) return true;
    if (domain.size() <= wanted.size()) return false;
    return domain[domain.size() - wanted.size() - 1] == '.' && canonicallyEqual(domain.substr(domain.size() - wanted.size()), wanted);
}

bool phraseMatches(std::string_view field, const std::string& phrase) {
    return !phrase.empty() && containsIgnoringCase(field, phrase);
}

}  // namespace

bool ClauseMatcher::matches(const RuleClause& clause, const Message& message) {
    switch (clause.kind()) {
        case RuleClause::Kind::from: return addressMatches(clause.addressMatch(), message.from);
        case RuleClause::Kind::to:
            return std::any_of(message.to.begin(), message.to.end(),
                               [&](const EmailAddress& a) { return addressMatches(clause.addressMatch(), a); });
        case RuleClause::Kind::fromNameContains:
            return !clause.phrase().empty() && message.from.displayName &&
                   phraseMatches(*message.from.displayName, clause.phrase());
        case RuleClause::Kind::subjectContains: return phraseMatches(message.subject, clause.phrase());
        case RuleClause::Kind::bodyContains: return phraseMatches(message.bodyText, clause.phrase());
    }
    return false;
}

std::optional<Rule> RuleEngine::firstMatch(const Message& message, const std::vector<Rule>& rules) {
    for (const auto& rule : rules) {
        if (rule.accountID != message.accountID) continue;
        const auto holds = [&](const RuleClause& c) { return ClauseMatcher::matches(c, message); };
        const bool caught = rule.combinator == Combinator::any
                                ? std::any_of(rule.clauses.begin(), rule.clauses.end(), holds)
                                : std::all_of(rule.clauses.begin(), rule.clauses.end(), holds);
        if (caught) return rule;
    }
    return std::nullopt;
}

}  // namespace qh
