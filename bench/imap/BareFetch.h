#pragma once
// The yardstick of the poll benchmarks: the same UID FETCH the provider sends, and one ranged UID
// MOVE, straight through libetpan on a session that is already connected, logged in and has
// INBOX selected, with no parsing or mapping of the answer.
#include <string>

struct mailimap;

namespace qh::bench {

class BareSession {
public:
    BareSession(const std::string& host, int port, const std::string& caFile, const std::string& user,
                const std::string& password);
    ~BareSession();
    BareSession(const BareSession&) = delete;
    BareSession& operator=(const BareSession&) = delete;

    // Fetches every message of INBOX from UID `from`; returns how many came back.
    size_t fetchFrom(unsigned from);
    // Moves every message of INBOX from UID `from` to `mailbox` in one command.
    void moveFrom(unsigned from, const std::string& mailbox);

private:
    mailimap* imap_;
};

}  // namespace qh::bench
