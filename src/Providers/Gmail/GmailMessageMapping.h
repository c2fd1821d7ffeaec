#pragma once

#include "Core/Date.h"
#include "Core/Message.h"
#include "Providers/Gmail/GmailWire.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::GmailMessageMapping {

// Turns a full-format Gmail message into a domain message; never fails. `now` stands in for a
// missing or unreadable "internalDate".
Message makeMessage(const GmailWireMessage& message, const UUID& accountID, Date now = Date::now());

std::optional<std::string> headerValue(std::string_view name, const std::vector<GmailWireHeader>& headers);
EmailAddress parseAddress(std::string_view raw);
std::optional<std::string> extractBodyText(const GmailWirePayload& payload);
std::optional<std::string> findPartData(const GmailWirePayload& node, std::string_view mimeType);
// "internalDate": milliseconds since 1970 as a signed decimal integer; none when it does not parse.
std::optional<Date> parseInternalDate(std::string_view text);

} // namespace qh::GmailMessageMapping
