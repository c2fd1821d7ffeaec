#include "Core/Account.h"

namespace qh {

std::string_view toString(AccountStatus status) {
    switch (status) {
        case AccountStatus::active: return "active";
        case AccountStatus::needsReauth: return "needsReauth";
        case AccountStatus::syncing: return "syncing";
    }
    return "active";
}

std::optional<AccountStatus> accountStatusFromString(std::string_view raw) {
    for (auto status : allAccountStatuses)
        if (toString(status) == raw) return status;
    return std::nullopt;
}

AccountStatus JsonCodec<AccountStatus>::decode(const Json& json, JsonStyle style, const std::string& path) {
    return RawValueCodec<AccountStatus, toString, accountStatusFromString>::decode(json, style, path, "AccountStatus");
}

Json JsonCodec<Account>::encode(const Account& a, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", a.id)
        .put("provider", a.provider)
        .put("emailAddress", a.emailAddress)
        .put("displayName", a.displayName)
        .put("status", a.status)
        .put("pollingInterval", a.pollingInterval)
        .putOptional("syncCursorRaw", a.syncCursorRaw)
        .take();
}

Account JsonCodec<Account>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return Account{r.get<UUID>("id"),
                   r.get<ProviderKind>("provider"),
                   r.get<std::string>("emailAddress"),
                   r.get<std::string>("displayName"),
                   r.get<AccountStatus>("status"),
                   r.get<double>("pollingInterval"),
                   r.getOptional<std::string>("syncCursorRaw")};
}

}  // namespace qh
