#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Common/TempDir.h"
#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Rule.h"

namespace qh::test {

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Account makeAccount(std::string email, ProviderKind provider = ProviderKind::imap) {
    return Account{UUID::random(), provider, std::move(email), "Display", AccountStatus::active, 120, std::nullopt};
}

inline Rule makeRule(const UUID& accountID, Date createdAt, RuleDestination destination = RuleDestination::spam()) {
    return Rule{UUID::random(),
                accountID,
                Combinator::any,
                {RuleClause::from(AddressMatch::domain("example.com")), RuleClause::subjectContains("Offer")},
                createdAt,
                std::nullopt,
                std::move(destination),
                0};
}

inline AutoMoveLogEntry makeEntry(const UUID& accountID, Date movedAt, std::optional<UUID> ruleID = std::nullopt) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, "42"},
                            MessageSnapshot{EmailAddress{"a@example.com", "Ann"}, "Hello", Date{700000000.5}},
                            ruleID,
                            movedAt,
                            false,
                            RuleDestination::folder("Receipts")};
}

}  // namespace qh::test
