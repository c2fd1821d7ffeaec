#pragma once

// The records that exist only on the cloud server's wire. APIClient names them as its own members
// (APIClient::UserResponse and so on). Answers decode with required keys present and non-null and
// unknown keys ignored; requests leave absent optionals out, never null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Date.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/MigrationSnapshot.h"
#include "Core/Rule.h"
#include "Core/UUID.h"

namespace qh::api {

// The signed-in user as the server sees it.
struct UserResponse {
    UUID id;
    std::optional<std::string> email;
    bool operator==(const UserResponse&) const = default;
};

// One connected mailbox as the server stores it; provider and status travel as plain text.
struct AccountResponse {
    UUID id;
    std::string provider;
    std::string emailAddress;
    std::string displayName;
    std::string status;
    int64_t pollingIntervalSeconds = 0;
    Date createdAt;
    Date updatedAt;
    bool operator==(const AccountResponse&) const = default;
};

// The answers of the two browser sign-in starts.
struct StartAppleSignInResponse {
    std::string authURL;
    std::string state;
    bool operator==(const StartAppleSignInResponse&) const = default;
};

struct StartGmailOAuthResponse {
    std::string authURL;
    std::string state;
    bool operator==(const StartGmailOAuthResponse&) const = default;
};

// The body of POST requests that carry no data: "{}".
struct EmptyBody {};

struct SignInWithAppleRequestBody {
    std::string identityToken;
    std::optional<std::string> deviceLabel;
};

struct SignInWithAppleResponseBody {
    std::string sessionToken;
    UserResponse user;
};

struct CreateAccountRequestBody {
    std::string provider;
    std::string emailAddress;
    std::string displayName;
    std::optional<int64_t> pollingIntervalSeconds;
    StoredCredentialsPayload credentials;
};

struct CreateRuleRequestBody {
    Combinator combinator = Combinator::any;
    std::vector<RuleClause> clauses;
    RuleDestination destination;
    std::optional<MessageID> createdFromMessageID;
    int64_t position = 0;
};

// No createdFromMessageID: an update never carries a source message.
struct UpdateRuleRequestBody {
    Combinator combinator = Combinator::any;
    std::vector<RuleClause> clauses;
    RuleDestination destination;
    int64_t position = 0;
};

struct PreviewRuleBody {
    Rule rule;
};

struct PreviewRuleResponse {
    int64_t count = 0;
};

struct FetchBodyResponseBody {
    std::string body;
};

struct CreateFolderBody {
    std::string name;
};

}  // namespace qh::api

namespace qh {

#define QH_API_CODEC(Type)                                                                   \
    template <>                                                                              \
    struct JsonCodec<api::Type> {                                                            \
        static Json encode(const api::Type& value, JsonStyle style);                         \
        static api::Type decode(const Json& json, JsonStyle style, const std::string& path); \
    };

QH_API_CODEC(UserResponse)
QH_API_CODEC(AccountResponse)
QH_API_CODEC(StartAppleSignInResponse)
QH_API_CODEC(StartGmailOAuthResponse)
QH_API_CODEC(EmptyBody)
QH_API_CODEC(SignInWithAppleRequestBody)
QH_API_CODEC(SignInWithAppleResponseBody)
QH_API_CODEC(CreateAccountRequestBody)
QH_API_CODEC(CreateRuleRequestBody)
QH_API_CODEC(UpdateRuleRequestBody)
QH_API_CODEC(PreviewRuleBody)
QH_API_CODEC(PreviewRuleResponse)
QH_API_CODEC(FetchBodyResponseBody)
QH_API_CODEC(CreateFolderBody)

#undef QH_API_CODEC

}  // namespace qh
