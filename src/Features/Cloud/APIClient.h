#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/Error.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/MigrationSnapshot.h"
#include "Core/Rule.h"
#include "Core/SettingsStore.h"
#include "Core/UUID.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/LogRepeatLimiter.h"
#include "Features/Cloud/APIWireRecords.h"
#include "Features/Cloud/SecretScrubber.h"

namespace qh {

class HTTPClient;
class TemporaryFile;

// A failed exchange with the cloud server.
class APIClientError : public Error {
  public:
    enum class Case { httpError, decodingFailed, encodingFailed, transportError, notAuthenticated };

    static APIClientError httpError(int statusCode, std::string body);
    static APIClientError decodingFailed(std::string text);
    static APIClientError encodingFailed(std::string text);
    static APIClientError transportError(std::string text);
    static APIClientError notAuthenticated();

    Case errorCase() const { return case_; }
    int statusCode() const { return statusCode_; }
    // The body of httpError, or the text of decodingFailed, encodingFailed and transportError.
    const std::string& text() const { return text_; }

    bool operator==(const APIClientError& other) const {
        return case_ == other.case_ && statusCode_ == other.statusCode_ && text_ == other.text_;
    }

  private:
    APIClientError(Case c, std::string description, int statusCode, std::string text);
    Case case_;
    int statusCode_ = 0;
    std::string text_;
};

// What one answer of the server may cost. Its bytes are counted as it arrives, and the transfer ends
// past them; its JSON values and keys are counted before it is parsed, since the tree takes up to
// some hundred bytes per value however short its text. Together they keep any answer, accepted or
// refused, to a bounded amount of memory.
struct AnswerLimit {
    size_t bytes;
    size_t nodes;
};

// Each endpoint's limit, far above what it legitimately returns.
namespace answerLimits {
// The user, a sign-in, one account, rule or result; also the answers that are never read.
inline constexpr AnswerLimit record{64 * 1024, 4'000};
// Every account of the user.
inline constexpr AnswerLimit accounts{1024 * 1024, 50'000};
// Every rule of an account.
inline constexpr AnswerLimit rules{8 * 1024 * 1024, 250'000};
// Every folder of an account.
inline constexpr AnswerLimit folders{1024 * 1024, 50'000};
// An inbox page of 500 messages, each with its inline text.
inline constexpr AnswerLimit inbox{32 * 1024 * 1024, 250'000};
// One message's text.
inline constexpr AnswerLimit body{32 * 1024 * 1024, 64};
// A log page of 1000 entries.
inline constexpr AnswerLimit logPage{8 * 1024 * 1024, 150'000};
// Every account, rule and log entry of the user, which an upload must not pass either: what goes to
// the cloud has to come back. It waits in a file and is read an element of its lists at a time, so
// its bytes cost disk, not memory; its values are bounded with its bytes (a log entry is some 31
// values in 350-700 bytes), and what is held at once by `snapshotHeld`. What it decodes to is in
// memory, about as large as its text: 256 MiB is some 370,000 log entries with 300-byte subjects.
inline constexpr size_t snapshotBytes = 256 * 1024 * 1024;
inline constexpr AnswerLimit snapshot{snapshotBytes, snapshotBytes / 8};
// Values and keys of the snapshot held at once: outside its lists, or in one element.
inline constexpr size_t snapshotHeld = 1'000'000;
}  // namespace answerLimits

// What ends a transfer that may rightly outlast any whole-exchange deadline: `stallSeconds` without
// a byte moving, or fewer than `minimumBytesPerSecond` on average over the time a body has moved.
struct TransferPace {
    double stallSeconds;
    size_t minimumBytesPerSecond;
};

// A snapshot of a long-used account runs to hundreds of megabytes, minutes on an ordinary link.
// The floor, some 128 kbit/s, is below any link a person migrates over and bounds the largest
// snapshot to a few hours against a server that trickles.
inline constexpr TransferPace snapshotPace{30, 16 * 1024};

// The client of the cloud server's HTTP JSON API under "/v1/". One exchange per call, never
// retried; calls may run on several threads at once, since nothing changes after construction.
class APIClient {
  public:
    struct Configuration {
        std::string baseURL;
        double timeout = 30;  // seconds without any byte moving, for every request
        // Seconds for a whole exchange, so a server that answers a byte at a time cannot hold a call.
        double deadline = 60;
        // Where a snapshot download waits to be read, and an upload to be sent; empty: "tmp" in the
        // application's data folder, on disk (the system's temporary folder may be in memory).
        std::filesystem::path temporaryFolder = {};
        // What a snapshot may hold, whichever way it goes.
        AnswerLimit snapshotLimit = answerLimits::snapshot;
        size_t snapshotHeld = answerLimits::snapshotHeld;
        // A snapshot's download and upload are bound by this instead of `timeout` and `deadline`.
        TransferPace snapshotPace = qh::snapshotPace;
        // Once asked (the application quits), every exchange ends with OperationStopped, and none
        // starts: a server that stopped answering cannot hold the quit.
        std::stop_token stop = {};
    };

    // The current session token, or none while signed out; asked anew for every request.
    using TokenProvider = std::function<std::optional<std::string>()>;

    using UserResponse = api::UserResponse;
    using AccountResponse = api::AccountResponse;
    using StartAppleSignInResponse = api::StartAppleSignInResponse;
    using StartGmailOAuthResponse = api::StartGmailOAuthResponse;

    // Without a session the client uses its own libcurl transport (URLSessionHTTPClient), which
    // keeps nothing on disk. Without settings it reads "VerboseLogging" from the standard settings.
    APIClient(Configuration config, std::shared_ptr<HTTPClient> session, TokenProvider tokenProvider,
              std::shared_ptr<SettingsStore> settings = nullptr);

    const Configuration& config() const { return config_; }
    // The same client, whose every exchange ends within `seconds` at most.
    APIClient withDeadline(double seconds) const;

    // A 2xx answer's body, with the secrets of the request it answers: a server may echo them, and
    // a decoding error quotes the body.
    struct Answer {
        std::string body;
        SecretScrubber secrets;
    };

    // Returns a 2xx answer; throws APIClientError otherwise. An httpError keeps only a
    // short excerpt of the body with its secrets redacted (the request's own by value), and nothing
    // of an answer that is never previewed (sign-in, migration, message bodies). A success answer
    // longer than `limit` ends the transfer with a transportError; of a longer error answer only the
    // head is read.
    Answer send(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                const AnswerLimit& limit = answerLimits::record);

    template <class Record>
    Answer post(std::string_view path, const Record& body, const AnswerLimit& limit = answerLimits::record) {
        return send("POST", path, encode(body), limit);
    }
    template <class Record>
    Answer put(std::string_view path, const Record& body, const AnswerLimit& limit = answerLimits::record) {
        return send("PUT", path, encode(body), limit);
    }

    // A decoded answer with the secrets of the request it answers, for logging its texts.
    template <class Record>
    struct WithSecrets {
        Record record;
        SecretScrubber secrets;
    };

    // The operations, in the server's endpoint order.
    std::pair<std::string, UserResponse> signInWithApple(const std::string& identityToken,
                                                         const std::optional<std::string>& deviceLabel);
    WithSecrets<StartAppleSignInResponse> startAppleSignIn();
    UserResponse getMe();
    // The current user as the server sees the given token, whatever the token provider holds.
    UserResponse getMe(const std::string& candidateToken);
    std::vector<AccountResponse> listAccounts();
    AccountResponse createAccount(const std::string& provider, const std::string& emailAddress,
                                  const std::string& displayName,
                                  const std::optional<int64_t>& pollingIntervalSeconds,
                                  const StoredCredentialsPayload& credentials);
    void deleteAccount(const UUID& accountID);
    WithSecrets<StartGmailOAuthResponse> startGmailOAuth();
    std::vector<Rule> listRules(const UUID& accountID);
    Rule createRule(const UUID& accountID, Combinator combinator, const std::vector<RuleClause>& clauses,
                    const RuleDestination& destination, const std::optional<MessageID>& createdFromMessageID,
                    int64_t position);
    Rule updateRule(const UUID& ruleID, Combinator combinator, const std::vector<RuleClause>& clauses,
                    const RuleDestination& destination, int64_t position);
    void deleteRule(const UUID& ruleID);
    RuleApplyResult applyRuleNow(const UUID& ruleID);
    int64_t previewRule(const Rule& rule);
    std::vector<Message> fetchInbox(const UUID& accountID, int64_t limit);
    std::string fetchBody(const UUID& accountID, const MessageID& messageID);
    std::vector<std::string> listFolders(const UUID& accountID);
    void createFolder(const UUID& accountID, const std::string& name);
    std::vector<AutoMoveLogEntry> fetchLog(const UUID& accountID, int64_t limit);
    // The answer waits in a file of its own in `temporaryFolder`, removed when it has been read.
    // A stop ends the transfer or the decoding with OperationStopped.
    MigrationSnapshot downloadSnapshot(std::stop_token stop = {});
    // The text is written to a file of its own in `temporaryFolder` and sent from there. A snapshot
    // that downloadSnapshot could not take back (past `snapshotLimit` or `snapshotHeld`) fails with
    // encodingFailed before anything is sent. A stop ends the writing or the transfer with
    // OperationStopped.
    MigrationResult uploadSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop = {});

  private:
    // A copy's limiter is the one it was copied from.
    APIClient(Configuration config, std::shared_ptr<HTTPClient> session, TokenProvider tokenProvider,
              std::shared_ptr<SettingsStore> settings, std::shared_ptr<LogRepeatLimiter> requestLines);
    // Whether a line of this kind is written; first the count of those held back, at `level`, when
    // one is due.
    bool admitLines(const std::string& kind, LogLevel level) const;
    // What an exchange may be given beyond its request.
    struct ExchangeOptions {
        // The secrets of the request body, gathered as it was written; else they are read from it.
        const std::vector<std::string>* bodySecrets = nullptr;
        // A success answer's body is written here instead of into Answer::body.
        const TemporaryFile* answerFile = nullptr;
        // The request body is this file's whole text instead of `body`; its secrets come in
        // `bodySecrets`.
        const TemporaryFile* bodyFile = nullptr;
        // Bounds the exchange instead of the configuration's timeout and deadline.
        const TransferPace* pace = nullptr;
        // Ends the exchange with OperationStopped once asked.
        std::stop_token stop = {};
    };

    Answer sendWithToken(std::string_view method, std::string_view path, std::optional<std::string> body,
                         const std::optional<std::string>& token, const AnswerLimit& limit,
                         const ExchangeOptions& options);

    template <class Record>
    static std::string encode(const Record& record) {
        try {
            return toJson(record, JsonStyle::server).dump();
        } catch (const std::exception& error) {
            throw APIClientError::encodingFailed(describe(error));
        }
    }
    template <class Record>
    static Record decode(Answer answer, const AnswerLimit& limit = answerLimits::record) {
        try {
            const Json json = parseJson(answer.body, limit.nodes);
            std::string().swap(answer.body);  // the tree holds it all now
            return fromJson<Record>(json, JsonStyle::server);
        } catch (const std::exception& error) {
            throw APIClientError::decodingFailed(answer.secrets.scrub(describe(error)));
        }
    }

    template <class Record>
    static WithSecrets<Record> decodeWithSecrets(Answer answer) {
        SecretScrubber secrets = answer.secrets;
        return {decode<Record>(std::move(answer)), std::move(secrets)};
    }

    const Configuration config_;
    const std::shared_ptr<HTTPClient> session_;
    const TokenProvider tokenProvider_;
    const std::shared_ptr<SettingsStore> settings_;
    // A server can have us make requests by the thousand (every account of a long list, at every
    // re-authorisation it reports): their lines are limited per kind of request, over every copy
    // of the client.
    std::shared_ptr<LogRepeatLimiter> requestLines_;
};

// Whether a session token can travel in a header as it is: visible ASCII only, so that no line
// break or control character can end the header early and add others.
bool isHeaderSafeToken(std::string_view token);

// A message id as one path segment: RFC 3986 path characters stay, everything else (the slash
// included) is percent-encoded as UTF-8 bytes, and dot segments are escaped.
std::string encodeMessageIDPathSegment(std::string_view value);

// The debug preview of a response body: its first 500 bytes, cut after the last whole character,
// "<non-utf8>" when they are not valid UTF-8, with values under keys that name a token, password, secret or credentials
// replaced by "<redacted>", and the request's own secrets taken out wherever they stand.
std::string responsePreview(std::string_view body, const SecretScrubber& secrets = {});

}  // namespace qh
