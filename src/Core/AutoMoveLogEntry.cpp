#include "Core/AutoMoveLogEntry.h"

namespace qh {

Json JsonCodec<MessageSnapshot>::encode(const MessageSnapshot& s, JsonStyle style) {
    return JsonObjectWriter(style).put("from", s.from).put("subject", s.subject).put("receivedAt", s.receivedAt).take();
}

MessageSnapshot JsonCodec<MessageSnapshot>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return MessageSnapshot{r.get<EmailAddress>("from"), r.get<std::string>("subject"), r.get<Date>("receivedAt")};
}

Json JsonCodec<AutoMoveLogEntry>::encode(const AutoMoveLogEntry& e, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", e.id)
        .put("accountID", e.accountID)
        .put("messageID", e.messageID)
        .put("messageSnapshot", e.messageSnapshot)
        .putOptional("ruleID", e.ruleID)
        .put("movedAt", e.movedAt)
        .put("restored", e.restored)
        .put("destination", e.destination)
        .take();
}

AutoMoveLogEntry JsonCodec<AutoMoveLogEntry>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return AutoMoveLogEntry{r.get<UUID>("id"),
                            r.get<UUID>("accountID"),
                            r.get<MessageID>("messageID"),
                            r.get<MessageSnapshot>("messageSnapshot"),
                            r.getOptional<UUID>("ruleID"),
                            r.get<Date>("movedAt"),
                            r.get<bool>("restored"),
                            r.get<RuleDestination>("destination")};
}

}  // namespace qh
