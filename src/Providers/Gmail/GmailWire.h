#pragma once

#include "Core/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// The JSON shapes of the Gmail REST API that the provider reads and writes. Keys equal the field
// names; required fields fail decoding when missing or null, optional ones may be missing or null.

struct GmailWireMessageRef {
    std::string id;
    std::optional<std::string> threadId;
};

struct GmailWireMessageList {
    std::optional<std::vector<GmailWireMessageRef>> messages;
    std::optional<std::string> nextPageToken;
    std::optional<int64_t> resultSizeEstimate;
};

struct GmailWireHeader {
    std::string name;
    std::string value;
};

struct GmailWireBody {
    std::optional<std::string> data;
    std::optional<int64_t> size;
};

// Parts nested deeper than this below the top part are read as absent. Real mail nests a few
// levels; deeper trees only cost memory and stack.
inline constexpr size_t gmailMaximumPartDepth = 64;

struct GmailWirePayload {
    std::optional<std::string> mimeType;
    std::vector<GmailWireHeader> headers; // a missing or null list decodes as empty
    std::optional<GmailWireBody> body;
    std::optional<std::vector<GmailWirePayload>> parts;
};

struct GmailWireMessage {
    std::string id;
    std::optional<std::string> threadId;
    std::vector<std::string> labelIds;
    std::optional<std::string> snippet;
    std::optional<std::string> internalDate;
    GmailWirePayload payload;
};

struct GmailWireHistoryMessageAdded {
    GmailWireMessageRef message;
};

struct GmailWireHistoryRecord {
    std::string id;
    std::optional<std::vector<GmailWireMessageRef>> messages;
    std::optional<std::vector<GmailWireHistoryMessageAdded>> messagesAdded;
};

struct GmailWireHistoryList {
    std::optional<std::vector<GmailWireHistoryRecord>> history;
    std::optional<std::string> nextPageToken;
    std::optional<std::string> historyId;
};

struct GmailWireProfile {
    std::string emailAddress;
    std::optional<int64_t> messagesTotal;
    std::optional<std::string> historyId;
};

struct GmailWireLabel {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> labelListVisibility;
    std::optional<std::string> messageListVisibility;
    bool operator==(const GmailWireLabel&) const = default;
};

struct GmailWireLabelList {
    std::optional<std::vector<GmailWireLabel>> labels;
};

struct GmailWireModifyRequest {
    std::optional<std::vector<std::string>> addLabelIds;
    std::optional<std::vector<std::string>> removeLabelIds;
    bool operator==(const GmailWireModifyRequest&) const = default;
};

struct GmailWireBatchModifyRequest {
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> addLabelIds;
    std::optional<std::vector<std::string>> removeLabelIds;
    bool operator==(const GmailWireBatchModifyRequest&) const = default;
};

#define QH_GMAIL_WIRE_DECODE(T)                                                      \
    template <>                                                                      \
    struct JsonCodec<T> {                                                            \
        static T decode(const Json& json, JsonStyle style, const std::string& path); \
    };
#define QH_GMAIL_WIRE_CODEC(T)                                                       \
    template <>                                                                      \
    struct JsonCodec<T> {                                                            \
        static Json encode(const T& value, JsonStyle style);                         \
        static T decode(const Json& json, JsonStyle style, const std::string& path); \
    };

QH_GMAIL_WIRE_DECODE(GmailWireMessageRef)
QH_GMAIL_WIRE_DECODE(GmailWireMessageList)
QH_GMAIL_WIRE_DECODE(GmailWireHeader)
QH_GMAIL_WIRE_DECODE(GmailWireBody)
QH_GMAIL_WIRE_DECODE(GmailWirePayload)
QH_GMAIL_WIRE_DECODE(GmailWireMessage)
QH_GMAIL_WIRE_DECODE(GmailWireHistoryMessageAdded)
QH_GMAIL_WIRE_DECODE(GmailWireHistoryRecord)
QH_GMAIL_WIRE_DECODE(GmailWireHistoryList)
QH_GMAIL_WIRE_DECODE(GmailWireProfile)
QH_GMAIL_WIRE_DECODE(GmailWireLabelList)
QH_GMAIL_WIRE_CODEC(GmailWireLabel)
QH_GMAIL_WIRE_CODEC(GmailWireModifyRequest)
QH_GMAIL_WIRE_CODEC(GmailWireBatchModifyRequest)

#undef QH_GMAIL_WIRE_DECODE
#undef QH_GMAIL_WIRE_CODEC

} // namespace qh
