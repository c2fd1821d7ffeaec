#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Message.h"
#include "Core/Rule.h"

namespace qh {

class PhraseMatcher;

// One account's rules prepared for many messages, as a poll checks them: every distinct clause is
// tested once per message, exact addresses and domains through hash tables and the phrases of
// each field in one pass over it, and then the rules are read in list order. firstMatch gives what
// RuleEngine::firstMatch gives for the same list.
class RuleIndex {
public:
    explicit RuleIndex(std::vector<Rule> rules);
    ~RuleIndex();
    RuleIndex(const RuleIndex&) = delete;
    RuleIndex& operator=(const RuleIndex&) = delete;

    // The first rule of the message's account, in list order, that catches the message; none when
    // no rule does. Safe to call from several threads at once.
    const Rule* firstMatch(const Message& message) const;

    const std::vector<Rule>& rules() const { return rules_; }

private:
    struct TransparentHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // Canonical form of the lower-cased clause value to the clauses testing it.
    using AddressTable = std::unordered_map<std::string, std::vector<uint32_t>, TransparentHash, std::equal_to<>>;

    struct RuleEntry {
        bool all = false;
        uint32_t firstClause = 0;  // into clauseAtoms_
        uint32_t clauseCount = 0;
    };

    uint32_t atomFor(const RuleClause& clause);
    void markAddress(const AddressTable& exact, const AddressTable& domains, const EmailAddress& address,
                     std::vector<uint8_t>& truth) const;

    std::vector<Rule> rules_;
    std::vector<RuleEntry> entries_;
    std::vector<uint32_t> clauseAtoms_;
    uint32_t atomCount_ = 0;
    std::unordered_map<std::string, uint32_t> atomsByClause_;  // while building
    AddressTable fromExact_, fromDomain_, toExact_, toDomain_;
    std::unique_ptr<PhraseMatcher> fromName_, subject_, body_;
};

}  // namespace qh
