#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qh::test {

// One request as the fake saw it.
struct RecordedRequest {
    std::string method;
    std::string path;                                         // decoded path
    std::string target;                                       // as sent, with the query
    std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's port: requests over one kept-alive connection share it.
    int remotePort = 0;
    // What the fake (or the override) answered.
    int replyStatus = 0;
    std::string replyBody;

    std::optional<std::string> header(const std::string& name) const;
    std::optional<std::string> queryValue(const std::string& name) const;
    // Form bodies (token endpoint), decoded, in order.
    std::vector<std::pair<std::string, std::string>> form() const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What a test needs to say about a new message; the fake builds Gmail's full-format payload.
struct FakeMessageSpec {
    std::string from;
    std::string to;
    std::string subject;
    std::optional<std::string> plainText;
    std::optional<std::string> html;
    int64_t internalDateMs = 0;
    std::vector<std::string> labelIds = {"INBOX", "UNREAD"};
};

// A fake Gmail REST API and Google OAuth token endpoint on 127.0.0.1 (port chosen by the system).
// It answers in the documented JSON shapes, keeps a small mailbox with labels and history, and
// records every request.
class FakeGmailServer {
public:
    static constexpr const char* apiPath = "/gmail/v1/users/me";
    // batchModify answers 400 to a request with more ids than this, as Gmail does.
    static constexpr size_t maxBatchModifyIDs = 1000;

    explicit FakeGmailServer(std::string emailAddress = "me@example.com");
    ~FakeGmailServer();
    FakeGmailServer(const FakeGmailServer&) = delete;
    FakeGmailServer& operator=(const FakeGmailServer&) = delete;

    void start();
    // Serves https with a fresh self-signed certificate for 127.0.0.1 (see certificateFile()).
    void startTLS();
    void stop();

    int port() const { return port_; }
    std::string baseURL() const;          // "http://127.0.0.1:port", or https after startTLS()
    const std::string& certificateFile() const { return certificateFile_; } // the CA to trust for TLS
    std::string apiBase() const;          // base + "/gmail/v1/users/me"
    std::string tokenURL() const;         // base + "/token"
    std::string authorizationURL() const; // base + "/o/oauth2/v2/auth" (never served: the fake browser reads it)

    // Mailbox. New messages get ids "m1", "m2", ... and a history record each.
    std::string deliver(const FakeMessageSpec& spec);
    // Stores a full-format message JSON as given (for odd payloads); records history when asked.
    void putMessage(nlohmann::json message, bool recordHistory = true);
    void removeMessage(const std::string& id);
    std::vector<std::string> labelIDsOf(const std::string& id) const;
    bool hasMessage(const std::string& id) const;
    std::string currentHistoryID() const;
    // Start ids below this answer 404 on history.list, as an expired history id does.
    void setOldestValidHistoryID(uint64_t id);
    void setHistoryPageSize(int size);
    std::string addLabel(const std::string& name, const std::string& type = "user");
    void addLabelWithoutType(const std::string& id, const std::string& name);
    std::optional<std::string> labelIDNamed(const std::string& name) const;
    void setProfileHasHistoryID(bool has);

    static nlohmann::json buildPayload(const FakeMessageSpec& spec);
    static std::string base64URL(std::string_view bytes);

    // Authorization of API calls: with no accepted token registered, every bearer token is accepted.
    void acceptAccessToken(const std::string& token);
    void revokeAccessToken(const std::string& token);

    // Token endpoint.
    void setOAuthClient(std::string clientID, std::string clientSecret);
    // Registers an authorisation code for a PKCE challenge and redirect URI; returns the code.
    std::string issueAuthorizationCode(const std::string& codeChallenge, const std::string& redirectURI,
                                       bool includeRefreshToken = true);
    std::string issueRefreshToken();
    void setRotateRefreshTokens(bool rotate);
    void setTokenLifetime(int seconds);
    std::set<std::string> validRefreshTokens() const;

    // A hook that may answer a request instead of the fake (e.g. 429, 500).
    void setOverride(std::function<std::optional<FakeReply>(const RecordedRequest&)> hook);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& pathSuffix) const;
    void clearRequests();

    // Message gets wait this long, so that concurrent fetches overlap measurably.
    void setMessageGetDelay(std::chrono::milliseconds delay);
    int maxConcurrentMessageGets() const { return maxInFlight_.load(); }

private:
    struct StoredMessage {
        nlohmann::json json;
        std::vector<std::string> labelIds;
        int64_t internalDateMs = 0;
    };
    struct HistoryRecord {
        uint64_t id;
        std::string messageID;
        std::vector<std::string> labelsAtAdd;
    };
    struct Label {
        std::string id;
        std::string name;
        std::optional<std::string> type;
    };
    struct IssuedCode {
        std::string challenge;
        std::string redirectURI;
        bool includeRefreshToken;
    };

    void listen(std::unique_ptr<httplib::Server> server);
    FakeReply handle(const RecordedRequest& request);
    FakeReply answer(const RecordedRequest& request);
    FakeReply handleAPI(const RecordedRequest& request, const std::string& rest);
    FakeReply handleToken(const RecordedRequest& request);
    FakeReply listMessages(const RecordedRequest& request);
    FakeReply listHistory(const RecordedRequest& request);
    FakeReply getMessage(const std::string& id);
    FakeReply modify(const std::vector<std::string>& ids, const nlohmann::json& body, bool single);
    bool labelExists(const std::string& id) const;
    nlohmann::json messageJSON(const std::string& id) const;
    bool matchesQuery(const StoredMessage& message, const std::string& query) const;
    std::string issueAccessToken();

    std::string emailAddress_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string certificateDirectory_;
    std::string certificateFile_;

    mutable std::mutex mutex_;
    std::map<std::string, StoredMessage> messages_;
    std::vector<std::string> messageOrder_;
    std::vector<HistoryRecord> history_;
    uint64_t historyID_ = 1000;
    uint64_t oldestValidHistoryID_ = 0;
    int historyPageSize_ = 100;
    bool profileHasHistoryID_ = true;
    int nextMessageNumber_ = 1;
    int nextLabelNumber_ = 1;
    std::vector<Label> labels_;
    std::set<std::string> acceptedTokens_;
    std::string clientID_ = "test-client-id";
    std::string clientSecret_ = "test-client-secret";
    std::map<std::string, IssuedCode> codes_;
    std::set<std::string> refreshTokens_;
    bool rotateRefreshTokens_ = false;
    int tokenLifetime_ = 3599;
    int nextTokenNumber_ = 1;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> override_;
    std::vector<RecordedRequest> recorded_;
    std::chrono::milliseconds messageGetDelay_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
};

// Google's error body: {"error": {"code", "message", "status", "errors": [...]}}.
nlohmann::json googleErrorBody(int code, const std::string& message, const std::string& status);

} // namespace qh::test
