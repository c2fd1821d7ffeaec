#include "CloudFake/FakeCloudServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "GmailFake/SelfSignedCertificate.h"
#include "Rules/RuleEngine.h"

namespace qh::test {

namespace {

std::string lower(std::string s) {
    // Each char goes through unsigned char first, because std::tolower is undefined for negative
    // values other than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives the value of one hex digit in either case, or -1 for any other character, which
// percentDecoded treats as "not an escape".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XY" escapes only when two hex digits follow; anything else, such as "%zz" or a
// trailing "%4", is copied as is. Example: "a%2Fb" becomes "a/b".
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Indices i+1 and i+2 are only read after the bounds test, so a '%' in the last two places
        // is kept literally.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The raw path split at "/" (so "%2F" stays inside its segment), each segment decoded.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> out;
    // Starts at 1 to skip the leading "/". A trailing slash yields a final empty segment:
    // "/v1/me/" gives {"v1","me",""}, which no route matches, so it gets 404.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        out.push_back(percentDecoded(std::string_view(path).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Only finds limit when the query starts with it; "?a=1&limit=5" yields nullopt. std::stoll reads
// the leading number and stops, so "?limit=10&x=1" gives 10.
std::optional<int64_t> queryLimit(const std::string& target) {
    const auto q = target.find("?limit=");
    if (q == std::string::npos) return std::nullopt;
    try {
        return std::stoll(target.substr(q + 7));
    } catch (...) {
        return std::nullopt;
    }
}

CloudReply json(int status, const Json& body) {
    return {status, body.dump(), "application/json"};
}
CloudReply error(int status, const std::string& message) {
    return json(status, Json{{"error", message}});
}
// Carries an empty body; the handler in listen() skips set_content for a 204 with no body.
CloudReply noContent() {
    return {204, "", "application/json"};
}

}  // namespace

// Header names compare case-insensitively, as HTTP requires, and the first header with the name
// wins.
std::optional<std::string> CloudRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

// Each fake starts with a fresh random user id; setUser() replaces it.
FakeCloudServer::FakeCloudServer() : userID_(UUID::random()) {}

FakeCloudServer::~FakeCloudServer() {
    // Stops the server first so no handler is still using the certificate files when the folder is
    // removed.
    stop();
    if (!certificateDirectory_.empty()) {
        // The error_code overload keeps remove_all from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(certificateDirectory_, ignored);
    }
}

void FakeCloudServer::start() {
    listen(std::make_unique<httplib::Server>());
}

void FakeCloudServer::startTLS() {
    // mkdtemp rewrites the trailing X's in place, so pattern then holds the created folder's path.
    char pattern[] = "/tmp/qh-cloud-fake-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("fake cloud server could not create its certificate folder");
    certificateDirectory_ = pattern;
    certificateFile_ = writeSelfSignedCertificate(certificateDirectory_, "IP:127.0.0.1");
    // The key is read from "key.pem" in the same folder as the certificate.
    listen(std::make_unique<httplib::SSLServer>(certificateFile_.c_str(),
                                                (certificateDirectory_ + "/key.pem").c_str()));
}

void FakeCloudServer::listen(std::unique_ptr<httplib::Server> server) {
    server_ = std::move(server);
    // One handler serves every method. It converts httplib's request into a CloudRequest so that
    // scripts, hooks and routing all see the same record.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        CloudRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
        r.body = req.body;

        // The event stream first goes through handle(), so it is recorded and can be scripted,
        // overridden or refused with 401 like any other request.
        if (r.method == "GET" && r.path == "/v1/events") {
            CloudReply reply = handle(r);
            if (reply.status != 200) {
                res.status = reply.status;
                res.set_content(reply.body, reply.contentType);
                return;
            }
            uint64_t generation = 0;
            {
                std::lock_guard lock(mutex_);
                // The stream remembers the drop generation at its start. dropStreams() bumps the
                // counter, which ends exactly the streams opened before that call.
                generation = dropGeneration_;
                ++openStreams_;
                ++streamsAccepted_;
            }
            // Wakes waitForOpenStreams and waitForStreamsAccepted callers, which wait on the same
            // condition variable.
            changed_.notify_all();
            res.status = 200;
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, generation](size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(mutex_);
                    // Waits at most 100 ms per call. That bound sets the heartbeat interval and
                    // how soon a stream notices stop() or a drop.
                    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                        return stopping_ || dropGeneration_ != generation || !chunks_.empty();
                    });
                    // Returning false from the provider makes httplib end the response and close
                    // the connection.
                    if (stopping_ || dropGeneration_ != generation) return false;
                    if (chunks_.empty() && heartbeat_) {
                        lock.unlock();
                        // ": " starts an SSE comment line, which clients ignore. A failed write
                        // returns false, so a client that went away is noticed here.
                        return sink.write(": \n", 3);
                    }
                    // chunks_ is one queue shared by all streams, so each chunk goes to whichever
                    // open stream pops it first, not to every stream.
                    while (!chunks_.empty()) {
                        const std::string chunk = std::move(chunks_.front());
                        chunks_.pop_front();
                        // The lock is released around each write so a slow client does not block
                        // pushChunk or the request handlers.
                        lock.unlock();
                        if (!sink.write(chunk.data(), chunk.size())) return false;
                        lock.lock();
                    }
                    return true;
                },
                [this](bool) {
                    {
                        std::lock_guard lock(mutex_);
                        --openStreams_;
                    }
                    changed_.notify_all();
                });
            return;
        }

        CloudReply reply = handle(r);
        res.status = reply.status;
        // A 204 with an empty body is sent without content; every other reply carries its body and
        // content type.
        if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.contentType);
    };
    // ".*" routes every path of these four methods to the handler; requests with other methods
    // never reach handle() and are not recorded.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // The system picks the port; httplib reports failure as a non-positive value.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake cloud server could not bind to 127.0.0.1");
    // The server runs on its own thread, and the spin loop below keeps start() from returning
    // until it accepts connections, so a test can connect at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeCloudServer::stop() {
    // server_ is reset at the end, so a second stop(), including the destructor's, does nothing.
    if (!server_) return;
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex ensures a provider waiting in wait_for sees it when
        // notified, so open streams return false before server_->stop() waits on its workers.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string FakeCloudServer::baseURL() const {
    // A non-empty certificate file is the marker that startTLS() was used.
    return (certificateFile_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

Date FakeCloudServer::now() const {
    // Drops fractional seconds so stored dates serialize as whole-second ISO 8601 and compare
    // equal after a round trip.
    return Date{std::floor(Date::now().secondsSinceReferenceDate)};
}

// ---- configuration ----

std::string FakeCloudServer::issueSessionToken() {
    std::lock_guard lock(mutex_);
    return newSessionToken();
}

std::string FakeCloudServer::newSessionToken() {
    // Tokens come from a counter, so they are unique per fake: "session-token-1",
    // "session-token-2", and so on.
    std::string token = "session-token-" + std::to_string(nextToken_++);
    sessionTokens_.insert(token);
    return token;
}

void FakeCloudServer::revokeSessionToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    // authorized() checks this set on every request, so the next request with a revoked token gets
    // 401.
    sessionTokens_.erase(token);
}

