#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/UUID.h"

namespace qh {

enum class AccountStatus { active, needsReauth, syncing };

inline constexpr std::array<AccountStatus, 3> allAccountStatuses{AccountStatus::active, AccountStatus::needsReauth,
                                                                  AccountStatus::syncing};
std::string_view toString(AccountStatus status);
std::optional<AccountStatus> accountStatusFromString(std::string_view raw);

struct Account {
    UUID id;
    ProviderKind provider = ProviderKind::gmail;
    std::string emailAddress;
    std::string displayName;
    AccountStatus status = AccountStatus::active;
    double pollingInterval = 180;  // seconds
    std::optional<std::string> syncCursorRaw;

    bool operator==(const Account&) const = default;
};

template <>
struct JsonCodec<AccountStatus> {
    static Json encode(AccountStatus value, JsonStyle) { return std::string(toString(value)); }
    static AccountStatus decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<Account> {
    static Json encode(const Account& value, JsonStyle style);
    static Account decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh
