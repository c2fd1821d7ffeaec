#pragma once
// A private Dovecot for tests: its own config, CA, users and maildirs in a temporary folder,
// listening on 127.0.0.1 on ports the system picked.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qh::testing {

struct DovecotUser {
    std::string name;
    std::string password;
};

class DovecotServer {
public:
    // The longest command line the tests' server takes: the 8192 octets clients are asked to keep
    // within, so that an over-long UID set fails with "Too long argument" as on a strict server.
    static constexpr size_t maxLineLength = 8192;

    // Starts a fresh server in a new temporary folder, run by whoever runs the tests; `extraConfig`
    // is appended to its configuration.
    static std::unique_ptr<DovecotServer> start(const std::string& extraConfig = {});
    // Configuration for `start` that has the server announce its usual capabilities but these
    // (for example MOVE), as a server that lacks them does.
    static std::string capabilitiesWithout(const std::vector<std::string>& leftOut);
    // As `capabilitiesWithout`, with the access-control plugin on: each mailbox's rights come from
    // the "dovecot-acl" file in its folder (all rights without one; see `setRights`), read afresh
    // at every look.
    static std::string withAccessRightsAndWithout(const std::vector<std::string>& leftOut);
    // Writes the rights the user has on its own mailbox (letters as the plugin reads them, such as
    // "lrwstipekxa"); they count from the mailbox's next SELECT.
    void setRights(const std::string& user, const std::string& mailbox, const std::string& rights) const;
    // The tests' server (the CTest fixture's, or `shared`'s own): `start` with command lines
    // bounded by `maxLineLength`. Benchmarks start one with the server's default instead.
    static std::unique_ptr<DovecotServer> startForTests();
    // Attaches to a server that `start` left running in `dir` (CTest fixture).
    static std::unique_ptr<DovecotServer> attach(const std::string& dir);
    // The server of this test process: the CTest fixture's (QH_DOVECOT_DIR) or one started here
    // and stopped at exit.
    static DovecotServer& shared();

    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Stops the server (when this object started it) and removes its folder.
    void stop();
    // Makes `stop` (and the destructor) end an attached server.
    void takeOwnership() { owned_ = true; }
    // Leaves the server running when this object goes (the CTest fixture's start).
    void detach() { owned_ = false; }

    const std::string& dir() const { return dir_; }
    int port() const { return port_; }          // IMAPS
    int plainPort() const { return plainPort_; } // plain IMAP that offers STARTTLS
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string wrongCaFile() const { return dir_ + "/wrong-ca.pem"; }
    std::string configFile() const { return dir_ + "/dovecot.conf"; }
    std::string logFile() const { return dir_ + "/dovecot.log"; }

    // A new user with an empty mailbox; the name starts with `prefix` and is unique. All users
    // share the server's password.
    DovecotUser createUser(const std::string& prefix);
    // The user's maildir, made with its cur/, new/ and tmp/ when missing: a message file written
    // into cur/ or new/ with `putFile` is taken in at the server's next look at INBOX.
    std::filesystem::path makeMaildir(const std::string& user) const;
    // Writes a file that the server's mail user owns.
    void putFile(const std::filesystem::path& path, const std::string& content) const;
    // Delivers one RFC 5322 message into a mailbox of the user with `doveadm save`.
    void save(const std::string& user, const std::string& rfc822, const std::string& mailbox = "INBOX");
    // Ends every IMAP session of the user and returns once the server has closed them.
    void kick(const std::string& user);
    // Runs doveadm against this server; throws with its output when it fails.
    std::string doveadm(std::vector<std::string> args, const std::string& input = {});
    // UIDs (ascending) of a mailbox, read with doveadm.
    std::vector<unsigned> uids(const std::string& user, const std::string& mailbox);
    // Value of a header of every message in a mailbox, read with doveadm.
    std::vector<std::string> headerValues(const std::string& user, const std::string& mailbox,
                                          const std::string& header);

private:
    DovecotServer();
    void readInfo();

    std::string dir_;
    int port_ = 0;
    int plainPort_ = 0;
    std::string password_;
    uid_t mailUid_ = 0;
    gid_t mailGid_ = 0;
    bool owned_ = false;
};

} // namespace qh::testing