void FakeCloudServer::setUser(UUID id, std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    userID_ = id;
    userEmail_ = std::move(email);
}

UUID FakeCloudServer::userID() const {
    std::lock_guard lock(mutex_);
    return userID_;
}

void FakeCloudServer::setAuthURL(std::string url) {
    std::lock_guard lock(mutex_);
    authURL_ = std::move(url);
}

void FakeCloudServer::putAccount(const ServerAccount& account) {
    std::lock_guard lock(mutex_);
    // Replaces any account with the same id, and the replacement moves to the end of the list.
    std::erase_if(accounts_, [&](const ServerAccount& a) { return a.id == account.id; });
    accounts_.push_back(account);
}

std::vector<ServerAccount> FakeCloudServer::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

void FakeCloudServer::putRule(const Rule& rule) {
    std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const Rule& r) { return r.id == rule.id; });
    rules_.push_back(rule);
}

std::vector<Rule> FakeCloudServer::rules(const UUID& accountID) const {
    std::lock_guard lock(mutex_);
    return rulesOf(accountID);
}

std::vector<Rule> FakeCloudServer::rulesOf(const UUID& accountID) const {
    std::vector<Rule> out;
    for (const auto& rule : rules_)
        if (rule.accountID == accountID) out.push_back(rule);
    // A stable sort keeps rules of equal position in the order they were stored.
    std::stable_sort(out.begin(), out.end(),
                     [](const Rule& a, const Rule& b) { return a.position < b.position; });
    return out;
}

