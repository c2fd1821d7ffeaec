#include "Providers/Gmail/GmailMessageMapping.h"

#include "Core/Text.h"
#include "MailProviderIMAP/MimeText.h"
#include "Providers/Gmail/Base64.h"
#include "Providers/Gmail/HTTPClient.h"

#include <cstdint>
#include <limits>

namespace qh::GmailMessageMapping {

namespace {

std::string_view trimBlanksAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The API hands header values as the message carries them, encoded-words included.
EmailAddress withDecodedName(EmailAddress address) {
    if (address.displayName) {
        std::string name = MimeText::decodeHeader(*address.displayName);
        address.displayName = name.empty() ? std::nullopt : std::optional<std::string>(std::move(name));
    }
    return address;
}

} // namespace

std::optional<std::string> headerValue(std::string_view name, const std::vector<GmailWireHeader>& headers) {
    for (const auto& header : headers) {
        if (equalsIgnoringASCIICase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

EmailAddress parseAddress(std::string_view raw) {
    std::string_view s = trimBlanksAndTabs(raw);
    auto lt = s.rfind('<');
    auto gt = s.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
        std::string_view address = s.substr(lt + 1, gt - lt - 1);
        std::string_view name = trimBlanksAndTabs(s.substr(0, lt));
        if (!name.empty() && name.front() == '"' && name.back() == '"') {
            name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string_view();
        }
        std::optional<std::string> displayName;
        if (!name.empty()) displayName = std::string(name);
        return EmailAddress::make(address, displayName);
    }
    return EmailAddress::make(s, std::nullopt);
}

std::optional<std::string> findPartData(const GmailWirePayload& node, std::string_view mimeType) {
    if (node.mimeType && *node.mimeType == mimeType && node.body && node.body->data) return *node.body->data;
    if (node.parts) {
        for (const auto& part : *node.parts) {
            if (auto found = findPartData(part, mimeType)) return found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> extractBodyText(const GmailWirePayload& payload) {
    if (auto data = findPartData(payload, "text/plain")) {
        std::string bytes = base64URLDecode(*data).value_or(std::string());
        if (!isValidUTF8(bytes)) return std::nullopt;
        return bytes;
    }
    if (auto data = findPartData(payload, "text/html")) {
        std::string bytes = base64URLDecode(*data).value_or(std::string());
        return stripHTML(utf8OrEmpty(bytes));
    }
    return std::nullopt;
}

std::optional<Date> parseInternalDate(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the int64 minimum parses as well.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return Date::fromUnix(static_cast<double>(value) / 1000.0);
}

Message makeMessage(const GmailWireMessage& wire, const UUID& accountID, Date now) {
    const auto& headers = wire.payload.headers;
    Message message;
    message.id = MessageID{ProviderKind::gmail, wire.id};
    message.accountID = accountID;
    message.from = withDecodedName(parseAddress(headerValue("From", headers).value_or(std::string())));
    std::string to = headerValue("To", headers).value_or(std::string());
    size_t start = 0;
    while (start <= to.size()) {
        size_t comma = to.find(',', start);
        if (comma == std::string::npos) comma = to.size();
        std::string_view piece = std::string_view(to).substr(start, comma - start);
        if (!piece.empty()) message.to.push_back(withDecodedName(parseAddress(trimBlanksAndTabs(piece))));
        start = comma + 1;
    }
    message.subject = MimeText::decodeHeader(headerValue("Subject", headers).value_or(std::string()));
    message.bodyText = extractBodyText(wire.payload).value_or(std::string());
    std::optional<Date> received;
    if (wire.internalDate) received = parseInternalDate(*wire.internalDate);
    message.receivedAt = received.value_or(now);
    return message;
}

} // namespace qh::GmailMessageMapping
