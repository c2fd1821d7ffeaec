#pragma once

#include <optional>
#include <string>

#include "Core/Date.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "Core/UUID.h"

namespace qh {

// What the log keeps of a caught message, so it can be shown after it left the inbox.
struct MessageSnapshot {
    EmailAddress from;
    std::string subject;
    Date receivedAt;

    bool operator==(const MessageSnapshot&) const = default;
};

struct AutoMoveLogEntry {
    UUID id;
    UUID accountID;
    MessageID messageID;
    MessageSnapshot messageSnapshot;
    std::optional<UUID> ruleID;
    Date movedAt;
    bool restored = false;
    RuleDestination destination;

    bool operator==(const AutoMoveLogEntry&) const = default;
};

template <>
struct JsonCodec<MessageSnapshot> {
    static Json encode(const MessageSnapshot& value, JsonStyle style);
    static MessageSnapshot decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<AutoMoveLogEntry> {
    static Json encode(const AutoMoveLogEntry& value, JsonStyle style);
    static AutoMoveLogEntry decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh
