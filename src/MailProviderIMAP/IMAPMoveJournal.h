#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Core/UUID.h"
#include "MailProviderIMAP/IMAPClient.h"

namespace qh {

// Where a message moved out of INBOX went, from the server's COPYUID answer. Within one
// UIDVALIDITY a UID is never reused, so (mailbox, UIDVALIDITY, UID) names exactly that message.
struct MovedMessage {
    uint32_t inboxUIDValidity = 0;
    UID inboxUID = 0;
    std::string mailbox;
    uint32_t mailboxUIDValidity = 0;
    UID uid = 0;

    bool operator==(const MovedMessage&) const = default;
};

// Remembers moves so that a restore finds the moved message again. Thread-safe.
class IMAPMoveJournal {
public:
    virtual ~IMAPMoveJournal() = default;
    virtual void record(const UUID& accountID, const std::vector<MovedMessage>& moves) = 0;
    virtual std::optional<MovedMessage> find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) = 0;
    virtual void forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) = 0;
};

class InMemoryMoveJournal : public IMAPMoveJournal {
public:
    void record(const UUID& accountID, const std::vector<MovedMessage>& moves) override;
    std::optional<MovedMessage> find(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) override;
    void forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) override;

protected:
    using Key = std::tuple<std::string, uint32_t, UID>;
    std::mutex mutex_;
    std::map<Key, MovedMessage> entries_;
};

// Survives a restart: one JSON line per move (or forgetting) appended to a file of its own.
class FileMoveJournal final : public InMemoryMoveJournal {
public:
    explicit FileMoveJournal(std::string path);
    void record(const UUID& accountID, const std::vector<MovedMessage>& moves) override;
    void forget(const UUID& accountID, uint32_t inboxUIDValidity, UID inboxUID) override;

private:
    void append(const std::string& lines);
    std::string path_;
    std::mutex fileMutex_;  // several accounts' providers may share one journal
};

}  // namespace qh
