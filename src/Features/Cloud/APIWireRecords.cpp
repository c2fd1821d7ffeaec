/*
 * Converts each cloud-server wire record to and from JSON, with one JsonCodec specialization per
 * record. Every encode chains JsonObjectWriter calls, put for required fields and putOptional for
 * optional ones, then takes the built object. Every decode opens a JsonObjectReader on the
 * incoming value with the caller's style and path and reads each key with get or getOptional.
 * Records that nest others, such as the sign-in answer holding a user, hand the nested value to
 * that type's own codec through put and get. The two sign-in start answers share one pair of
 * helpers because their keys are identical.
 */
#include "Features/Cloud/APIWireRecords.h"

namespace qh {

using namespace api;

// The email key is written only when the optional holds a value, so a user without one encodes as
// an object with just "id".
Json JsonCodec<UserResponse>::encode(const UserResponse& v, JsonStyle style) {
    return JsonObjectWriter(style).put("id", v.id).putOptional("email", v.email).take();
}
UserResponse JsonCodec<UserResponse>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    // Braced initialisation fills fields in declaration order, so these reads must follow the
    // struct's member order; an absent email decodes as an empty optional.
    return {r.get<UUID>("id"), r.getOptional<std::string>("email")};
}

Json JsonCodec<AccountResponse>::encode(const AccountResponse& v, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", v.id)
        .put("provider", v.provider)
        .put("emailAddress", v.emailAddress)
        .put("displayName", v.displayName)
        .put("status", v.status)
        .put("pollingIntervalSeconds", v.pollingIntervalSeconds)
        .put("createdAt", v.createdAt)
        .put("updatedAt", v.updatedAt)
        .take();
}
AccountResponse JsonCodec<AccountResponse>::decode(const Json& json, JsonStyle style,
                                                   const std::string& path) {
    JsonObjectReader r(json, style, path);
    // The four string reads are matched to provider, emailAddress, displayName and status only by
    // position. Swapping two of them here or in the struct still compiles and silently mixes the
    // fields.
    return {r.get<UUID>("id"),
            r.get<std::string>("provider"),
            r.get<std::string>("emailAddress"),
            r.get<std::string>("displayName"),
            r.get<std::string>("status"),
            r.get<int64_t>("pollingIntervalSeconds"),
            r.get<Date>("createdAt"),
            r.get<Date>("updatedAt")};
}

namespace {
// Works for any record with authURL and state members; both the Apple and the Gmail start answers
// use it.
template <class T>
Json encodeStart(const T& v, JsonStyle style) {
    return JsonObjectWriter(style).put("authURL", v.authURL).put("state", v.state).take();
}
template <class T>
T decodeStart(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("authURL"), r.get<std::string>("state")};
}
}  // namespace

Json JsonCodec<StartAppleSignInResponse>::encode(const StartAppleSignInResponse& v, JsonStyle style) {
    return encodeStart(v, style);
}
StartAppleSignInResponse JsonCodec<StartAppleSignInResponse>::decode(const Json& json, JsonStyle style,
                                                                     const std::string& path) {
    return decodeStart<StartAppleSignInResponse>(json, style, path);
}
Json JsonCodec<StartGmailOAuthResponse>::encode(const StartGmailOAuthResponse& v, JsonStyle style) {
    return encodeStart(v, style);
}
StartGmailOAuthResponse JsonCodec<StartGmailOAuthResponse>::decode(const Json& json, JsonStyle style,
                                                                   const std::string& path) {
    return decodeStart<StartGmailOAuthResponse>(json, style, path);
}

// Always an empty object, whatever the style.
Json JsonCodec<EmptyBody>::encode(const EmptyBody&, JsonStyle) {
    return Json::object();
}
EmptyBody JsonCodec<EmptyBody>::decode(const Json& json, JsonStyle style, const std::string& path) {
    // No key is read, so whatever keys the incoming object holds are ignored and the result is
    // always an empty body.
    JsonObjectReader r(json, style, path);
    return {};
}

Json JsonCodec<SignInWithAppleRequestBody>::encode(const SignInWithAppleRequestBody& v, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("identityToken", v.identityToken)
        .putOptional("deviceLabel", v.deviceLabel)
        .take();
}
SignInWithAppleRequestBody JsonCodec<SignInWithAppleRequestBody>::decode(const Json& json, JsonStyle style,
                                                                         const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("identityToken"), r.getOptional<std::string>("deviceLabel")};
}

Json JsonCodec<SignInWithAppleResponseBody>::encode(const SignInWithAppleResponseBody& v, JsonStyle style) {
    // The user is encoded by UserResponse's codec and nested as an object under "user".
    return JsonObjectWriter(style).put("sessionToken", v.sessionToken).put("user", v.user).take();
}
SignInWithAppleResponseBody JsonCodec<SignInWithAppleResponseBody>::decode(const Json& json, JsonStyle style,
                                                                           const std::string& path) {
    JsonObjectReader r(json, style, path);
    // Decoding the user goes through the UserResponse codec above with the same style, so its
    // email stays optional there too.
    return {r.get<std::string>("sessionToken"), r.get<UserResponse>("user")};
}

