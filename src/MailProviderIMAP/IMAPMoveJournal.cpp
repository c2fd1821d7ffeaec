#include "MailProviderIMAP/IMAPMoveJournal.h"

#include <fstream>
#include <stdexcept>

#include "Core/Json.h"

namespace qh {

void InMemoryMoveJournal::record(const UUID& accountID, const std::vector<MovedMessage>& moves) {
    std::lock_guard lock(mutex_);
    for (const auto& m : moves) entries_[Key{accountID.uuidString(), m.inboxUIDValidity, m.inboxUID}] = m;
}

std::optional<MovedMessage> InMemoryMoveJournal::find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key{accountID.uuidString(), inboxUIDValidity, inboxUID});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void InMemoryMoveJournal::forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    std::lock_guard lock(mutex_);
    entries_.erase(Key{accountID.uuidString(), inboxUIDValidity, inboxUID});
}

FileMoveJournal::FileMoveJournal(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
        try {
            const auto j = parseJson(line);
            const Key key{j.at("account").get<std::string>(), j.at("inboxUIDValidity").get<uint32_t>(),
                          j.at("inboxUID").get<UID>()};
            if (j.contains("forget")) {
                entries_.erase(key);
                continue;
            }
            entries_[key] = MovedMessage{std::get<1>(key), std::get<2>(key), j.at("mailbox").get<std::string>(),
                                         j.at("mailboxUIDValidity").get<uint32_t>(), j.at("uid").get<UID>()};
        } catch (const std::exception&) {
            // A line cut short by a crash is skipped; the lines before and after still count.
        }
    }
}

void FileMoveJournal::append(const std::string& lines) {
    std::lock_guard lock(fileMutex_);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << lines;
    out.flush();
    if (!out) throw std::runtime_error("cannot write the move journal " + path_);
}

void FileMoveJournal::record(const UUID& accountID, const std::vector<MovedMessage>& moves) {
    std::string lines;
    for (const auto& m : moves) {
        Json j = {{"account", accountID.uuidString()}, {"inboxUIDValidity", m.inboxUIDValidity},
                  {"inboxUID", m.inboxUID},            {"mailbox", m.mailbox},
                  {"mailboxUIDValidity", m.mailboxUIDValidity}, {"uid", m.uid}};
        lines += j.dump() + "\n";
    }
    append(lines);
    InMemoryMoveJournal::record(accountID, moves);
}

void FileMoveJournal::forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) {
    Json j = {{"account", accountID.uuidString()}, {"inboxUIDValidity", inboxUIDValidity}, {"inboxUID", inboxUID},
              {"forget", true}};
    append(j.dump() + "\n");
    InMemoryMoveJournal::forget(accountID, inboxUIDValidity, inboxUID);
}

}  // namespace qh
