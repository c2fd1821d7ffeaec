#include "Rules/RuleEngine.h"

#include <string_view>

#include "Core/Text.h"

namespace qh {
namespace {

using detail::asciiLower;

// ASCII shortcut for "text equals lowercased(value)"; both texts are ASCII.
bool asciiEqualsLowered(std::string_view text, std::string_view value) noexcept {
    if (text.size() != value.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != asciiLower(value[i])) return false;
    }
    return true;
}

bool exactMatches(std::string_view address, std::string_view value) {
    if (detail::isASCII(address) && detail::isASCII(value)) return asciiEqualsLowered(address, value);
    return canonicallyEqual(address, lowercased(value));
}

// The domain equals the value, or ends with a dot followed by it. A dot never takes part in a
// canonical composition, so the text after any dot can be compared on its own.
bool domainMatches(std::string_view domain, std::string_view value) {
    if (detail::isASCII(domain) && detail::isASCII(value)) {
        if (asciiEqualsLowered(domain, value)) return true;
        if (domain.size() <= value.size()) return false;
        const size_t tail = domain.size() - value.size();
        return domain[tail - 1] == '.' && asciiEqualsLowered(domain.substr(tail), value);
    }
    const std::string wanted = lowercased(value);
    if (canonicallyEqual(domain, wanted)) return true;
    for (size_t dot = domain.rfind('.'); dot != std::string_view::npos; dot = domain.rfind('.', dot - 1)) {
        if (canonicallyEqual(domain.substr(dot + 1), wanted)) return true;
        if (dot == 0) break;
    }
    return false;
}

bool addressMatches(const AddressMatch& match, const EmailAddress& address) {
    return match.kind == AddressMatch::Kind::exact ? exactMatches(address.address, match.value)
                                                   : domainMatches(address.domain(), match.value);
}

bool phraseMatches(std::string_view field, std::string_view phrase) {
    return !phrase.empty() && containsIgnoringCase(field, phrase);
}

bool catches(const Rule& rule, const Message& message) {
    if (rule.combinator == Combinator::any) {
        for (const RuleClause& clause : rule.clauses) {
            if (ClauseMatcher::matches(clause, message)) return true;
        }
        return false;
    }
    for (const RuleClause& clause : rule.clauses) {
        if (!ClauseMatcher::matches(clause, message)) return false;
    }
    return true;
}

}  // namespace

bool ClauseMatcher::matches(const RuleClause& clause, const Message& message) {
    switch (clause.kind()) {
        case RuleClause::Kind::from: return addressMatches(clause.addressMatch(), message.from);
        case RuleClause::Kind::to:
            for (const EmailAddress& recipient : message.to) {
                if (addressMatches(clause.addressMatch(), recipient)) return true;
            }
            return false;
        case RuleClause::Kind::fromNameContains:
            return !clause.phrase().empty() && message.from.displayName &&
                   containsIgnoringCase(*message.from.displayName, clause.phrase());
        case RuleClause::Kind::subjectContains: return phraseMatches(message.subject, clause.phrase());
        case RuleClause::Kind::bodyContains: return phraseMatches(message.bodyText, clause.phrase());
    }
    return false;
}

std::optional<Rule> RuleEngine::firstMatch(const Message& message, const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) {
        if (rule.accountID == message.accountID && catches(rule, message)) return rule;
    }
    return std::nullopt;
}

}  // namespace qh
