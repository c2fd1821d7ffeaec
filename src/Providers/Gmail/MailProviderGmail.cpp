#include "Providers/Gmail/MailProviderGmail.h"

#include "Core/Text.h"
#include "Providers/Gmail/GmailMessageMapping.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Rules/RuleEngine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <thread>
#include <unordered_set>

namespace qh {

namespace {

// Seconds as plain decimal digits with an optional point (".5" and "1." included). Signs,
// exponents, hex, "nan" and "inf" are refused, and so is the HTTP-date form: none of them is a
// usable wait.
std::optional<double> parseRetryAfter(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    const std::string& text = *header;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, digits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && isDigit(text[i]); ++i) ++digits;
    if (digits == 0 || i != text.size()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool isAddressText(std::string_view value) {
    if (value.empty()) return false;
    for (unsigned char c : value) {
        if (std::isalnum(c) == 0 && c != '@' && c != '.' && c != '_' && c != '+' && c != '-') return false;
    }
    return true;
}

std::string quotedSearchText(std::string_view value) {
    std::string out = "\"";
    for (char c : value) out += c == '"' ? ' ' : c;
    out += '"';
    return out;
}

} // namespace

MailProviderGmail::MailProviderGmail(Account account, std::shared_ptr<HTTPClient> httpClient, int pageSize,
                                     std::string apiBase)
    : account_(std::move(account)), httpClient_(std::move(httpClient)), pageSize_(pageSize), apiBase_(std::move(apiBase)) {}

void MailProviderGmail::checkStatus(const HTTPResponse& response, const std::string& body) {
    int status = response.statusCode;
    if (status >= 200 && status <= 299) return;
    if (status == 429) throw ProviderError::rateLimited(parseRetryAfter(response.headers.value("Retry-After")));
    if (status == 404) throw ProviderError::messageNotFound();
    if (status == 401 || status == 403) throw ProviderError::notAuthenticated();
    throw GmailProviderError::unexpectedStatus(status, utf8OrEmpty(body));
}

HTTPRequest MailProviderGmail::makeRequest(const std::string& method, const std::vector<std::string>& path,
                                           const std::vector<std::pair<std::string, std::string>>& query,
                                           const std::optional<Json>& body) const {
    HTTPRequest request;
    request.method = method;
    request.url = buildURL(apiBase_, path, query);
    request.timeoutSeconds = 60;
    if (method == "POST") request.headers.set("Content-Type", "application/json");
    if (body) request.body = body->dump();
    return request;
}

HTTPResult MailProviderGmail::sendChecked(const HTTPRequest& request) {
    HTTPResult result = httpClient_->send(request);
    checkStatus(result.response, result.body);
    return result;
}

Message MailProviderGmail::fetchFullMessage(const std::string& id) {
    HTTPResult result = sendChecked(makeRequest("GET", {"messages", id}, {{"format", "full"}}));
    return GmailMessageMapping::makeMessage(decodeJsonText<GmailWireMessage>(result.body), account_.id);
}

MailProviderGmail::Profile MailProviderGmail::fetchProfile(HTTPClient& httpClient, const std::string& apiBase) {
    HTTPRequest request;
    request.url = buildURL(apiBase, {"profile"});
    request.timeoutSeconds = 60;
    HTTPResult result = httpClient.send(request);
    checkStatus(result.response, result.body);
    auto profile = decodeJsonText<GmailWireProfile>(result.body);
    return {profile.emailAddress, profile.historyId};
}

FetchedBatch MailProviderGmail::baseline() {
    auto profile = fetchProfile(*httpClient_, apiBase_);
    return FetchedBatch{SyncCursor{profile.historyID.value_or("0")}, {}};
}

FetchedBatch MailProviderGmail::fetchNewMessages(const std::optional<SyncCursor>& cursor) {
    std::lock_guard guard(mutex_);
    if (!cursor) return baseline();

    // Every page is read before the cursor moves, so no message added in a later page is skipped.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::optional<std::string> latestHistoryID;
    std::optional<std::string> lastRecordID;
    std::optional<std::string> pageToken;
    do {
        std::vector<std::pair<std::string, std::string>> query = {
            {"startHistoryId", cursor->raw}, {"historyTypes", "messageAdded"}, {"labelId", "INBOX"}};
        if (pageToken) query.emplace_back("pageToken", *pageToken);
        HTTPResult result = httpClient_->send(makeRequest("GET", {"history"}, query));
        if (result.response.statusCode == 404) {
            // The history id has expired: start again from the mailbox's current position.
            if (!pageToken) return baseline();
            // It expired between two pages: keep what the earlier pages named and resume right
            // after their last record, not at the mailbox's position, which would skip the rest.
            latestHistoryID = lastRecordID;
            break;
        }
        checkStatus(result.response, result.body);
        auto page = decodeJsonText<GmailWireHistoryList>(result.body);
        for (const auto& record : page.history.value_or(std::vector<GmailWireHistoryRecord>{})) {
            for (const auto& added : record.messagesAdded.value_or(std::vector<GmailWireHistoryMessageAdded>{})) {
                if (seen.insert(added.message.id).second) ids.push_back(added.message.id);
            }
            lastRecordID = record.id;
        }
        if (page.historyId) latestHistoryID = page.historyId;
        pageToken = page.nextPageToken;
    } while (pageToken && !pageToken->empty());

    FetchedBatch batch{SyncCursor{latestHistoryID.value_or(cursor->raw)}, {}};
    for (const auto& id : ids) {
        try {
            batch.messages.push_back(fetchFullMessage(id));
        } catch (const ProviderError& error) {
            if (error.kind() != ProviderError::Kind::messageNotFound) throw;
        } catch (const DecodingError& error) {
            // Asking again would get the same answer: the message is passed over, not the batch.
            const auto& text = error.description();
            batch.unreadable.push_back(
                {MessageID{ProviderKind::gmail, id}, "DecodingError." + text.substr(0, text.find('('))});
        }
    }
    return batch;
}

std::vector<Message> MailProviderGmail::listInbox() {
    std::unique_lock guard(mutex_);
    HTTPResult result = sendChecked(makeRequest("GET", {"messages"},
                                                {{"q", "label:INBOX"}, {"maxResults", std::to_string(pageSize_)}}));
    auto list = decodeJsonText<GmailWireMessageList>(result.body);
    guard.unlock(); // the message fetches run outside the provider's serial section
    if (!list.messages || list.messages->empty()) return {};
    const auto& refs = *list.messages;

    std::vector<std::optional<Message>> fetched(refs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorMutex;
    auto worker = [&] {
        while (!failed.load()) {
            size_t index = next.fetch_add(1);
            if (index >= refs.size()) return;
            try {
                fetched[index] = fetchFullMessage(refs[index].id);
            } catch (const DecodingError&) {
                // One message no reader takes must not hide the whole inbox: it is left out.
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        size_t count = std::min<size_t>(maxConcurrentMessageFetches, refs.size());
        for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
    }
    if (firstError) std::rethrow_exception(firstError);

    std::vector<Message> messages;
    messages.reserve(refs.size());
    for (auto& m : fetched)
        if (m) messages.push_back(std::move(*m));
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.receivedAt > b.receivedAt; });
    return messages;
}

std::string MailProviderGmail::gmailSearchQuery(const Rule& rule) {
    std::vector<std::string> terms;
    for (const auto& clause : rule.clauses) {
        switch (clause.kind()) {
        case RuleClause::Kind::from:
        case RuleClause::Kind::to: {
            const std::string& value = clause.addressMatch().value;
            std::string prefix = clause.kind() == RuleClause::Kind::from ? "from:" : "to:";
            terms.push_back(prefix + (isAddressText(value) ? value : quotedSearchText(value)));
            break;
        }
        case RuleClause::Kind::fromNameContains: terms.push_back("from:" + quotedSearchText(clause.phrase())); break;
        case RuleClause::Kind::subjectContains: terms.push_back("subject:" + quotedSearchText(clause.phrase())); break;
        case RuleClause::Kind::bodyContains: terms.push_back(quotedSearchText(clause.phrase())); break;
        }
    }
    std::string separator = rule.combinator == Combinator::any ? " OR " : " ";
    std::string query;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) query += separator;
        query += terms[i];
    }
    return query;
}

bool MailProviderGmail::ruleMatches(const Rule& rule, const Message& message) {
    auto holds = [&](const RuleClause& clause) { return ClauseMatcher::matches(clause, message); };
    if (rule.combinator == Combinator::any) return std::any_of(rule.clauses.begin(), rule.clauses.end(), holds);
    return std::all_of(rule.clauses.begin(), rule.clauses.end(), holds);
}

std::vector<Message> MailProviderGmail::searchInbox(const Rule& rule) {
    std::lock_guard guard(mutex_);
    HTTPResult result = sendChecked(makeRequest(
        "GET", {"messages"}, {{"q", "label:INBOX " + gmailSearchQuery(rule)}, {"maxResults", "50"}}));
    auto list = decodeJsonText<GmailWireMessageList>(result.body);
    std::vector<Message> matches;
    for (const auto& ref : list.messages.value_or(std::vector<GmailWireMessageRef>{})) {
        try {
            Message message = fetchFullMessage(ref.id);
            if (ruleMatches(rule, message)) matches.push_back(std::move(message));
        } catch (const DecodingError&) {
            // Unreadable, so no rule can match it; the poll passes it over likewise.
        }
    }
    return matches;
}

std::vector<std::string> MailProviderGmail::listFolders() {
    std::lock_guard guard(mutex_);
    HTTPResult result = sendChecked(makeRequest("GET", {"labels"}));
    auto list = decodeJsonText<GmailWireLabelList>(result.body);
    std::vector<std::string> names;
    for (const auto& label : list.labels.value_or(std::vector<GmailWireLabel>{})) {
        if (label.type == std::string("user")) names.push_back(label.name);
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
    return names;
}

void MailProviderGmail::createFolder(const std::string& name) {
    std::lock_guard guard(mutex_);
    GmailWireLabel label{std::nullopt, name, "user", "labelShow", "show"};
    HTTPResult result = httpClient_->send(makeRequest("POST", {"labels"}, {}, toJson(label)));
    if (result.response.statusCode == 409) return; // a label of that name exists already
    checkStatus(result.response, result.body);
}

std::string MailProviderGmail::labelID(const std::string& name) {
    HTTPResult result = sendChecked(makeRequest("GET", {"labels"}));
    auto list = decodeJsonText<GmailWireLabelList>(result.body);
    for (const auto& label : list.labels.value_or(std::vector<GmailWireLabel>{})) {
        if (label.name == name) {
            if (label.id) return *label.id;
            break;
        }
    }
    throw GmailProviderError::unexpectedStatus(404, "Label not found: " + name);
}

void MailProviderGmail::batchModify(const std::vector<MessageID>& ids, const std::string& add, const std::string& remove) {
    // A failed chunk leaves the earlier ones applied; sending the whole list again is harmless, as
    // adding and removing labels is idempotent.
    for (size_t start = 0; start < ids.size(); start += maxBatchModifyIDs) {
        size_t end = std::min(ids.size(), start + static_cast<size_t>(maxBatchModifyIDs));
        GmailWireBatchModifyRequest body;
        for (size_t i = start; i < end; ++i) body.ids.push_back(ids[i].value);
        body.addLabelIds = std::vector<std::string>{add};
        body.removeLabelIds = std::vector<std::string>{remove};
        sendChecked(makeRequest("POST", {"messages", "batchModify"}, {}, toJson(body)));
    }
}

void MailProviderGmail::modify(const MessageID& id, const std::string& add, const std::string& remove) {
    GmailWireModifyRequest body{std::vector<std::string>{add}, std::vector<std::string>{remove}};
    sendChecked(makeRequest("POST", {"messages", id.value, "modify"}, {}, toJson(body)));
}

void MailProviderGmail::moveToSpam(const std::vector<MessageID>& ids) {
    std::lock_guard guard(mutex_);
    if (ids.empty()) return;
    batchModify(ids, "SPAM", "INBOX");
}

void MailProviderGmail::restoreFromSpam(const MessageID& id) {
    std::lock_guard guard(mutex_);
    modify(id, "INBOX", "SPAM");
}

void MailProviderGmail::moveToFolder(const std::vector<MessageID>& ids, const std::string& folder) {
    std::lock_guard guard(mutex_);
    if (ids.empty()) return;
    std::string label = labelID(folder);
    batchModify(ids, label, "INBOX");
}

void MailProviderGmail::restoreFromFolder(const MessageID& id, const std::string& folder) {
    std::lock_guard guard(mutex_);
    std::string label = labelID(folder);
    modify(id, "INBOX", label);
}

std::string MailProviderGmail::fetchBody(const MessageID& id) {
    std::lock_guard guard(mutex_);
    return fetchFullMessage(id.value).bodyText;
}

} // namespace qh
