#pragma once

#include <string>
#include <string_view>

namespace qh {

// Unicode text functions on UTF-8. Invalid byte sequences count as U+FFFD.

// The full Unicode lower-case mapping, without locale.
std::string lowercased(std::string_view text);
// Whether `haystack` contains `needle`, ignoring letter case and nothing else; canonically
// equivalent forms count as the same. An empty needle is contained nowhere.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// Equality under canonical equivalence; letter case counts.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Order by Unicode scalar values after canonical normalisation; letter case counts.
bool canonicalLess(std::string_view a, std::string_view b);

}  // namespace qh