void FakeCloudServer::putMessage(const Message& message, std::string body) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(message);
    // The body is keyed by account and message id value. A second message with the same key
    // replaces the body, while the inbox keeps both entries.
    bodies_[{message.accountID, message.id.value}] = std::move(body);
}

void FakeCloudServer::putLogEntry(const AutoMoveLogEntry& entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
}

std::vector<AutoMoveLogEntry> FakeCloudServer::logEntries(const UUID& accountID) const {
    std::lock_guard lock(mutex_);
    std::vector<AutoMoveLogEntry> out;
    for (const auto& entry : log_)
        if (entry.accountID == accountID) out.push_back(entry);
    return out;
}

void FakeCloudServer::putFolder(const UUID& accountID, std::string name) {
    std::lock_guard lock(mutex_);
    folders_[accountID].push_back(std::move(name));
}

std::vector<std::string> FakeCloudServer::folders(const UUID& accountID) const {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(accountID);
    // Returns a copy, and an empty list for an account with no folders, without adding an entry.
    return it == folders_.end() ? std::vector<std::string>{} : it->second;
}

void FakeCloudServer::setSnapshotOverride(std::optional<Json> json) {
    std::lock_guard lock(mutex_);
    snapshotOverride_ = std::move(json);
}

std::optional<Json> FakeCloudServer::lastUpload() const {
    std::lock_guard lock(mutex_);
    if (!lastUpload_) return std::nullopt;
    // The upload is kept as text and parsed again on each call.
    return Json::parse(*lastUpload_);
}

void FakeCloudServer::scriptStatus(const std::string& method, const std::string& path, int status,
                                   std::string body, int times) {
    std::lock_guard lock(mutex_);
    // Scripts are checked in the order added, and the first matching one answers; see handle() for
    // how times counts down.
    scripts_.push_back({method, path, status, std::move(body), times});
}

void FakeCloudServer::setOverride(std::function<std::optional<CloudReply>(const CloudRequest&)> hook) {
    std::lock_guard lock(mutex_);
    // The hook is copied out under the lock in handle() and called without it, so a hook may call
    // this fake's public methods without deadlocking on the non-recursive mutex.
    override_ = std::move(hook);
}

// ---- event stream ----

void FakeCloudServer::pushChunk(std::string chunk) {
    {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(chunk));
    }
    changed_.notify_all();
}

void FakeCloudServer::pushEvent(const std::string& type, const std::string& data) {
    // Formats one server-sent event; the blank line at the end is what ends the event for the
    // client.
    pushChunk("event: " + type + "\ndata: " + data + "\n\n");
}

void FakeCloudServer::setHeartbeat(bool on) {
    std::lock_guard lock(mutex_);
    heartbeat_ = on;
}

void FakeCloudServer::dropStreams() {
    {
        std::lock_guard lock(mutex_);
        // Open stream providers compare this counter with the one they captured and end when it
        // has changed.
        ++dropGeneration_;
    }
    changed_.notify_all();
}

int FakeCloudServer::openStreams() const {
    std::lock_guard lock(mutex_);
    return openStreams_;
}

bool FakeCloudServer::waitForOpenStreams(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Waits for an exact count, so it also serves to wait until streams have closed, for example
    // with count 0.
    return changed_.wait_for(lock, timeout, [&] { return openStreams_ == count; });
}

