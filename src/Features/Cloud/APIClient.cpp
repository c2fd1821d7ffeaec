#include "Features/Cloud/APIClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>
#include <utility>

#include "Core/Concurrency.h"
#include "Core/TemporaryFile.h"
#include "Core/Text.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/Cloud/ServerURL.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/StoreLocation.h"

namespace qh {

// ---- APIClientError ----

APIClientError::APIClientError(Case c, std::string description, int statusCode, std::string text)
    : Error(std::move(description)), case_(c), statusCode_(statusCode), text_(std::move(text)) {}

APIClientError APIClientError::httpError(int statusCode, std::string body) {
    auto description = caseDescription(
        "httpError", {"statusCode: " + std::to_string(statusCode), "body: " + quotedText(body)});
    return {Case::httpError, std::move(description), statusCode, std::move(body)};
}
// The coder's description is a text form of its own, already quoted where it quotes: quoting it
// again would double every backslash of what the server sent.
APIClientError APIClientError::decodingFailed(std::string text) {
    return {Case::decodingFailed, caseDescription("decodingFailed", {text}), 0, std::move(text)};
}
APIClientError APIClientError::encodingFailed(std::string text) {
    return {Case::encodingFailed, caseDescription("encodingFailed", {text}), 0, std::move(text)};
}
APIClientError APIClientError::transportError(std::string text) {
    return {Case::transportError, caseDescription("transportError", {quotedText(text)}), 0, std::move(text)};
}
APIClientError APIClientError::notAuthenticated() {
    return {Case::notAuthenticated, "notAuthenticated", 0, {}};
}

// ---- helpers ----

namespace {

constexpr size_t previewBytes = 500;
// Error answers can be megabytes long; the error text that is logged and shown keeps this much.
constexpr size_t errorExcerptBytes = 1024;
// How much of a body's head is redacted by key before a preview is cut from it: room for values
// that redaction shortens.
constexpr size_t previewRedactionBytes = 4 * previewBytes;

std::string pathID(const UUID& id) {
    return id.uuidString();
}

// Far more than a person's use makes of any one kind, far less than a flood.
constexpr size_t requestsLoggedPerMinute = 60;
// Failures are a kind of their own: the request's kind and this.
constexpr std::string_view failedKindSuffix = " failed";

// A request's kind, for limiting its lines: its method and path without the query, every id in the
// path written as "{id}", so that each account's rules request is one kind.
std::string requestKind(std::string_view method, std::string_view path) {
    std::string kind(method);
    kind += ' ';
    const std::string_view withoutQuery = path.substr(0, path.find('?'));
    std::string_view previous;
    size_t start = 0;
    while (start <= withoutQuery.size()) {
        const size_t end = std::min(withoutQuery.find('/', start), withoutQuery.size());
        const std::string_view segment = withoutQuery.substr(start, end - start);
        if (start > 0) kind += '/';
        kind += UUID::fromString(segment) || previous == "messages" ? std::string_view("{id}") : segment;
        previous = segment;
        start = end + 1;
    }
    return kind;
}

bool keyNamesSecret(std::string_view key) {
    std::string lower;
    lower.reserve(key.size());
    for (char c : key) lower += detail::asciiLower(c);
    for (const char* word : {"token", "password", "secret", "credential"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// End of the JSON string that starts at `start` (a quotation mark): the index after its closing
// quotation mark, or the end of the text when it never closes.
size_t stringEnd(std::string_view text, size_t start) {
    for (size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// End of the JSON value that starts at `start`; tolerant of text cut short.
size_t valueEnd(std::string_view text, size_t start) {
    if (start >= text.size()) return start;
    const char first = text[start];
    if (first == '"') return stringEnd(text, start);
    if (first == '{' || first == '[') {
        int depth = 0;
        for (size_t i = start; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = stringEnd(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return text.size();
    }
    size_t i = start;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

std::string redactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = stringEnd(text, i);
        const std::string_view token = text.substr(i, end - i);
        out += token;
        i = end;
        size_t colon = i;
        while (colon < text.size() && std::isspace(static_cast<unsigned char>(text[colon]))) ++colon;
        if (colon >= text.size() || text[colon] != ':' || token.size() < 2) continue;
        if (!keyNamesSecret(token.substr(1, token.size() - 2))) continue;
        size_t value = colon + 1;
        while (value < text.size() && std::isspace(static_cast<unsigned char>(text[value]))) ++value;
        out += text.substr(i, value - i);
        if (value < text.size()) out += "\"<redacted>\"";
        i = valueEnd(text, value);
    }
    return out;
}

// Answers that are secret or private as a whole get no preview at all: sign-in (session tokens),
// message bodies and migration snapshots (credentials).
bool previewAllowed(std::string_view path) {
    const std::string_view withoutQuery = path.substr(0, path.find('?'));
    if (withoutQuery.rfind("/v1/auth/", 0) == 0 || withoutQuery.rfind("/v1/migrate/", 0) == 0) return false;
    if (withoutQuery.find("/messages/") != std::string_view::npos && withoutQuery.size() >= 5 &&
        withoutQuery.substr(withoutQuery.size() - 5) == "/body")
        return false;
    return true;
}

// What an error keeps of an error answer: the body's head with its secrets redacted, cut at a
// character boundary and marked with the answer's whole length; empty text for a body that is not
// UTF-8.
std::string errorBodyExcerpt(std::string_view body, size_t wholeBodyBytes, const SecretScrubber& secrets) {
    if (!isValidUTF8(body)) return {};
    // Redacting the head alone is enough: a value cut short is redacted whole, and a key cut short
    // is followed by no value.
    std::string text = redactSecrets(body.substr(0, errorExcerptBytes));
    if (body.size() <= errorExcerptBytes && text.size() <= errorExcerptBytes) return secrets.scrub(text);
    text.resize(utf8Head(text, errorExcerptBytes).size());
    return secrets.scrub(text + fmt::format("\u2026 [cut, {} bytes in all]", wholeBodyBytes));
}

void collectSecrets(const Json& json, std::string_view key, std::vector<std::string>& out) {
    if (json.is_string()) {
        if (keyNamesSecret(key)) out.push_back(json.get<std::string>());
    } else if (json.is_object()) {
        for (const auto& [name, value] : json.items()) collectSecrets(value, name, out);
    } else if (json.is_array()) {
        for (const auto& value : json) collectSecrets(value, key, out);
    }
}

}  // namespace

SecretScrubber SecretScrubber::forRequest(const std::optional<std::string>& token,
                                          const std::optional<std::string>& body) {
    std::vector<std::string> secrets;
    if (token) secrets.push_back(*token);
    if (body && !body->empty()) {
        // Our own text, read a list element at a time: a snapshot's whole tree would take some
        // twenty times the body.
        const auto unbounded = std::numeric_limits<size_t>::max();
        try {
            collectSecrets(parseJsonByElement(*body, unbounded, unbounded,
                                              [&](const std::string& key, size_t, const Json& element) {
                                                  collectSecrets(element, key, secrets);
                                              }),
                           "", secrets);
        } catch (const DecodingError&) {
            // Not JSON: nothing in it stands under a key.
        }
    }
    return SecretScrubber(secrets);
}

bool isHeaderSafeToken(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string encodeMessageIDPathSegment(std::string_view value) {
    // A dot segment would be folded away by the URL's normalisation and change the path.
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    return percentEncode(value, "!$&'()*+,:=@");
}

std::string responsePreview(std::string_view body, const SecretScrubber& secrets) {
    const std::string redacted = redactSecrets(body.substr(0, previewRedactionBytes));
    const std::string_view first = std::string_view(redacted).substr(0, previewBytes);
    // Cut after the last whole character, as an error's excerpt is; the character the cut splits is
    // still read whole, so that only bytes that are not UTF-8 give "<non-utf8>".
    const std::string_view head = utf8Head(first, previewBytes);
    size_t checked = first.size();
    if (head.size() < first.size()) {
        const auto lead = static_cast<unsigned char>(first[head.size()]);
        checked = head.size() + (lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1);
    }
    if (!isValidUTF8(std::string_view(redacted).substr(0, checked))) return "<non-utf8>";
    return secrets.scrub(head, head.size() < body.size());
}

// ---- APIClient ----

namespace {

// The scrubber of a request whose body's secrets are known already.
SecretScrubber requestSecrets(const std::optional<std::string>& token, std::vector<std::string> bodySecrets) {
    if (token) bodySecrets.push_back(*token);
    return SecretScrubber(bodySecrets);
}

// Pieces of an upload's text are gathered to about this size before they go to its file.
constexpr size_t uploadWriteBytes = 256 * 1024;

// A private file for a snapshot's text, in `folder`, or without one in the application's own.
void openSnapshotFile(std::optional<TemporaryFile>& file, const std::filesystem::path& folder) {
    try {
        file.emplace(folder.empty() ? privateFolder(applicationSupportDirectory() / "tmp") : folder);
    } catch (const std::exception& error) {
        throw APIClientError::transportError(describe(error));
    }
}

// An answer waiting in its file, read from the start; a stop ends the reading, and with it the
// decoding, at the next piece.
class FileText final : public JsonTextSource {
  public:
    FileText(const TemporaryFile& file, std::stop_token stop) : file_(file), stop_(std::move(stop)) {}
    void rewind() override { at_ = 0; }
    size_t read(char* buffer, size_t size) override {
        throwIfStopped(stop_);
        const size_t got = file_.read(at_, buffer, size);
        at_ += got;
        return got;
    }

  private:
    const TemporaryFile& file_;
    const std::stop_token stop_;
    size_t at_ = 0;
};

// A count of request lines held back, at the level its kind is written at.
void writeHeldBack(const LogRepeatLimiter::HeldBack& held) {
    const bool failures = held.kind.ends_with(failedKindSuffix);
    AppLog::apiClient().write(failures ? LogLevel::error : LogLevel::info, heldBackLine(held.kind, held));
}

// The request lines' limiter; what it still holds back is counted when the last copy of the
// client goes, so that a flood followed by quiet is never left uncounted.
std::shared_ptr<LogRepeatLimiter> makeRequestLines() {
    return std::shared_ptr<LogRepeatLimiter>(
        new LogRepeatLimiter(std::make_shared<SystemClock>(),
                             LogRepeatLimiter::Options{.linesPerInterval = requestsLoggedPerMinute}),
        [](LogRepeatLimiter* limiter) {
            try {
                for (const auto& held : limiter->takeHeldBack()) writeHeldBack(held);
            } catch (...) {
                // Only a count is lost.
            }
            delete limiter;
        });
}

}  // namespace

APIClient::APIClient(Configuration config, std::shared_ptr<HTTPClient> session, TokenProvider tokenProvider,
                     std::shared_ptr<SettingsStore> settings)
    : APIClient(std::move(config), std::move(session), std::move(tokenProvider), std::move(settings),
                makeRequestLines()) {}

APIClient::APIClient(Configuration config, std::shared_ptr<HTTPClient> session, TokenProvider tokenProvider,
                     std::shared_ptr<SettingsStore> settings, std::shared_ptr<LogRepeatLimiter> requestLines)
    : config_(std::move(config)),
      session_(session ? std::move(session) : std::make_shared<URLSessionHTTPClient>()),
      tokenProvider_(tokenProvider ? std::move(tokenProvider) : TokenProvider([] { return std::nullopt; })),
      settings_(std::move(settings)),
      requestLines_(std::move(requestLines)) {}

APIClient APIClient::withDeadline(double seconds) const {
    Configuration bounded = config_;
    bounded.deadline = config_.deadline > 0 ? std::min(config_.deadline, seconds) : seconds;
    return APIClient(std::move(bounded), session_, tokenProvider_, settings_, requestLines_);
}

bool APIClient::admitLines(const std::string& kind, LogLevel level) const {
    const auto verdict = requestLines_->admit(kind);
    if (verdict.heldBack)
        AppLog::apiClient().write(level, heldBackLine(verdict.heldBack->kind, *verdict.heldBack));
    for (const auto& held : verdict.othersHeldBack) writeHeldBack(held);
    return verdict.write;
}

APIClient::Answer APIClient::send(std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, const AnswerLimit& limit) {
    return sendWithToken(method, path, body, tokenProvider_(), limit, {});
}

APIClient::Answer APIClient::sendWithToken(std::string_view method, std::string_view path,
                                           std::optional<std::string> body,
                                           const std::optional<std::string>& token, const AnswerLimit& limit,
                                           const ExchangeOptions& options) {
    const auto url = resolveAbsolutePath(config_.baseURL, path);
    if (!url) throw APIClientError::transportError("Invalid URL path: " + std::string(path));
    if (token && !isHeaderSafeToken(*token))
        throw APIClientError::transportError("Session token holds characters a header cannot carry");

    HTTPRequest request;
    request.url = *url;
    request.method = std::string(method);
    request.timeoutSeconds = options.pace ? options.pace->stallSeconds : config_.timeout;
    request.deadlineSeconds = options.pace ? 0 : config_.deadline;
    if (options.pace) request.minimumBytesPerSecond = options.pace->minimumBytesPerSecond;
    request.maximumBodyBytes = limit.bytes;
    request.headers.set("Content-Type", "application/json");
    // Moved, not copied: a snapshot's body runs to tens of megabytes.
    request.body = std::move(body);
    size_t requestBytes = request.body ? request.body->size() : 0;
    if (options.bodyFile) {
        request.requestBodyFile = options.bodyFile->descriptor();
        try {
            requestBytes = options.bodyFile->size();
        } catch (const std::exception& error) {
            throw APIClientError::transportError(describe(error));
        }
    }
    if (options.answerFile) request.bodyFile = options.answerFile->descriptor();
    // The client's own stop and the call's, whichever comes first.
    std::stop_source eitherStop;
    std::optional<std::stop_callback<std::function<void()>>> clientStopped, callStopped;
    if (options.stop.stop_possible() && config_.stop.stop_possible()) {
        clientStopped.emplace(config_.stop, std::function<void()>([&eitherStop] { eitherStop.request_stop(); }));
        callStopped.emplace(options.stop, std::function<void()>([&eitherStop] { eitherStop.request_stop(); }));
        request.stop = eitherStop.get_token();
    } else {
        request.stop = options.stop.stop_possible() ? options.stop : config_.stop;
    }
    throwIfStopped(request.stop);
    if (token) request.headers.set("Authorization", "Bearer " + *token);

    const auto& log = AppLog::apiClient();
    const std::string kind = requestKind(method, path);
    const bool logged = admitLines(kind, LogLevel::info);
    // Failures have lines of their own kind, so that a run of successes never hides them and their
    // count comes at their level.
    auto failureLogged = [&] { return admitLines(kind + std::string(failedKindSuffix), LogLevel::error); };
    const size_t tokenLength = token ? codePointsOf(*token).size() : 0;
    if (logged)
        log.info("→ {} {} tokenLen={} bodyBytes={}", method, *url, tokenLength, requestBytes);

    HTTPResult result;
    try {
        result = session_->send(request);
    } catch (const OperationStopped&) {
        if (failureLogged()) log.error("stopped {} {}", method, *url);
        throw;
    } catch (const URLError& error) {
        if (error.code() == URLError::badServerResponse) {
            if (failureLogged()) log.error("non-HTTP response from {}", *url);
            throw APIClientError::transportError("Non-HTTP response");
        }
        if (failureLogged()) log.error("transport error {} {}: {}", method, *url, error.description());
        throw APIClientError::transportError(error.description());
    } catch (const std::exception& error) {
        if (failureLogged()) log.error("transport error {} {}: {}", method, *url, describe(error));
        throw APIClientError::transportError(describe(error));
    }
    const int status = result.response.statusCode;
    if (status < 100) {
        if (failureLogged()) log.error("non-HTTP response from {}", *url);
        throw APIClientError::transportError("Non-HTTP response");
    }

    const bool inFile = options.answerFile && status >= 200 && status <= 299;
    const size_t bodyBytes =
        inFile ? options.answerFile->size() : result.wholeBodyBytes.value_or(result.body.size());
    if (logged) log.info("← {} {} status={} bytes={}", method, *url, status, bodyBytes);
    // A server may echo what it was sent: nothing taken from its answer keeps this request's secrets.
    SecretScrubber secrets = options.bodySecrets ? requestSecrets(token, *options.bodySecrets)
                                                 : SecretScrubber::forRequest(token, request.body);
    const bool verbose = settings_ ? AppLog::isVerbose(*settings_) : AppLog::isVerbose();
    if (logged && verbose && previewAllowed(path))
        log.debug("body preview: {}", responsePreview(result.body, secrets));

    if (status >= 200 && status <= 299) {
        return Answer{std::move(result.body), std::move(secrets)};
    }
    if (status == 401) throw APIClientError::notAuthenticated();
    // An error answer longer than the limit comes cut short, perhaps inside a character.
    const std::string_view head =
        result.wholeBodyBytes ? utf8Head(result.body, result.body.size()) : std::string_view(result.body);
    throw APIClientError::httpError(status,
                                    previewAllowed(path) ? errorBodyExcerpt(head, bodyBytes, secrets) : std::string());
}

std::pair<std::string, APIClient::UserResponse> APIClient::signInWithApple(
    const std::string& identityToken, const std::optional<std::string>& deviceLabel) {
    auto answer = decode<api::SignInWithAppleResponseBody>(
        post("/v1/auth/apple", api::SignInWithAppleRequestBody{identityToken, deviceLabel}));
    return {std::move(answer.sessionToken), std::move(answer.user)};
}

APIClient::WithSecrets<APIClient::StartAppleSignInResponse> APIClient::startAppleSignIn() {
    return decodeWithSecrets<StartAppleSignInResponse>(post("/v1/auth/apple/start", api::EmptyBody{}));
}

APIClient::UserResponse APIClient::getMe() {
    return decode<UserResponse>(send("GET", "/v1/me", std::nullopt));
}

APIClient::UserResponse APIClient::getMe(const std::string& candidateToken) {
    return decode<UserResponse>(
        sendWithToken("GET", "/v1/me", std::nullopt, candidateToken, answerLimits::record, {}));
}

std::vector<APIClient::AccountResponse> APIClient::listAccounts() {
    return decode<std::vector<AccountResponse>>(
        send("GET", "/v1/accounts", std::nullopt, answerLimits::accounts), answerLimits::accounts);
}

APIClient::AccountResponse APIClient::createAccount(const std::string& provider,
                                                    const std::string& emailAddress,
                                                    const std::string& displayName,
                                                    const std::optional<int64_t>& pollingIntervalSeconds,
                                                    const StoredCredentialsPayload& credentials) {
    return decode<AccountResponse>(
        post("/v1/accounts", api::CreateAccountRequestBody{provider, emailAddress, displayName,
                                                           pollingIntervalSeconds, credentials}));
}

void APIClient::deleteAccount(const UUID& accountID) {
    send("DELETE", "/v1/accounts/" + pathID(accountID), std::nullopt);
}

APIClient::WithSecrets<APIClient::StartGmailOAuthResponse> APIClient::startGmailOAuth() {
    return decodeWithSecrets<StartGmailOAuthResponse>(post("/v1/oauth/gmail/start", api::EmptyBody{}));
}

std::vector<Rule> APIClient::listRules(const UUID& accountID) {
    return decode<std::vector<Rule>>(
        send("GET", "/v1/accounts/" + pathID(accountID) + "/rules", std::nullopt, answerLimits::rules),
        answerLimits::rules);
}

Rule APIClient::createRule(const UUID& accountID, Combinator combinator,
                           const std::vector<RuleClause>& clauses, const RuleDestination& destination,
                           const std::optional<MessageID>& createdFromMessageID, int64_t position) {
    return decode<Rule>(
        post("/v1/accounts/" + pathID(accountID) + "/rules",
             api::CreateRuleRequestBody{combinator, clauses, destination, createdFromMessageID, position}));
}

Rule APIClient::updateRule(const UUID& ruleID, Combinator combinator, const std::vector<RuleClause>& clauses,
                           const RuleDestination& destination, int64_t position) {
    return decode<Rule>(put("/v1/rules/" + pathID(ruleID),
                            api::UpdateRuleRequestBody{combinator, clauses, destination, position}));
}

void APIClient::deleteRule(const UUID& ruleID) {
    send("DELETE", "/v1/rules/" + pathID(ruleID), std::nullopt);
}

RuleApplyResult APIClient::applyRuleNow(const UUID& ruleID) {
    return decode<RuleApplyResult>(post("/v1/rules/" + pathID(ruleID) + "/apply", api::EmptyBody{}));
}

int64_t APIClient::previewRule(const Rule& rule) {
    return decode<api::PreviewRuleResponse>(post("/v1/rules/preview", api::PreviewRuleBody{rule})).count;
}

std::vector<Message> APIClient::fetchInbox(const UUID& accountID, int64_t limit) {
    return decode<std::vector<Message>>(
        send("GET", "/v1/accounts/" + pathID(accountID) + "/inbox?limit=" + std::to_string(limit),
             std::nullopt, answerLimits::inbox),
        answerLimits::inbox);
}

std::string APIClient::fetchBody(const UUID& accountID, const MessageID& messageID) {
    return decode<api::FetchBodyResponseBody>(send("GET",
                                                   "/v1/accounts/" + pathID(accountID) + "/messages/" +
                                                       encodeMessageIDPathSegment(messageID.value) + "/body",
                                                   std::nullopt, answerLimits::body),
                                              answerLimits::body)
        .body;
}

std::vector<std::string> APIClient::listFolders(const UUID& accountID) {
    return decode<std::vector<std::string>>(
        send("GET", "/v1/accounts/" + pathID(accountID) + "/folders", std::nullopt, answerLimits::folders),
        answerLimits::folders);
}

void APIClient::createFolder(const UUID& accountID, const std::string& name) {
    post("/v1/accounts/" + pathID(accountID) + "/folders", api::CreateFolderBody{name});
}

std::vector<AutoMoveLogEntry> APIClient::fetchLog(const UUID& accountID, int64_t limit) {
    return decode<std::vector<AutoMoveLogEntry>>(
        send("GET", "/v1/accounts/" + pathID(accountID) + "/log?limit=" + std::to_string(limit), std::nullopt,
             answerLimits::logPage),
        answerLimits::logPage);
}

MigrationSnapshot APIClient::downloadSnapshot(std::stop_token stop) {
    std::optional<TemporaryFile> file;
    openSnapshotFile(file, config_.temporaryFolder);
    const auto answer =
        sendWithToken("GET", "/v1/migrate/snapshot", std::nullopt, tokenProvider_(), config_.snapshotLimit,
                      {.answerFile = &*file, .pace = &config_.snapshotPace, .stop = stop});
    try {
        FileText text(*file, stop);
        return decodeMigrationSnapshotText(text, JsonStyle::server, config_.snapshotLimit.nodes,
                                           config_.snapshotHeld);
    } catch (const OperationStopped&) {
        throw;
    } catch (const std::exception& error) {
        throw APIClientError::decodingFailed(answer.secrets.scrub(describe(error)));
    }
}

MigrationResult APIClient::uploadSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) {
    // The text goes to a file and is sent from there: held whole, with the snapshot, it took
    // hundreds of megabytes for a long log.
    std::optional<TemporaryFile> file;
    openSnapshotFile(file, config_.temporaryFolder);
    std::vector<std::string> secrets;
    size_t bytes = 0;
    size_t values = 0;
    size_t largestElement = 0;
    try {
        std::string pending;
        pending.reserve(uploadWriteBytes);
        writeMigrationSnapshotText(
            snapshot, JsonStyle::server,
            [&](std::string_view piece) {
                throwIfStopped(stop);
                bytes += piece.size();
                pending += piece;
                if (pending.size() < uploadWriteBytes) return;
                file->append(pending);
                pending.clear();
            },
            [&](std::string_view key, const Json& element) {
                collectSecrets(element, key, secrets);
                const size_t count = jsonValueCount(element);
                values += count;
                largestElement = std::max(largestElement, count);
            });
        file->append(pending);
    } catch (const OperationStopped&) {
        throw;
    } catch (const std::system_error& error) {
        throw APIClientError::transportError(describe(error));  // the file, not the snapshot
    } catch (const std::exception& error) {
        throw APIClientError::encodingFailed(describe(error));
    }
    // What stands outside the lists is held while every element is read.
    const size_t outside =
        jsonValueCount(toJson(MigrationSnapshot{snapshot.schemaVersion, {}, {}, {}}, JsonStyle::server));
    const auto& limit = config_.snapshotLimit;
    if (bytes > limit.bytes)
        throw APIClientError::encodingFailed(fmt::format(
            "the snapshot takes {} bytes, more than the {} that can be pulled back", bytes, limit.bytes));
    if (outside + values > limit.nodes)
        throw APIClientError::encodingFailed(fmt::format(
            "the snapshot holds more than the {} JSON values and keys that can be pulled back", limit.nodes));
    if (outside + largestElement > config_.snapshotHeld)
        throw APIClientError::encodingFailed(
            fmt::format("an element of the snapshot holds more than the {} JSON values and keys that can be "
                        "pulled back at once",
                        config_.snapshotHeld));
    return decode<MigrationResult>(sendWithToken("POST", "/v1/migrate/upload", std::nullopt, tokenProvider_(),
                                                 answerLimits::record,
                                                 {.bodySecrets = &secrets,
                                                  .bodyFile = &*file,
                                                  .pace = &config_.snapshotPace,
                                                  .stop = stop}));
}

}  // namespace qh
