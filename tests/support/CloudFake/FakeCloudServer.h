#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/MigrationSnapshot.h"
#include "Core/Rule.h"
#include "Core/UUID.h"

namespace httplib {
class Server;
}

namespace qh::test {

// One request as the fake saw it.
struct CloudRequest {
    std::string method;
    std::string target;  // as sent: raw path and query
    std::string path;    // raw path, without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

struct CloudReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// One account as the server keeps it; provider and status are free text, so a test can store
// values the client does not know.
struct ServerAccount {
    UUID id;
    std::string provider = "imap";
    std::string emailAddress;
    std::string displayName;
    std::string status = "active";
    int64_t pollingIntervalSeconds = 300;
    Date createdAt;
    Date updatedAt;
    Json credentials = Json::object();
};

// A fake of the cloud server on 127.0.0.1 (port chosen by the system). It serves every "/v1/"
// operation in its record shapes with whole-second ISO 8601 dates, answers 401 without a valid
// bearer token, and streams scripted server-sent events. It records every request.
class FakeCloudServer {
  public:
    FakeCloudServer();
    ~FakeCloudServer();
    FakeCloudServer(const FakeCloudServer&) = delete;
    FakeCloudServer& operator=(const FakeCloudServer&) = delete;

    void start();
    // The same over TLS, with a fresh self-signed certificate for 127.0.0.1.
    void startTLS();
    void stop();
    std::string baseURL() const;  // https after startTLS()
    // The certificate a client must trust after startTLS().
    const std::string& certificateFile() const { return certificateFile_; }

    // Session tokens: "/v1/auth/apple" issues new ones for any non-empty identity token.
    std::string issueSessionToken();
    void revokeSessionToken(const std::string& token);
    void setUser(UUID id, std::optional<std::string> email);
    UUID userID() const;
    // The "authURL" both browser sign-in starts answer.
    void setAuthURL(std::string url);

    // Data.
    void putAccount(const ServerAccount& account);
    std::vector<ServerAccount> accounts() const;
    void putRule(const Rule& rule);
    std::vector<Rule> rules(const UUID& accountID) const;
    void putMessage(const Message& message, std::string body = {});
    void putLogEntry(const AutoMoveLogEntry& entry);
    std::vector<AutoMoveLogEntry> logEntries(const UUID& accountID) const;
    void putFolder(const UUID& accountID, std::string name);
    std::vector<std::string> folders(const UUID& accountID) const;
    // Replaces the snapshot download's answer with this JSON (e.g. another schema version).
    void setSnapshotOverride(std::optional<Json> json);
    std::optional<Json> lastUpload() const;

    // Answers `times` requests of this method and exact raw path (no query) with the status.
    void scriptStatus(const std::string& method, const std::string& path, int status, std::string body = {},
                      int times = 1);
    // A hook that may answer a request instead of the fake.
    void setOverride(std::function<std::optional<CloudReply>(const CloudRequest&)> hook);

    // Event stream: chunks are sent as given, in order, to the open stream.
    void pushChunk(std::string chunk);
    void pushEvent(const std::string& type, const std::string& data);
    // While a stream has nothing to send it writes a comment line every 100 ms, as servers keep
    // streams alive; that is also how the fake notices a client that went away. On by default.
    void setHeartbeat(bool on);
    // Ends every open stream by closing its connection.
    void dropStreams();
    int openStreams() const;
    bool waitForOpenStreams(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Streams that connected (200) so far.
    int streamsAccepted() const;
    bool waitForStreamsAccepted(int count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::vector<CloudRequest> requests() const;
    std::vector<CloudRequest> requests(const std::string& method, const std::string& path) const;
    void clearRequests();

  private:
    void listen(std::unique_ptr<httplib::Server> server);
    CloudReply handle(const CloudRequest& request);
    CloudReply route(const CloudRequest& request);
    // The helpers below run with mutex_ held.
    bool authorized(const CloudRequest& request) const;
    std::string newSessionToken();
    std::vector<Rule> rulesOf(const UUID& accountID) const;
    Json userJson() const;
    Json accountJson(const ServerAccount& account) const;
    // Both read and write the snapshot's text a list element at a time, as the client does: a
    // long-used account's snapshot runs to tens of megabytes.
    std::string snapshotText() const;
    Json importSnapshot(std::string_view body);
    Date now() const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string certificateDirectory_;
    std::string certificateFile_;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::set<std::string> sessionTokens_;
    int nextToken_ = 1;
    UUID userID_;
    std::optional<std::string> userEmail_ = "user@example.com";
    std::string authURL_ = "https://auth.example.com/signin?state=s1";
    std::vector<ServerAccount> accounts_;
    std::vector<Rule> rules_;
    std::vector<Message> inbox_;
    std::map<std::pair<UUID, std::string>, std::string> bodies_;  // by account and message id value
    std::vector<AutoMoveLogEntry> log_;
    std::map<UUID, std::vector<std::string>> folders_;
    std::optional<Json> snapshotOverride_;
    std::optional<std::string> lastUpload_;
    struct Script {
        std::string method;
        std::string path;
        int status;
        std::string body;
        int times;
    };
    std::vector<Script> scripts_;
    std::function<std::optional<CloudReply>(const CloudRequest&)> override_;
    std::vector<CloudRequest> recorded_;

    std::deque<std::string> chunks_;
    uint64_t dropGeneration_ = 0;
    int openStreams_ = 0;
    int streamsAccepted_ = 0;
    bool stopping_ = false;
    bool heartbeat_ = true;
};

}  // namespace qh::test