int FakeCloudServer::streamsAccepted() const {
    std::lock_guard lock(mutex_);
    return streamsAccepted_;
}

bool FakeCloudServer::waitForStreamsAccepted(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Waits for at least count, because the accepted total only grows.
    return changed_.wait_for(lock, timeout, [&] { return streamsAccepted_ >= count; });
}

// ---- requests ----

std::vector<CloudRequest> FakeCloudServer::requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::vector<CloudRequest> FakeCloudServer::requests(const std::string& method,
                                                    const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<CloudRequest> out;
    for (const auto& r : recorded_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void FakeCloudServer::clearRequests() {
    std::lock_guard lock(mutex_);
    recorded_.clear();
}

bool FakeCloudServer::authorized(const CloudRequest& request) const {
    const auto header = request.header("Authorization");
    // Only the "Bearer " scheme is accepted, matched case-sensitively at the start; the token is
    // the rest after those seven characters.
    if (!header || header->rfind("Bearer ", 0) != 0) return false;
    return sessionTokens_.count(header->substr(7)) > 0;
}

CloudReply FakeCloudServer::handle(const CloudRequest& request) {
    std::function<std::optional<CloudReply>(const CloudRequest&)> hook;
    {
        std::lock_guard lock(mutex_);
        // Recording happens before scripts and hooks, so requests() also lists requests answered
        // by them.
        recorded_.push_back(request);
        hook = override_;
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->method != request.method || it->path != request.path) continue;
            CloudReply reply{it->status, it->body, "application/json"};
            // One use counts down times and removes the script at zero or below. With times 2, the
            // first match leaves 1 and the second removes it; times 0 still answers once.
            if (--it->times <= 0) scripts_.erase(it);
            return reply;
        }
    }
    // A hook returning nullopt lets the request fall through to the normal routing.
    if (hook)
        if (auto reply = hook(request)) return *reply;
    try {
        std::lock_guard lock(mutex_);
        // route() runs under the lock because it reads and changes the stored data.
        return route(request);
    } catch (const std::exception& e) {
        // Any exception from routing, such as malformed JSON or a missing field read with at(),
        // becomes a 400 whose error text is the exception's message.
        return error(400, e.what());
    }
}

Json FakeCloudServer::accountJson(const ServerAccount& a) const {
    return Json{{"id", a.id.uuidString()},
                {"provider", a.provider},
                {"emailAddress", a.emailAddress},
                {"displayName", a.displayName},
                {"status", a.status},
                {"pollingIntervalSeconds", a.pollingIntervalSeconds},
                {"createdAt", *a.createdAt.iso8601()},
                {"updatedAt", *a.updatedAt.iso8601()}};
}

Json FakeCloudServer::userJson() const {
    Json user{{"id", userID_.uuidString()}};
    // The "email" key is left out entirely when the user has no email.
    if (userEmail_) user["email"] = *userEmail_;
    return user;
}

std::string FakeCloudServer::snapshotText() const {
    // The override is sent verbatim, which lets a test serve JSON the client's snapshot encoder
    // would never produce.
    if (snapshotOverride_) return snapshotOverride_->dump();
    MigrationSnapshot snapshot;
    for (const auto& a : accounts_) {
        AccountWithCredentials item;
        item.account = AccountSnapshot{a.id,
                                       providerKindFromString(a.provider).value_or(ProviderKind::imap),
                                       a.emailAddress,
                                       a.displayName,
                                       a.pollingIntervalSeconds,
                                       std::nullopt,
                                       a.createdAt};
        // An empty credentials object means none, so the snapshot item has no credentials.
        if (!a.credentials.empty())
            item.credentials = fromJson<StoredCredentialsPayload>(a.credentials, JsonStyle::server);
        snapshot.accounts.push_back(std::move(item));
    }
    snapshot.rules = rules_;
    snapshot.logEntries = log_;
    return encodeMigrationSnapshotText(snapshot, JsonStyle::server);
}

