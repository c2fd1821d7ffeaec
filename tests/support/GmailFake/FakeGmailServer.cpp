#include "GmailFake/FakeGmailServer.h"

#include "GmailFake/SelfSignedCertificate.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qh::test {

using nlohmann::json;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodeComponent(std::string_view s, bool plusIsBlank) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parsePairs(std::string_view s, bool plusIsBlank) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('&', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view item = s.substr(start, end - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            out.emplace_back(decodeComponent(item.substr(0, eq), plusIsBlank),
                             eq == std::string_view::npos ? std::string()
                                                          : decodeComponent(item.substr(eq + 1), plusIsBlank));
        }
        start = end + 1;
    }
    return out;
}

FakeReply jsonReply(int status, const json& body) { return {status, body.dump(), {{"Content-Type", "application/json; charset=UTF-8"}}}; }

std::string sha256URL(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return FakeGmailServer::base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string headerOf(const json& payload, const std::string& name) {
    if (!payload.contains("headers") || !payload["headers"].is_array()) return {};
    for (const auto& h : payload["headers"])
        if (h.contains("name") && h["name"].is_string() && lower(h["name"].get<std::string>()) == lower(name) &&
            h.contains("value") && h["value"].is_string())
            return h["value"].get<std::string>();
    return {};
}

void collectText(const json& part, std::string& out) {
    if (part.contains("body") && part["body"].contains("data") && part["body"]["data"].is_string()) {
        std::string d = part["body"]["data"].get<std::string>();
        for (auto& c : d) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        while (d.size() % 4 != 0) d += '=';
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        uint32_t buffer = 0;
        int bits = 0;
        for (char c : d) {
            if (c == '=') break;
            auto pos = alphabet.find(c);
            if (pos == std::string::npos) break;
            buffer = (buffer << 6) | static_cast<uint32_t>(pos);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out += static_cast<char>((buffer >> bits) & 0xFF);
            }
        }
        out += ' ';
    }
    if (part.contains("parts") && part["parts"].is_array())
        for (const auto& p : part["parts"]) collectText(p, out);
}

} // namespace

