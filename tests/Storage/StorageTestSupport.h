#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Rule.h"

namespace qh::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qh-storage-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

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
