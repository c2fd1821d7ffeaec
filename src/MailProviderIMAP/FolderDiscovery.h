#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "MailProviderIMAP/IMAPClient.h"

namespace qh {

struct IMAPFolderMap {
    std::string inbox = "INBOX";
    std::string junk;
    std::optional<std::string> trash;

    bool operator==(const IMAPFolderMap&) const = default;
};

namespace FolderDiscovery {
// Chooses the junk and trash mailboxes: special-use attributes first, then customary names.
// Throws IMAPProviderError::junkMailboxNotFound.
IMAPFolderMap discover(const std::vector<MailboxEntry>& specialUse, const std::vector<MailboxEntry>& all);
}  // namespace FolderDiscovery

// Whether the failure means the connection is to be treated as lost.
bool isReconnectableError(const std::exception& error);

}  // namespace qh