json googleErrorBody(int code, const std::string& message, const std::string& status) {
    return {{"error",
             {{"code", code},
              {"message", message},
              {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", lower(status)}}})},
              {"status", status}}}};
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::queryValue(const std::string& name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const { return parsePairs(body, true); }

FakeGmailServer::FakeGmailServer(std::string emailAddress) : emailAddress_(std::move(emailAddress)) {
    for (const char* name : {"INBOX", "SPAM", "TRASH", "SENT", "DRAFT", "UNREAD", "STARRED", "IMPORTANT"})
        labels_.push_back({name, name, std::string("system")});
}

FakeGmailServer::~FakeGmailServer() { stop(); }

void FakeGmailServer::start() { listen(std::make_unique<httplib::Server>()); }

void FakeGmailServer::startTLS() {
    char pattern[] = "/tmp/qh-gmail-fake-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("fake Gmail server could not create its certificate folder");
    certificateDirectory_ = pattern;
    certificateFile_ = writeSelfSignedCertificate(certificateDirectory_, "IP:127.0.0.1");
    listen(std::make_unique<httplib::SSLServer>(certificateFile_.c_str(), (certificateDirectory_ + "/key.pem").c_str()));
}

void FakeGmailServer::listen(std::unique_ptr<httplib::Server> server) {
    server_ = std::move(server);
    // A client may keep one connection for a whole poll. An idle one is dropped after a second, so
    // that stop(), which waits for it, stays quick while a client lives on.
    server_->set_keep_alive_max_count(10'000);
    server_->set_keep_alive_timeout(1);
    // The answer's head and body are separate writes: without this, every answer on a kept-alive
    // connection would wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.remotePort = req.remote_port;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        if (auto q = req.target.find('?'); q != std::string::npos)
            r.query = parsePairs(std::string_view(req.target).substr(q + 1), true);
        for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
        r.body = req.body;
        FakeReply reply = handle(r);
        res.status = reply.status;
        for (const auto& [n, v] : reply.headers)
            if (lower(n) != "content-type") res.set_header(n, v);
        std::string type = "application/json; charset=UTF-8";
        for (const auto& [n, v] : reply.headers)
            if (lower(n) == "content-type") type = v;
        if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, type);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Gmail server could not bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeGmailServer::stop() {
    if (server_) {
        server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }
    if (!certificateDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(certificateDirectory_, ignored);
        certificateDirectory_.clear();
    }
}

std::string FakeGmailServer::baseURL() const {
    return (certificateFile_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}
std::string FakeGmailServer::apiBase() const { return baseURL() + apiPath; }
std::string FakeGmailServer::tokenURL() const { return baseURL() + "/token"; }
std::string FakeGmailServer::authorizationURL() const { return baseURL() + "/o/oauth2/v2/auth"; }

std::string FakeGmailServer::base64URL(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

json FakeGmailServer::buildPayload(const FakeMessageSpec& spec) {
    json headers = json::array();
    headers.push_back({{"name", "Delivered-To"}, {"value", "me@example.com"}});
    headers.push_back({{"name", "From"}, {"value", spec.from}});
    headers.push_back({{"name", "To"}, {"value", spec.to}});
    headers.push_back({{"name", "Subject"}, {"value", spec.subject}});
    headers.push_back({{"name", "Date"}, {"value", "Mon, 7 Dec 2026 10:00:00 +0000"}});
    headers.push_back({{"name", "MIME-Version"}, {"value", "1.0"}});
    auto leaf = [](const std::string& type, const std::string& text, const std::string& partId) {
        return json{{"partId", partId},
                    {"mimeType", type},
                    {"filename", ""},
                    {"headers", json::array({{{"name", "Content-Type"}, {"value", type + "; charset=\"UTF-8\""}}})},
                    {"body", {{"size", text.size()}, {"data", base64URL(text)}}}};
    };
    if (spec.plainText && spec.html) {
        headers.push_back({{"name", "Content-Type"}, {"value", "multipart/alternative; boundary=\"b1\""}});
        return {{"partId", ""},
                {"mimeType", "multipart/alternative"},
                {"filename", ""},
                {"headers", headers},
                {"body", {{"size", 0}}},
                {"parts", json::array({leaf("text/plain", *spec.plainText, "0"), leaf("text/html", *spec.html, "1")})}};
    }
    std::string type = spec.html ? "text/html" : "text/plain";
    std::string text = spec.html ? *spec.html : spec.plainText.value_or("");
    headers.push_back({{"name", "Content-Type"}, {"value", type + "; charset=\"UTF-8\""}});
    return {{"partId", ""},
            {"mimeType", type},
            {"filename", ""},
            {"headers", headers},
            {"body", {{"size", text.size()}, {"data", base64URL(text)}}}};
}

std::string FakeGmailServer::deliver(const FakeMessageSpec& spec) {
    std::string id;
    {
        std::lock_guard guard(mutex_);
        id = "m" + std::to_string(nextMessageNumber_++);
    }
    json message = {{"id", id},
                    {"threadId", "t" + id.substr(1)},
                    {"labelIds", spec.labelIds},
                    {"snippet", spec.plainText.value_or("").substr(0, 100)},
                    {"sizeEstimate", 1024},
                    {"internalDate", std::to_string(spec.internalDateMs)},
                    {"payload", buildPayload(spec)}};
    putMessage(std::move(message), true);
    return id;
}

void FakeGmailServer::putMessage(json message, bool recordHistory) {
    std::lock_guard guard(mutex_);
    StoredMessage stored;
    std::string id = message.at("id").get<std::string>();
    if (message.contains("labelIds") && message["labelIds"].is_array())
        stored.labelIds = message["labelIds"].get<std::vector<std::string>>();
    if (message.contains("internalDate") && message["internalDate"].is_string()) {
        try {
            stored.internalDateMs = std::stoll(message["internalDate"].get<std::string>());
        } catch (...) {
        }
    }
    stored.json = std::move(message);
    if (!messages_.count(id)) messageOrder_.push_back(id);
    messages_[id] = std::move(stored);
    ++historyID_;
    if (recordHistory) history_.push_back({historyID_, id, messages_[id].labelIds});
}

void FakeGmailServer::removeMessage(const std::string& id) {
    std::lock_guard guard(mutex_);
    messages_.erase(id);
    messageOrder_.erase(std::remove(messageOrder_.begin(), messageOrder_.end(), id), messageOrder_.end());
    ++historyID_;
}

std::vector<std::string> FakeGmailServer::labelIDsOf(const std::string& id) const {
    std::lock_guard guard(mutex_);
    auto it = messages_.find(id);
    return it == messages_.end() ? std::vector<std::string>{} : it->second.labelIds;
}

bool FakeGmailServer::hasMessage(const std::string& id) const {
    std::lock_guard guard(mutex_);
    return messages_.count(id) != 0;
}

std::string FakeGmailServer::currentHistoryID() const {
    std::lock_guard guard(mutex_);
    return std::to_string(historyID_);
}

void FakeGmailServer::setOldestValidHistoryID(uint64_t id) {
    std::lock_guard guard(mutex_);
    oldestValidHistoryID_ = id;
}

void FakeGmailServer::setHistoryPageSize(int size) {
    std::lock_guard guard(mutex_);
    historyPageSize_ = size;
}

std::string FakeGmailServer::addLabel(const std::string& name, const std::string& type) {
    std::lock_guard guard(mutex_);
    std::string id = type == "system" ? name : "Label_" + std::to_string(nextLabelNumber_++);
    labels_.push_back({id, name, type});
    return id;
}

void FakeGmailServer::addLabelWithoutType(const std::string& id, const std::string& name) {
    std::lock_guard guard(mutex_);
    labels_.push_back({id, name, std::nullopt});
}

std::optional<std::string> FakeGmailServer::labelIDNamed(const std::string& name) const {
    std::lock_guard guard(mutex_);
    for (const auto& l : labels_)
        if (l.name == name) return l.id;
    return std::nullopt;
}

void FakeGmailServer::setProfileHasHistoryID(bool has) {
    std::lock_guard guard(mutex_);
    profileHasHistoryID_ = has;
}

void FakeGmailServer::acceptAccessToken(const std::string& token) {
    std::lock_guard guard(mutex_);
    acceptedTokens_.insert(token);
}

void FakeGmailServer::revokeAccessToken(const std::string& token) {
    std::lock_guard guard(mutex_);
    acceptedTokens_.erase(token);
}

void FakeGmailServer::setOAuthClient(std::string clientID, std::string clientSecret) {
    std::lock_guard guard(mutex_);
    clientID_ = std::move(clientID);
    clientSecret_ = std::move(clientSecret);
}

std::string FakeGmailServer::issueAuthorizationCode(const std::string& codeChallenge, const std::string& redirectURI,
                                                    bool includeRefreshToken) {
    std::lock_guard guard(mutex_);
    std::string code = "4/code-" + std::to_string(nextTokenNumber_++);
    codes_[code] = {codeChallenge, redirectURI, includeRefreshToken};
    return code;
}

std::string FakeGmailServer::issueRefreshToken() {
    std::lock_guard guard(mutex_);
    std::string token = "1//refresh-" + std::to_string(nextTokenNumber_++);
    refreshTokens_.insert(token);
    return token;
}

void FakeGmailServer::setRotateRefreshTokens(bool rotate) {
    std::lock_guard guard(mutex_);
    rotateRefreshTokens_ = rotate;
}

void FakeGmailServer::setTokenLifetime(int seconds) {
    std::lock_guard guard(mutex_);
    tokenLifetime_ = seconds;
}

std::set<std::string> FakeGmailServer::validRefreshTokens() const {
    std::lock_guard guard(mutex_);
    return refreshTokens_;
}

std::string FakeGmailServer::issueAccessToken() {
    std::string token = "ya29.access-" + std::to_string(nextTokenNumber_++);
    acceptedTokens_.insert(token);
    return token;
}

void FakeGmailServer::setOverride(std::function<std::optional<FakeReply>(const RecordedRequest&)> hook) {
    std::lock_guard guard(mutex_);
    override_ = std::move(hook);
}

std::vector<RecordedRequest> FakeGmailServer::requests() const {
    std::lock_guard guard(mutex_);
    return recorded_;
}

std::vector<RecordedRequest> FakeGmailServer::requests(const std::string& method, const std::string& pathSuffix) const {
    std::lock_guard guard(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : recorded_)
        if (r.method == method && r.path.size() >= pathSuffix.size() &&
            r.path.compare(r.path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0)
            out.push_back(r);
    return out;
}

void FakeGmailServer::clearRequests() {
    std::lock_guard guard(mutex_);
    recorded_.clear();
}

void FakeGmailServer::setMessageGetDelay(std::chrono::milliseconds delay) {
    std::lock_guard guard(mutex_);
    messageGetDelay_ = delay;
}

FakeReply FakeGmailServer::handle(const RecordedRequest& request) {
    size_t index;
    {
        std::lock_guard guard(mutex_);
        index = recorded_.size();
        recorded_.push_back(request);
    }
    FakeReply reply = answer(request);
    std::lock_guard guard(mutex_);
    if (index < recorded_.size()) {
        recorded_[index].replyStatus = reply.status;
        recorded_[index].replyBody = reply.body;
    }
    return reply;
}

FakeReply FakeGmailServer::answer(const RecordedRequest& request) {
    std::function<std::optional<FakeReply>(const RecordedRequest&)> hook;
    {
        std::lock_guard guard(mutex_);
        hook = override_;
    }
    if (hook)
        if (auto reply = hook(request)) return *reply;
    if (request.path == "/token") return handleToken(request);
    const std::string prefix = apiPath;
    if (request.path.rfind(prefix + "/", 0) == 0) {
        {
            std::lock_guard guard(mutex_);
            auto auth = request.header("Authorization");
            bool ok = auth && auth->rfind("Bearer ", 0) == 0 && auth->size() > 7;
            if (ok && !acceptedTokens_.empty()) ok = acceptedTokens_.count(auth->substr(7)) != 0;
            if (!ok)
                return jsonReply(401, googleErrorBody(401,
                                                      "Request had invalid authentication credentials. Expected OAuth 2 "
                                                      "access token, login cookie or other valid authentication credential.",
                                                      "UNAUTHENTICATED"));
        }
        return handleAPI(request, request.path.substr(prefix.size() + 1));
    }
    return jsonReply(404, googleErrorBody(404, "Not Found", "NOT_FOUND"));
}

FakeReply FakeGmailServer::handleAPI(const RecordedRequest& request, const std::string& rest) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        segments.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    const std::string& m = request.method;
    auto parseBody = [&]() -> std::optional<json> {
        try {
            return json::parse(request.body);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto badRequest = [](const std::string& message) {
        return jsonReply(400, googleErrorBody(400, message, "INVALID_ARGUMENT"));
    };

    if (m == "GET" && segments == std::vector<std::string>{"profile"}) {
        std::lock_guard guard(mutex_);
        json body = {{"emailAddress", emailAddress_},
                     {"messagesTotal", static_cast<int>(messages_.size())},
                     {"threadsTotal", static_cast<int>(messages_.size())}};
        if (profileHasHistoryID_) body["historyId"] = std::to_string(historyID_);
        return jsonReply(200, body);
    }
    if (m == "GET" && segments == std::vector<std::string>{"history"}) return listHistory(request);
    if (m == "GET" && segments == std::vector<std::string>{"messages"}) return listMessages(request);
    if (m == "GET" && segments.size() == 2 && segments[0] == "messages") {
        std::chrono::milliseconds delay;
        {
            std::lock_guard guard(mutex_);
            delay = messageGetDelay_;
        }
        int now = ++inFlight_;
        int seen = maxInFlight_.load();
        while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        FakeReply reply = getMessage(segments[1]);
        --inFlight_;
        return reply;
    }
    if (m == "POST" && segments == std::vector<std::string>{"messages", "batchModify"}) {
        auto body = parseBody();
        if (!body || !body->is_object() || !body->contains("ids") || !(*body)["ids"].is_array())
            return badRequest("ids is required");
        if ((*body)["ids"].size() > maxBatchModifyIDs) return badRequest("Too many ids in one request");
        return modify((*body)["ids"].get<std::vector<std::string>>(), *body, false);
    }
    if (m == "POST" && segments.size() == 3 && segments[0] == "messages" && segments[2] == "modify") {
        auto body = parseBody();
        if (!body || !body->is_object()) return badRequest("Invalid JSON payload received.");
        return modify({segments[1]}, *body, true);
    }
    if (m == "GET" && segments == std::vector<std::string>{"labels"}) {
        std::lock_guard guard(mutex_);
        json labels = json::array();
        for (const auto& l : labels_) {
            json label = {{"id", l.id}, {"name", l.name}};
            if (l.type) label["type"] = *l.type;
            if (l.type == std::string("user")) {
                label["messageListVisibility"] = "show";
                label["labelListVisibility"] = "labelShow";
            }
            labels.push_back(label);
        }
        return jsonReply(200, json{{"labels", labels}});
    }
    if (m == "POST" && segments == std::vector<std::string>{"labels"}) {
        auto body = parseBody();
        if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string() ||
            (*body)["name"].get<std::string>().empty())
            return badRequest("Invalid label name");
        std::string name = (*body)["name"].get<std::string>();
        std::lock_guard guard(mutex_);
        for (const auto& l : labels_)
            if (lower(l.name) == lower(name))
                return jsonReply(409, googleErrorBody(409, "Label name exists or conflicts", "ALREADY_EXISTS"));
        Label label{"Label_" + std::to_string(nextLabelNumber_++), name, std::string("user")};
        labels_.push_back(label);
        json answer = {{"id", label.id}, {"name", name}, {"type", "user"}};
        for (const char* key : {"messageListVisibility", "labelListVisibility"})
            if (body->contains(key)) answer[key] = (*body)[key];
        return jsonReply(200, answer);
    }
    return jsonReply(404, googleErrorBody(404, "Not Found", "NOT_FOUND"));
}

FakeReply FakeGmailServer::getMessage(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = messages_.find(id);
    if (it == messages_.end())
        return jsonReply(404, googleErrorBody(404, "Requested entity was not found.", "NOT_FOUND"));
    return jsonReply(200, messageJSON(id));
}

json FakeGmailServer::messageJSON(const std::string& id) const {
    const auto& stored = messages_.at(id);
    json message = stored.json;
    message["labelIds"] = stored.labelIds;
    message["historyId"] = std::to_string(historyID_);
    return message;
}

bool FakeGmailServer::labelExists(const std::string& id) const {
    return std::any_of(labels_.begin(), labels_.end(), [&](const Label& l) { return l.id == id; });
}

FakeReply FakeGmailServer::modify(const std::vector<std::string>& ids, const json& body, bool single) {
    std::vector<std::string> add, remove;
    try {
        if (body.contains("addLabelIds")) add = body["addLabelIds"].get<std::vector<std::string>>();
        if (body.contains("removeLabelIds")) remove = body["removeLabelIds"].get<std::vector<std::string>>();
    } catch (...) {
        return jsonReply(400, googleErrorBody(400, "Invalid JSON payload received.", "INVALID_ARGUMENT"));
    }
    std::lock_guard guard(mutex_);
    for (const auto& l : add)
        if (!labelExists(l)) return jsonReply(400, googleErrorBody(400, "Invalid label: " + l, "INVALID_ARGUMENT"));
    for (const auto& l : remove)
        if (!labelExists(l)) return jsonReply(400, googleErrorBody(400, "Invalid label: " + l, "INVALID_ARGUMENT"));
    for (const auto& id : ids) {
        if (!messages_.count(id)) {
            if (single) return jsonReply(404, googleErrorBody(404, "Requested entity was not found.", "NOT_FOUND"));
            return jsonReply(400, googleErrorBody(400, "Invalid id value", "INVALID_ARGUMENT"));
        }
    }
    for (const auto& id : ids) {
        auto& labels = messages_[id].labelIds;
        for (const auto& l : remove) labels.erase(std::remove(labels.begin(), labels.end(), l), labels.end());
        for (const auto& l : add)
            if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    }
    ++historyID_;
    if (single) {
        const auto& id = ids.front();
        return jsonReply(200, json{{"id", id}, {"threadId", messages_[id].json.value("threadId", id)}, {"labelIds", messages_[id].labelIds}});
    }
    return {204, "", {}};
}

FakeReply FakeGmailServer::listMessages(const RecordedRequest& request) {
    std::string q = request.queryValue("q").value_or("");
    int maxResults = 100;
    if (auto v = request.queryValue("maxResults")) {
        try {
            maxResults = std::stoi(*v);
        } catch (...) {
            return jsonReply(400, googleErrorBody(400, "Invalid maxResults", "INVALID_ARGUMENT"));
        }
    }
    size_t offset = 0;
    if (auto v = request.queryValue("pageToken")) offset = std::stoul(*v);
    std::lock_guard guard(mutex_);
    bool wantsSpamOrTrash = containsIgnoringCase(q, "label:spam") || containsIgnoringCase(q, "in:spam") ||
                            containsIgnoringCase(q, "label:trash") || containsIgnoringCase(q, "in:trash");
    std::vector<const StoredMessage*> hits;
    for (const auto& id : messageOrder_) {
        const auto& stored = messages_.at(id);
        const auto& labels = stored.labelIds;
        bool spamOrTrash = std::find(labels.begin(), labels.end(), "SPAM") != labels.end() ||
                           std::find(labels.begin(), labels.end(), "TRASH") != labels.end();
        if (spamOrTrash && !wantsSpamOrTrash) continue;
        if (matchesQuery(stored, q)) hits.push_back(&stored);
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const StoredMessage* a, const StoredMessage* b) { return a->internalDateMs > b->internalDateMs; });
    json answer = json::object();
    json refs = json::array();
    for (size_t i = offset; i < hits.size() && refs.size() < static_cast<size_t>(maxResults); ++i)
        refs.push_back({{"id", hits[i]->json["id"]}, {"threadId", hits[i]->json.value("threadId", "")}});
    if (!refs.empty()) answer["messages"] = refs;
    if (offset + refs.size() < hits.size()) answer["nextPageToken"] = std::to_string(offset + refs.size());
    answer["resultSizeEstimate"] = static_cast<int>(hits.size());
    return jsonReply(200, answer);
}

FakeReply FakeGmailServer::listHistory(const RecordedRequest& request) {
    auto startText = request.queryValue("startHistoryId");
    if (!startText) return jsonReply(400, googleErrorBody(400, "Missing startHistoryId", "INVALID_ARGUMENT"));
    uint64_t start = 0;
    try {
        start = std::stoull(*startText);
    } catch (...) {
        return jsonReply(400, googleErrorBody(400, "Invalid startHistoryId", "INVALID_ARGUMENT"));
    }
    std::lock_guard guard(mutex_);
    if (start < oldestValidHistoryID_)
        return jsonReply(404, googleErrorBody(404, "Requested entity was not found.", "NOT_FOUND"));
    auto labelFilter = request.queryValue("labelId");
    std::vector<const HistoryRecord*> records;
    for (const auto& record : history_) {
        if (record.id <= start) continue;
        if (labelFilter && std::find(record.labelsAtAdd.begin(), record.labelsAtAdd.end(), *labelFilter) ==
                               record.labelsAtAdd.end())
            continue;
        records.push_back(&record);
    }
    size_t offset = 0;
    if (auto token = request.queryValue("pageToken")) offset = std::stoul(*token);
    size_t pageSize = static_cast<size_t>(historyPageSize_);
    if (auto v = request.queryValue("maxResults")) pageSize = std::min(pageSize, static_cast<size_t>(std::stoul(*v)));
    json answer = json::object();
    json page = json::array();
    for (size_t i = offset; i < records.size() && page.size() < pageSize; ++i) {
        const auto& rec = *records[i];
        json ref = {{"id", rec.messageID}, {"threadId", "t" + rec.messageID}};
        json labelled = ref;
        labelled["labelIds"] = rec.labelsAtAdd;
        page.push_back({{"id", std::to_string(rec.id)},
                        {"messages", json::array({ref})},
                        {"messagesAdded", json::array({{{"message", labelled}}})}});
    }
    if (!page.empty()) answer["history"] = page;
    if (offset + page.size() < records.size()) answer["nextPageToken"] = std::to_string(offset + page.size());
    answer["historyId"] = std::to_string(historyID_);
    return jsonReply(200, answer);
}

bool FakeGmailServer::matchesQuery(const StoredMessage& message, const std::string& query) const {
    // Terms are "op:value", "op:\"phrase\"", "\"phrase\"" or a word; "OR" joins its neighbours; the groups
    // are and-ed. Matching is by substring, ignoring case: close enough to Gmail for these tests.
    struct Term {
        std::string op;
        std::string value;
    };
    std::vector<std::vector<Term>> groups;
    bool joinNext = false;
    size_t i = 0;
    while (i < query.size()) {
        while (i < query.size() && query[i] == ' ') ++i;
        if (i >= query.size()) break;
        Term term;
        size_t wordStart = i;
        while (i < query.size() && query[i] != ' ' && query[i] != '"' && query[i] != ':') ++i;
        if (i < query.size() && query[i] == ':') {
            term.op = lower(query.substr(wordStart, i - wordStart));
            ++i;
        } else {
            i = wordStart;
        }
        if (i < query.size() && query[i] == '"') {
            auto close = query.find('"', i + 1);
            if (close == std::string::npos) close = query.size();
            term.value = query.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t s = i;
            while (i < query.size() && query[i] != ' ') ++i;
            term.value = query.substr(s, i - s);
            if (term.op.empty() && term.value == "OR") {
                joinNext = true;
                continue;
            }
        }
        if (joinNext && !groups.empty())
            groups.back().push_back(term);
        else
            groups.push_back({term});
        joinNext = false;
    }
    const json& payload = message.json.contains("payload") ? message.json["payload"] : json::object();
    auto holds = [&](const Term& t) {
        if (t.op == "label" || t.op == "in") {
            for (const auto& l : message.labelIds) {
                if (lower(l) == lower(t.value)) return true;
                for (const auto& label : labels_)
                    if (label.id == l && lower(label.name) == lower(t.value)) return true;
            }
            return false;
        }
        if (t.op == "from") return containsIgnoringCase(headerOf(payload, "From"), t.value);
        if (t.op == "to") return containsIgnoringCase(headerOf(payload, "To"), t.value);
        if (t.op == "subject") return containsIgnoringCase(headerOf(payload, "Subject"), t.value);
        std::string text;
        collectText(payload, text);
        std::string value = t.op.empty() ? t.value : t.op + ":" + t.value;
        return containsIgnoringCase(text, value) || containsIgnoringCase(headerOf(payload, "Subject"), value) ||
               containsIgnoringCase(headerOf(payload, "From"), value);
    };
    for (const auto& group : groups)
        if (std::none_of(group.begin(), group.end(), holds)) return false;
    return true;
}

FakeReply FakeGmailServer::handleToken(const RecordedRequest& request) {
    auto oauthError = [](int status, const std::string& error, const std::string& description) {
        return jsonReply(status, json{{"error", error}, {"error_description", description}});
    };
    if (request.method != "POST") return oauthError(405, "invalid_request", "Method not allowed");
    auto form = request.form();
    auto field = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [n, v] : form)
            if (n == name) return v;
        return std::nullopt;
    };
    std::lock_guard guard(mutex_);
    if (field("client_id") != clientID_ || field("client_secret") != clientSecret_)
        return oauthError(401, "invalid_client", "Unauthorized");
    auto grant = field("grant_type");
    if (grant == std::string("authorization_code")) {
        auto code = field("code");
        auto verifier = field("code_verifier");
        auto redirect = field("redirect_uri");
        if (!code || !codes_.count(*code)) return oauthError(400, "invalid_grant", "Malformed auth code.");
        IssuedCode issued = codes_[*code];
        codes_.erase(*code);
        if (!verifier || sha256URL(*verifier) != issued.challenge)
            return oauthError(400, "invalid_grant", "Invalid code verifier.");
        if (redirect != issued.redirectURI) return oauthError(400, "redirect_uri_mismatch", "Bad Request");
        json answer = {{"access_token", issueAccessToken()},
                       {"expires_in", tokenLifetime_},
                       {"scope", "https://www.googleapis.com/auth/gmail.modify"},
                       {"token_type", "Bearer"}};
        if (issued.includeRefreshToken) {
            std::string refresh = "1//refresh-" + std::to_string(nextTokenNumber_++);
            refreshTokens_.insert(refresh);
            answer["refresh_token"] = refresh;
        }
        return jsonReply(200, answer);
    }
    if (grant == std::string("refresh_token")) {
        auto refresh = field("refresh_token");
        if (!refresh || !refreshTokens_.count(*refresh))
            return oauthError(400, "invalid_grant", "Token has been expired or revoked.");
        json answer = {{"access_token", issueAccessToken()},
                       {"expires_in", tokenLifetime_},
                       {"scope", "https://www.googleapis.com/auth/gmail.modify"},
                       {"token_type", "Bearer"}};
        if (rotateRefreshTokens_) {
            refreshTokens_.erase(*refresh);
            std::string next = "1//refresh-" + std::to_string(nextTokenNumber_++);
            refreshTokens_.insert(next);
            answer["refresh_token"] = next;
        }
        return jsonReply(200, answer);
    }
    return oauthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant.value_or(""));
}

} // namespace qh::test
