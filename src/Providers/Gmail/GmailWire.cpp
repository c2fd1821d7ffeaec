#include "Providers/Gmail/GmailWire.h"

namespace qh {

namespace {
using Strings = std::vector<std::string>;

void requireObject(const Json& json, const std::string& path) {
    if (!json.is_object()) throwTypeMismatch("Dictionary", json, path);
}
} // namespace

GmailWireMessageRef JsonCodec<GmailWireMessageRef>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("id"), r.getOptional<std::string>("threadId")};
}

GmailWireMessageList JsonCodec<GmailWireMessageList>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.getOptional<std::vector<GmailWireMessageRef>>("messages"), r.getOptional<std::string>("nextPageToken"),
            r.getOptional<int64_t>("resultSizeEstimate")};
}

GmailWireHeader JsonCodec<GmailWireHeader>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("name"), r.get<std::string>("value")};
}

GmailWireBody JsonCodec<GmailWireBody>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.getOptional<std::string>("data"), r.getOptional<int64_t>("size")};
}

namespace {

GmailWirePayload decodePayload(const Json& json, JsonStyle style, const std::string& path, size_t depth) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    GmailWirePayload p;
    p.mimeType = r.getOptional<std::string>("mimeType");
    p.headers = r.getOptional<std::vector<GmailWireHeader>>("headers").value_or(std::vector<GmailWireHeader>{});
    p.body = r.getOptional<GmailWireBody>("body");
    const Json* parts = r.find("parts");
    if (depth == gmailMaximumPartDepth || !parts || parts->is_null()) return p;
    const std::string partsPath = jsonChildPath(path, "parts");
    if (!parts->is_array()) throwTypeMismatch("Array", *parts, partsPath);
    p.parts.emplace();
    p.parts->reserve(parts->size());
    for (size_t i = 0; i < parts->size(); ++i)
        p.parts->push_back(decodePayload((*parts)[i], style, jsonIndexPath(partsPath, i), depth + 1));
    return p;
}

} // namespace

GmailWirePayload JsonCodec<GmailWirePayload>::decode(const Json& json, JsonStyle style, const std::string& path) {
    return decodePayload(json, style, path, 0);
}

GmailWireMessage JsonCodec<GmailWireMessage>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    GmailWireMessage m;
    m.id = r.get<std::string>("id");
    m.threadId = r.getOptional<std::string>("threadId");
    m.labelIds = r.get<Strings>("labelIds");
    m.snippet = r.getOptional<std::string>("snippet");
    m.internalDate = r.getOptional<std::string>("internalDate");
    m.payload = r.get<GmailWirePayload>("payload");
    return m;
}

GmailWireHistoryMessageAdded JsonCodec<GmailWireHistoryMessageAdded>::decode(const Json& json, JsonStyle style,
                                                                             const std::string& path) {
    requireObject(json, path);
    return {JsonObjectReader(json, style, path).get<GmailWireMessageRef>("message")};
}

GmailWireHistoryRecord JsonCodec<GmailWireHistoryRecord>::decode(const Json& json, JsonStyle style,
                                                                 const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("id"), r.getOptional<std::vector<GmailWireMessageRef>>("messages"),
            r.getOptional<std::vector<GmailWireHistoryMessageAdded>>("messagesAdded")};
}

GmailWireHistoryList JsonCodec<GmailWireHistoryList>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.getOptional<std::vector<GmailWireHistoryRecord>>("history"), r.getOptional<std::string>("nextPageToken"),
            r.getOptional<std::string>("historyId")};
}

GmailWireProfile JsonCodec<GmailWireProfile>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.get<std::string>("emailAddress"), r.getOptional<int64_t>("messagesTotal"),
            r.getOptional<std::string>("historyId")};
}

GmailWireLabelList JsonCodec<GmailWireLabelList>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    return {JsonObjectReader(json, style, path).getOptional<std::vector<GmailWireLabel>>("labels")};
}

Json JsonCodec<GmailWireLabel>::encode(const GmailWireLabel& value, JsonStyle style) {
    return JsonObjectWriter(style)
        .putOptional("id", value.id)
        .put("name", value.name)
        .putOptional("type", value.type)
        .putOptional("labelListVisibility", value.labelListVisibility)
        .putOptional("messageListVisibility", value.messageListVisibility)
        .take();
}

GmailWireLabel JsonCodec<GmailWireLabel>::decode(const Json& json, JsonStyle style, const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.getOptional<std::string>("id"), r.get<std::string>("name"), r.getOptional<std::string>("type"),
            r.getOptional<std::string>("labelListVisibility"), r.getOptional<std::string>("messageListVisibility")};
}

Json JsonCodec<GmailWireModifyRequest>::encode(const GmailWireModifyRequest& value, JsonStyle style) {
    return JsonObjectWriter(style)
        .putOptional("addLabelIds", value.addLabelIds)
        .putOptional("removeLabelIds", value.removeLabelIds)
        .take();
}

GmailWireModifyRequest JsonCodec<GmailWireModifyRequest>::decode(const Json& json, JsonStyle style,
                                                                 const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.getOptional<Strings>("addLabelIds"), r.getOptional<Strings>("removeLabelIds")};
}

Json JsonCodec<GmailWireBatchModifyRequest>::encode(const GmailWireBatchModifyRequest& value, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("ids", value.ids)
        .putOptional("addLabelIds", value.addLabelIds)
        .putOptional("removeLabelIds", value.removeLabelIds)
        .take();
}

GmailWireBatchModifyRequest JsonCodec<GmailWireBatchModifyRequest>::decode(const Json& json, JsonStyle style,
                                                                           const std::string& path) {
    requireObject(json, path);
    JsonObjectReader r(json, style, path);
    return {r.get<Strings>("ids"), r.getOptional<Strings>("addLabelIds"), r.getOptional<Strings>("removeLabelIds")};
}

} // namespace qh
