#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Date.h"
#include "Core/Json.h"
#include "Core/UUID.h"

namespace qh {

enum class ProviderKind { gmail, imap };

inline constexpr std::array<ProviderKind, 2> allProviderKinds{ProviderKind::gmail, ProviderKind::imap};
std::string_view toString(ProviderKind kind);
std::optional<ProviderKind> providerKindFromString(std::string_view raw);

struct EmailAddress {
    std::string address;
    std::optional<std::string> displayName;

    // Lower-cases the address (full Unicode mapping, nothing trimmed); keeps the display name.
    static EmailAddress make(std::string_view address, std::optional<std::string> displayName = std::nullopt);

    // Everything after the first at-sign, or empty text when there is none.
    std::string_view domain() const;

    bool operator==(const EmailAddress&) const = default;
};

struct MessageID {
    ProviderKind provider = ProviderKind::gmail;
    std::string value;

    bool operator==(const MessageID&) const = default;
};

struct Message {
    MessageID id;
    UUID accountID;
    EmailAddress from;
    std::vector<EmailAddress> to;
    std::string subject;
    std::string bodyText;
    Date receivedAt;

    bool operator==(const Message&) const = default;
};

// A message among the messages of several accounts: a `MessageID` names a message only inside its
// own mailbox (every IMAP inbox numbers its messages from UID 1), so where accounts meet, the
// account comes with it.
struct AccountMessageID {
    UUID accountID;
    MessageID id;

    static AccountMessageID of(const Message& message) { return {message.accountID, message.id}; }
    bool names(const Message& message) const { return message.accountID == accountID && message.id == id; }
    bool operator==(const AccountMessageID&) const = default;
};

template <>
struct JsonCodec<ProviderKind> {
    static Json encode(ProviderKind value, JsonStyle) { return std::string(toString(value)); }
    static ProviderKind decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<EmailAddress> {
    static Json encode(const EmailAddress& value, JsonStyle style);
    static EmailAddress decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<MessageID> {
    static Json encode(const MessageID& value, JsonStyle style);
    static MessageID decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<Message> {
    static Json encode(const Message& value, JsonStyle style);
    static Message decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh

template <>
struct std::hash<qh::EmailAddress> {
    size_t operator()(const qh::EmailAddress& a) const noexcept {
        const size_t h = std::hash<std::string>{}(a.address);
        return a.displayName ? h ^ (std::hash<std::string>{}(*a.displayName) * 31 + 1) : h;
    }
};

template <>
struct std::hash<qh::MessageID> {
    size_t operator()(const qh::MessageID& id) const noexcept {
        return std::hash<std::string>{}(id.value) * 2 + static_cast<size_t>(id.provider);
    }
};