namespace {

// Each incoming item replaces the stored one of its id and goes last, in one pass however many
// there are (a long-used account's log runs to a hundred thousand entries).
template <class Item>
void replaceByID(std::vector<Item>& stored, const std::vector<Item>& incoming) {
    // The ids are gathered into a set so the erase pass below is one linear scan instead of a
    // search per incoming item.
    std::unordered_set<UUID> ids;
    for (const auto& item : incoming) ids.insert(item.id);
    std::erase_if(stored, [&](const Item& item) { return ids.contains(item.id); });
    // Of one id sent twice, the later one stays, where the later one stands.
    std::unordered_set<UUID> seen;
    std::vector<const Item*> kept;
    // Walking backwards keeps the last occurrence of each id. Example: stored [A,B,C] with
    // incoming [B1,D,B2] gives [A,C,D,B2].
    for (auto it = incoming.rbegin(); it != incoming.rend(); ++it)
        if (seen.insert(it->id).second) kept.push_back(&*it);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) stored.push_back(**it);
}

}  // namespace

Json FakeCloudServer::importSnapshot(std::string_view body) {
    const auto unbounded = std::numeric_limits<size_t>::max();
    // Both size limits are lifted so a large uploaded snapshot is decoded in full.
    const auto snapshot = decodeMigrationSnapshotText(body, JsonStyle::server, unbounded, unbounded);
    MigrationResult result;
    for (const auto& item : snapshot.accounts) {
        ServerAccount account;
        account.id = item.account.id;
        account.provider = std::string(toString(item.account.provider));
        account.emailAddress = item.account.emailAddress;
        account.displayName = item.account.displayName;
        account.pollingIntervalSeconds = item.account.pollingIntervalSeconds;
        // Creation dates are floored to whole seconds; updatedAt is set to the import time.
        account.createdAt = Date{std::floor(item.account.createdAt.secondsSinceReferenceDate)};
        account.updatedAt = now();
        if (item.credentials) account.credentials = toJson(*item.credentials, JsonStyle::server);
        // Existence is checked before the erase, so each account counts as updated or created.
        const bool exists = std::any_of(accounts_.begin(), accounts_.end(),
                                        [&](const ServerAccount& a) { return a.id == account.id; });
        std::erase_if(accounts_, [&](const ServerAccount& a) { return a.id == account.id; });
        accounts_.push_back(account);
        ++(exists ? result.accountsUpdated : result.accountsCreated);
    }
    replaceByID(rules_, snapshot.rules);
    // The counts report items sent, including any id sent twice, not how many items were stored.
    result.rulesImported = static_cast<int64_t>(snapshot.rules.size());
    replaceByID(log_, snapshot.logEntries);
    result.logEntriesImported = static_cast<int64_t>(snapshot.logEntries.size());
    return toJson(result, JsonStyle::server);
}

