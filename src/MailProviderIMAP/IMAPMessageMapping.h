#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Core/Message.h"
#include "Core/Rule.h"
#include "Core/UUID.h"
#include "MailProviderIMAP/IMAPClient.h"

namespace qh {

namespace IMAPMessageMapping {
std::optional<Message> makeMessage(MessageSummary summary, const UUID& accountID);
// "Name <Address>" or a bare address to (lower-cased address, display name).
std::pair<std::string, std::optional<std::string>> parseAddress(const std::string& text);
// One address of an IMAP ENVELOPE as "Name <address>" or a bare address, for parseAddress; none
// for the markers that open and close a group (no host).
std::optional<std::string> envelopeAddressText(const std::optional<std::string>& name, const char* mailbox,
                                               const char* host);
}  // namespace IMAPMessageMapping

namespace IMAPSearchQuery {
IMAPSearchCriteria makeCriteria(const Rule& rule);
}  // namespace IMAPSearchQuery

// Strict decimal UID: optional "+" (or "-" before zero), digits only, at most 4294967295.
std::optional<UID> parseUID(std::string_view text);

}  // namespace qh
