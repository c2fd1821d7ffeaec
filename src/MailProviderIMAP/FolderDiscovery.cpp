#include "MailProviderIMAP/FolderDiscovery.h"

#include <algorithm>
#include <array>

#include "Core/Error.h"
#include "Core/Text.h"
#include "MailProviderIMAP/IMAPProviderError.h"

namespace qh {
namespace {

constexpr std::array<std::string_view, 5> junkNames{"Junk", "Spam", "INBOX.Junk", "INBOX.Spam", "Junk Email"};
constexpr std::array<std::string_view, 5> trashNames{"Trash", "Deleted Items", "Deleted", "Bin", "INBOX.Trash"};
constexpr std::array<std::string_view, 4> specialJunkNames{"junk", "spam", "junk e-mail", "[gmail]/spam"};
constexpr std::array<std::string_view, 4> specialTrashNames{"trash", "deleted messages", "deleted items",
                                                           "[gmail]/trash"};
constexpr std::array<std::string_view, 16> reconnectPhrases{
    "please login",  "not authenticated", "not logged in",    "login first",
    "no mailbox selected", "not selected", "imapdecodererror", "none of the options match",
    "operation timed out", "timed out",   "broken pipe",      "channelclosed",
    "channel closed", "connection reset", "connection refused", "ioonclosedchannel"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

std::vector<std::string> splitPieces(const std::string& name) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : name) {
        if (c == '.' || c == '/') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

template <size_t N>
const MailboxEntry* specialUseLookup(std::string_view attribute, const std::array<std::string_view, N>& table,
                                     const std::vector<MailboxEntry>& entries) {
    for (const auto& entry : entries)
        if (entry.hasAttribute(attribute)) return &entry;
    for (const auto& entry : entries) {
        const auto lower = lowercased(entry.name);
        if (contains(table, lower)) return &entry;
        const auto pieces = splitPieces(lower);
        if (!pieces.empty() && contains(table, pieces.back())) return &entry;
        if (pieces.size() >= 2 && contains(table, pieces[pieces.size() - 2] + " " + pieces.back())) return &entry;
    }
    return nullptr;
}

template <size_t N>
const MailboxEntry* byName(const std::array<std::string_view, N>& table, const std::vector<MailboxEntry>& entries) {
    for (const auto& entry : entries) {
        const auto lower = lowercased(entry.name);
        for (auto name : table)
            if (lower == lowercased(name)) return &entry;
    }
    return nullptr;
}

}  // namespace

bool MailboxEntry::hasAttribute(std::string_view attribute) const {
    const auto wanted = lowercased(attribute);
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const std::string& a) { return lowercased(a) == wanted; });
}

namespace FolderDiscovery {

IMAPFolderMap discover(const std::vector<MailboxEntry>& specialUse, const std::vector<MailboxEntry>& all) {
    const MailboxEntry* junk = specialUseLookup("\\Junk", specialJunkNames, specialUse);
    if (!junk) junk = byName(junkNames, all);
    if (!junk) throw IMAPProviderError::junkMailboxNotFound();
    const MailboxEntry* trash = specialUseLookup("\\Trash", specialTrashNames, specialUse);
    if (!trash) trash = byName(trashNames, all);
    IMAPFolderMap map;
    map.junk = junk->name;
    if (trash) map.trash = trash->name;
    return map;
}

}  // namespace FolderDiscovery

bool isReconnectableError(const std::exception& error) {
    const auto text = lowercased(describe(error));
    return std::any_of(reconnectPhrases.begin(), reconnectPhrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

}  // namespace qh
