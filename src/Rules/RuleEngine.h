#pragma once

#include <optional>
#include <vector>

#include "Core/Message.h"
#include "Core/Rule.h"

namespace qh {

namespace ClauseMatcher {
// Whether the clause holds for the message.
bool matches(const RuleClause& clause, const Message& message);
}  // namespace ClauseMatcher

namespace RuleEngine {
// The first rule of the message's account, in list order, that catches the message.
std::optional<Rule> firstMatch(const Message& message, const std::vector<Rule>& rules);
}  // namespace RuleEngine

}  // namespace qh