CloudReply FakeCloudServer::route(const CloudRequest& request) {
    const auto& m = request.method;
    const auto s = segmentsOf(request.path);
    // Every route needs at least "v1" and one more segment, so s[1] below is always valid.
    if (s.size() < 2 || s[0] != "v1") return error(404, "not found");

    // Sign-in needs no session.
    if (m == "POST" && s.size() == 3 && s[1] == "auth" && s[2] == "apple") {
        const Json body = Json::parse(request.body);
        const std::string identityToken = body.at("identityToken").get<std::string>();
        // Any non-empty identity token signs in and gets a fresh session token.
        if (identityToken.empty()) return error(401, "bad identity token");
        return json(200, Json{{"sessionToken", newSessionToken()}, {"user", userJson()}});
    }
    // Needs no session, like sign-in; the state value is fixed.
    if (m == "POST" && s.size() == 4 && s[1] == "auth" && s[2] == "apple" && s[3] == "start")
        return json(200, Json{{"authURL", authURL_}, {"state", "apple-state"}});

    // Everything below this point needs a bearer token that issueSessionToken or sign-in produced
    // and that has not been revoked.
    if (!authorized(request)) return error(401, "unauthorized");

    if (m == "GET" && s.size() == 2 && s[1] == "me") return json(200, userJson());
    if (m == "POST" && s.size() == 4 && s[1] == "oauth" && s[2] == "gmail" && s[3] == "start")
        return json(200, Json{{"authURL", authURL_}, {"state", "gmail-state"}});

    if (s[1] == "accounts") {
        if (s.size() == 2 && m == "GET") {
            Json list = Json::array();
            for (const auto& a : accounts_) list.push_back(accountJson(a));
            return json(200, list);
        }
        if (s.size() == 2 && m == "POST") {
            const Json body = Json::parse(request.body);
            ServerAccount account;
            account.id = UUID::random();
            account.provider = body.at("provider").get<std::string>();
            account.emailAddress = body.at("emailAddress").get<std::string>();
            account.displayName = body.at("displayName").get<std::string>();
            // pollingIntervalSeconds is optional and defaults to 300; the other fields are
            // required, and a missing one becomes a 400.
            account.pollingIntervalSeconds = body.value("pollingIntervalSeconds", int64_t{300});
            account.credentials = body.at("credentials");
            account.createdAt = account.updatedAt = now();
            accounts_.push_back(account);
            return json(200, accountJson(account));
        }
        // A segment that is not a UUID, or a missing one, gives 404 before any sub-route is tried.
        const auto accountID = s.size() >= 3 ? UUID::fromString(s[2]) : std::nullopt;
        if (!accountID) return error(404, "no such account");
        // Answers 204 even when no account had that id; the account's rules, messages and log
        // entries stay.
        if (s.size() == 3 && m == "DELETE") {
            std::erase_if(accounts_, [&](const ServerAccount& a) { return a.id == *accountID; });
            return noContent();
        }
        if (s.size() == 4 && s[3] == "rules" && m == "GET")
            return json(200, toJson(rulesOf(*accountID), JsonStyle::server));
        if (s.size() == 4 && s[3] == "rules" && m == "POST") {
            const Json body = Json::parse(request.body);
            JsonObjectReader r(body, JsonStyle::server, "");
            // The rule gets a server-chosen id and the current time; the position is taken from
            // the body as sent.
            Rule rule = Rule::make(UUID::random(), *accountID, r.get<Combinator>("combinator"),
                                   r.get<std::vector<RuleClause>>("clauses"), now(),
                                   r.getOptional<MessageID>("createdFromMessageID"),
                                   r.get<RuleDestination>("destination"), r.get<int64_t>("position"));
            rules_.push_back(rule);
            return json(200, toJson(rule, JsonStyle::server));
        }
        if (s.size() == 4 && s[3] == "inbox" && m == "GET") {
            // Returns the first limit messages of the account in insertion order, 50 by default; a
            // limit of zero or below yields an empty list.
            const auto limit = queryLimit(request.target).value_or(50);
            std::vector<Message> list;
            for (const auto& message : inbox_)
                if (message.accountID == *accountID && static_cast<int64_t>(list.size()) < limit)
                    list.push_back(message);
            return json(200, toJson(list, JsonStyle::server));
        }
        if (s.size() == 6 && s[3] == "messages" && s[5] == "body" && m == "GET") {
            // s[4] is already percent-decoded, so the key matches the stored message id value.
            auto it = bodies_.find({*accountID, s[4]});
            if (it == bodies_.end()) return error(404, "no such message");
            return json(200, Json{{"body", it->second}});
        }
        // operator[] creates an empty entry for an unknown account, so the answer is an empty
        // array rather than 404.
        if (s.size() == 4 && s[3] == "folders" && m == "GET") return json(200, Json(folders_[*accountID]));
        if (s.size() == 4 && s[3] == "folders" && m == "POST") {
            folders_[*accountID].push_back(Json::parse(request.body).at("name").get<std::string>());
            return json(201, Json::object());
        }
        if (s.size() == 4 && s[3] == "log" && m == "GET") {
            const auto limit = queryLimit(request.target).value_or(100);
            std::vector<AutoMoveLogEntry> list;
            for (const auto& entry : log_)
                if (entry.accountID == *accountID) list.push_back(entry);
            // Newest first by movedAt; the stable sort keeps entries with equal times in insertion
            // order.
            std::stable_sort(
                list.begin(), list.end(),
                [](const AutoMoveLogEntry& a, const AutoMoveLogEntry& b) { return a.movedAt > b.movedAt; });
            if (static_cast<int64_t>(list.size()) > limit)
                list.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
            return json(200, toJson(list, JsonStyle::server));
        }
        return error(404, "not found");
    }

    if (s[1] == "rules") {
        if (s.size() == 3 && s[2] == "preview" && m == "POST") {
            const Rule rule = fromJson<Rule>(Json::parse(request.body).at("rule"), JsonStyle::server);
            int64_t count = 0;
            // The preview only counts messages of the rule's own account that the rule matches;
            // nothing is moved.
            for (const auto& message : inbox_)
                if (message.accountID == rule.accountID && RuleEngine::firstMatch(message, {rule})) ++count;
            return json(200, Json{{"count", count}});
        }
        const auto ruleID = s.size() >= 3 ? UUID::fromString(s[2]) : std::nullopt;
        auto rule = ruleID ? std::find_if(rules_.begin(), rules_.end(),
                                          [&](const Rule& r) { return r.id == *ruleID; })
                           : rules_.end();
        if (rule == rules_.end()) return error(404, "no such rule");
        // Only combinator, clauses, destination and position change; the rule's id, account and
        // creation data stay.
        if (s.size() == 3 && m == "PUT") {
            const Json body = Json::parse(request.body);
            JsonObjectReader r(body, JsonStyle::server, "");
            rule->combinator = r.get<Combinator>("combinator");
            rule->clauses = r.get<std::vector<RuleClause>>("clauses");
            rule->destination = r.get<RuleDestination>("destination");
            rule->position = r.get<int64_t>("position");
            return json(200, toJson(*rule, JsonStyle::server));
        }
        if (s.size() == 3 && m == "DELETE") {
            rules_.erase(rule);
            return noContent();
        }
        // Each matching message gets a new log entry naming this rule and is taken out of the
        // inbox, unless the destination kind is hide, which keeps it in the inbox.
        if (s.size() == 4 && s[3] == "apply" && m == "POST") {
            const Rule applied = *rule;
            RuleApplyResult result{applied.id, 0, {}};
            std::vector<Message> kept;
            for (const auto& message : inbox_) {
                if (message.accountID != applied.accountID || !RuleEngine::firstMatch(message, {applied})) {
                    kept.push_back(message);
                    continue;
                }
                AutoMoveLogEntry entry{
                    UUID::random(), applied.accountID,
                    message.id,     MessageSnapshot{message.from, message.subject, message.receivedAt},
                    applied.id,     now(),
                    false,          applied.destination};
                log_.push_back(entry);
                result.logEntryIDs.push_back(entry.id);
                ++result.movedCount;
                if (applied.destination.kind == RuleDestination::Kind::hide) kept.push_back(message);
            }
            // The inbox is rebuilt from the messages kept, preserving their order.
            inbox_ = std::move(kept);
            return json(200, toJson(result, JsonStyle::server));
        }
        return error(404, "not found");
    }

    if (s[1] == "migrate" && s.size() == 3) {
        if (s[2] == "snapshot" && m == "GET") return {200, snapshotText(), "application/json"};
        if (s[2] == "upload" && m == "POST") {
            lastUpload_ = request.body;  // kept as text: a large snapshot's tree is some twenty times that
            return json(200, importSnapshot(request.body));
        }
    }
    // For GET this 200 is what tells the listen() handler to open the stream; other methods just
    // get an empty 200.
    if (s[1] == "events") return {200, "", "text/event-stream"};  // the stream itself is served by start()
    return error(404, "not found");
}

}  // namespace qh::test
