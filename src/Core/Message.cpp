#include "Core/Message.h"

#include "Core/Text.h"

namespace qh {

std::string_view toString(ProviderKind kind) {
    switch (kind) {
        case ProviderKind::gmail: return "gmail";
        case ProviderKind::imap: return "imap";
    }
    return "gmail";
}

std::optional<ProviderKind> providerKindFromString(std::string_view raw) {
    if (raw == "gmail") return ProviderKind::gmail;
    if (raw == "imap") return ProviderKind::imap;
    return std::nullopt;
}

EmailAddress EmailAddress::make(std::string_view address, std::optional<std::string> displayName) {
    return EmailAddress{lowercased(address), std::move(displayName)};
}

std::string_view EmailAddress::domain() const {
    const auto at = address.find('@');
    if (at == std::string::npos) return {};
    return std::string_view(address).substr(at + 1);
}

ProviderKind JsonCodec<ProviderKind>::decode(const Json& json, JsonStyle style, const std::string& path) {
    return RawValueCodec<ProviderKind, toString, providerKindFromString>::decode(json, style, path, "ProviderKind");
}

Json JsonCodec<EmailAddress>::encode(const EmailAddress& value, JsonStyle style) {
    return JsonObjectWriter(style).put("address", value.address).putOptional("displayName", value.displayName).take();
}

EmailAddress JsonCodec<EmailAddress>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return EmailAddress{r.get<std::string>("address"), r.getOptional<std::string>("displayName")};
}

Json JsonCodec<MessageID>::encode(const MessageID& value, JsonStyle style) {
    return JsonObjectWriter(style).put("provider", value.provider).put("value", value.value).take();
}

MessageID JsonCodec<MessageID>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return MessageID{r.get<ProviderKind>("provider"), r.get<std::string>("value")};
}

Json JsonCodec<Message>::encode(const Message& m, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", m.id)
        .put("accountID", m.accountID)
        .put("from", m.from)
        .put("to", m.to)
        .put("subject", m.subject)
        .put("bodyText", m.bodyText)
        .put("receivedAt", m.receivedAt)
        .take();
}

Message JsonCodec<Message>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return Message{r.get<MessageID>("id"),          r.get<UUID>("accountID"),
                   r.get<EmailAddress>("from"),     r.get<std::vector<EmailAddress>>("to"),
                   r.get<std::string>("subject"),   r.get<std::string>("bodyText"),
                   r.get<Date>("receivedAt")};
}

}  // namespace qh