Json JsonCodec<CreateAccountRequestBody>::encode(const CreateAccountRequestBody& v, JsonStyle style) {
    // pollingIntervalSeconds is the only optional key here and is left out when empty; credentials
    // are nested as a StoredCredentialsPayload value.
    return JsonObjectWriter(style)
        .put("provider", v.provider)
        .put("emailAddress", v.emailAddress)
        .put("displayName", v.displayName)
        .putOptional("pollingIntervalSeconds", v.pollingIntervalSeconds)
        .put("credentials", v.credentials)
        .take();
}
CreateAccountRequestBody JsonCodec<CreateAccountRequestBody>::decode(const Json& json, JsonStyle style,
                                                                     const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("provider"), r.get<std::string>("emailAddress"),
            r.get<std::string>("displayName"), r.getOptional<int64_t>("pollingIntervalSeconds"),
            r.get<StoredCredentialsPayload>("credentials")};
}

Json JsonCodec<CreateRuleRequestBody>::encode(const CreateRuleRequestBody& v, JsonStyle style) {
    // Only createdFromMessageID may be omitted; the other four keys are always written.
    return JsonObjectWriter(style)
        .put("combinator", v.combinator)
        .put("clauses", v.clauses)
        .put("destination", v.destination)
        .putOptional("createdFromMessageID", v.createdFromMessageID)
        .put("position", v.position)
        .take();
}
CreateRuleRequestBody JsonCodec<CreateRuleRequestBody>::decode(const Json& json, JsonStyle style,
                                                               const std::string& path) {
    JsonObjectReader r(json, style, path);
    // Reads follow the struct's member order; position is read as a 64-bit integer.
    return {r.get<Combinator>("combinator"), r.get<std::vector<RuleClause>>("clauses"),
            r.get<RuleDestination>("destination"), r.getOptional<MessageID>("createdFromMessageID"),
            r.get<int64_t>("position")};
}

Json JsonCodec<UpdateRuleRequestBody>::encode(const UpdateRuleRequestBody& v, JsonStyle style) {
    // The same keys as the create body, minus createdFromMessageID.
    return JsonObjectWriter(style)
        .put("combinator", v.combinator)
        .put("clauses", v.clauses)
        .put("destination", v.destination)
        .put("position", v.position)
        .take();
}
UpdateRuleRequestBody JsonCodec<UpdateRuleRequestBody>::decode(const Json& json, JsonStyle style,
                                                               const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<Combinator>("combinator"), r.get<std::vector<RuleClause>>("clauses"),
            r.get<RuleDestination>("destination"), r.get<int64_t>("position")};
}

Json JsonCodec<PreviewRuleBody>::encode(const PreviewRuleBody& v, JsonStyle style) {
    // Sends the whole rule under a single "rule" key rather than spreading its fields at the top
    // level.
    return JsonObjectWriter(style).put("rule", v.rule).take();
}
PreviewRuleBody JsonCodec<PreviewRuleBody>::decode(const Json& json, JsonStyle style,
                                                   const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<Rule>("rule")};
}

Json JsonCodec<PreviewRuleResponse>::encode(const PreviewRuleResponse& v, JsonStyle style) {
    return JsonObjectWriter(style).put("count", v.count).take();
}
PreviewRuleResponse JsonCodec<PreviewRuleResponse>::decode(const Json& json, JsonStyle style,
                                                           const std::string& path) {
    JsonObjectReader r(json, style, path);
    return {r.get<int64_t>("count")};
}

Json JsonCodec<FetchBodyResponseBody>::encode(const FetchBodyResponseBody& v, JsonStyle style) {
    return JsonObjectWriter(style).put("body", v.body).take();
}
FetchBodyResponseBody JsonCodec<FetchBodyResponseBody>::decode(const Json& json, JsonStyle style,
                                                               const std::string& path) {
    JsonObjectReader r(json, style, path);
    // The body arrives as one string under "body" and is returned unchanged.
    return {r.get<std::string>("body")};
}

Json JsonCodec<CreateFolderBody>::encode(const CreateFolderBody& v, JsonStyle style) {
    return JsonObjectWriter(style).put("name", v.name).take();
}
CreateFolderBody JsonCodec<CreateFolderBody>::decode(const Json& json, JsonStyle style,
                                                     const std::string& path) {
    JsonObjectReader r(json, style, path);
    // Only the folder name is sent; the body has no other keys.
    return {r.get<std::string>("name")};
}

}  // namespace qh
