#include "Core/CredentialStores.h"

namespace qh {

Json JsonCodec<TokenSet>::encode(const TokenSet& t, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("accessToken", t.accessToken)
        .put("refreshToken", t.refreshToken)
        .put("expiresAt", t.expiresAt)
        .take();
}

TokenSet JsonCodec<TokenSet>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return TokenSet{r.get<std::string>("accessToken"), r.get<std::string>("refreshToken"), r.get<Date>("expiresAt")};
}

Json JsonCodec<IMAPCredentialBundle>::encode(const IMAPCredentialBundle& b, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("host", b.host)
        .put("port", b.port)
        .put("username", b.username)
        .put("password", b.password)
        .take();
}

IMAPCredentialBundle JsonCodec<IMAPCredentialBundle>::decode(const Json& json, JsonStyle style,
                                                             const std::string& path) {
    JsonObjectReader r(json, style, path);
    return IMAPCredentialBundle{r.get<std::string>("host"), r.get<int64_t>("port"), r.get<std::string>("username"),
                                r.get<std::string>("password")};
}

}  // namespace qh
