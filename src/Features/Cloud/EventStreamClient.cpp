/*
 * Keeps a server-sent event stream open on a background task and turns its frames into scanner
 * events. start launches runLoop. Each pass asks the token provider for a token and runs
 * connectAndRead; after a failure, or while there is no token, it sleeps with a back-off that
 * doubles from 1 to 30 seconds. connectAndRead drives one libcurl transfer whose header and body
 * callbacks share a StreamState: the body is split into lines, lines are grouped into frames, and
 * syncCompleted and needsReauth frames are yielded to the continuation. stop cancels and joins the
 * task, finishes the continuation and logs what the two rate limiters held back.
 */
#include "Features/Cloud/EventStreamClient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "Core/Json.h"
#include "Features/Backend/AppLog.h"
#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/ServerURL.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {

EventStreamError::EventStreamError(Case c, std::string description, int status)
    : Error(std::move(description)), case_(c), status_(status) {}

EventStreamError EventStreamError::httpError(int status) {
    return EventStreamError(Case::httpError, caseDescription("httpError", {std::to_string(status)}), status);
}

// ---- framing ----

SSELineTooLongError::SSELineTooLongError(size_t limit)
    : Error(fmt::format("event stream line longer than {} bytes", limit)) {}

// Splits bytes into lines ended by CR, LF or CR LF, keeping an unfinished line in pending_ across
// calls. Example: feeding "a\r" gives ["a"]; feeding "\nb\n" next skips the leading LF and gives
// ["b"].
std::vector<std::string> SSELineSplitter::feed(std::string_view chunk) {
    std::vector<std::string> lines;
    for (char c : chunk) {
        if (afterCR_) {
            afterCR_ = false;
            if (c == '\n') continue;  // the LF of a CR LF that was split across chunks
        }
        if (c == '\r') {
            // A CR ends the line at once. afterCR_ lets a following LF, even one in the next
            // chunk, be skipped instead of making an empty line.
            lines.push_back(std::move(pending_));
            pending_.clear();
            afterCR_ = true;
        } else if (c == '\n') {
            lines.push_back(std::move(pending_));
            pending_.clear();
        } else {
            // The size is checked before appending, so a line may hold at most maximumLineBytes_
            // bytes. The throw also discards the lines already split out in this call.
            if (pending_.size() >= maximumLineBytes_) throw SSELineTooLongError(maximumLineBytes_);
            pending_ += c;
        }
    }
    return lines;
}

// Builds one frame. The event and data fields are kept until a blank line, which yields a frame
// only when an event type was seen and resets both fields either way. Other lines are ignored, and
// both prefixes need the single space after the colon.
std::optional<SSEEventParser::Frame> SSEEventParser::line(const std::string& text) {
    if (text.rfind("event: ", 0) == 0) {
        // 7 and 6 are the lengths of the prefixes "event: " and "data: ".
        type_ = text.substr(7);
    } else if (text.rfind("data: ", 0) == 0) {
        data_ = text.substr(6);  // replaces: data lines are not joined
    } else if (text.empty()) {
        std::optional<Frame> frame;
        if (type_) frame = Frame{std::move(*type_), std::move(data_)};
        type_.reset();
        data_.clear();
        return frame;
    }
    return std::nullopt;
}

// A frame of another type, an unreadable account id or date, or any exception thrown while reading
// the JSON yields no event rather than an error.
std::optional<ScannerEvent> EventStreamClient::parseEvent(std::string_view type, std::string_view data) {
    try {
        if (type == "syncCompleted") {
            const Json json = parseJson(data);
            JsonObjectReader payload(json, JsonStyle::local, "");
            const auto accountText = payload.get<std::string>("accountID");
            const auto fetched = payload.get<int64_t>("fetched");
            const auto autoMoved = payload.get<int64_t>("autoMoved");
            const auto atText = payload.get<std::string>("at");
            const auto accountID = UUID::fromString(accountText);
            if (!accountID) return std::nullopt;
            const auto at = Date::fromISO8601(atText);
            if (!at) return std::nullopt;
            return ScannerEvent::syncCompleted(*accountID, fetched, autoMoved, *at);
        }
        if (type == "needsReauth") {
            const Json json = parseJson(data);
            JsonObjectReader payload(json, JsonStyle::local, "");
            const auto accountID = UUID::fromString(payload.get<std::string>("accountID"));
            if (!accountID) return std::nullopt;
            return ScannerEvent::needsReauth(*accountID);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- client ----

namespace {

// A busy account list reports a few syncs a minute; with verbose logging on, each of them shows.
constexpr size_t dispatchedLinesPerMinute = 60;

}  // namespace

// Both limiters share the injected clock, the same one the back-off sleeps on. Dispatched lines
// get an allowance of 60 per interval; unreadable lines take the limiter's default.
EventStreamClient::EventStreamClient(std::string baseURL, TokenProvider tokenProvider,
                                     std::shared_ptr<Clock> clock, Options options)
    : baseURL_(std::move(baseURL)),
      tokenProvider_(std::move(tokenProvider)),
      clock_(std::move(clock)),
      options_(std::move(options)),
      unreadableLines_(clock_),
      dispatchedLines_(clock_, {.linesPerInterval = dispatchedLinesPerMinute}) {}

// Stopping here joins the task before the members it uses are destroyed: runLoop reaches this
// object's clock, limiters and mutex.
EventStreamClient::~EventStreamClient() {
    stop();
}

// A start while a task exists is ignored and keeps the first continuation. The continuation is
// stored before the task exists, so the first connect finds it.
void EventStreamClient::start(AsyncStream<ScannerEvent> continuation) {
    std::lock_guard lock(mutex_);
    if (task_) return;
    eventContinuation_ = std::move(continuation);
    task_ = std::make_unique<CancellableTask>([this](std::stop_token stop) { runLoop(std::move(stop)); });
}

// The task and continuation are taken under the lock but joined outside it, because runLoop's last
// step locks mutex_; joining with the lock held would deadlock.
void EventStreamClient::stop() {
    std::unique_ptr<CancellableTask> task;
    std::optional<AsyncStream<ScannerEvent>> continuation;
    {
        std::lock_guard lock(mutex_);
        task = std::move(task_);
        continuation = std::move(eventContinuation_);
        eventContinuation_.reset();
    }
    // Cancelling wakes a sleep or a blocked read at once; the loop yields nothing afterwards.
    if (task) task->stopAndJoin();
    // Finishing the taken continuation ends the consumer's stream even though runLoop, finding
    // eventContinuation_ cleared, did not.
    if (continuation) continuation->finish();
    // Held-back counts are flushed only when a task was running, and only after the join, so no
    // callback is still admitting lines.
    if (task) countAllHeldBack();
}

bool EventStreamClient::isRunning() const {
    std::lock_guard lock(mutex_);
    return task_ != nullptr;
}

namespace {

// The waits run 1, 2, 4, 8, 16, 30, 30 … seconds.
constexpr double initialBackoff = 1.0;
constexpr double maximumBackoff = 30.0;

}  // namespace

// Each pass reads a fresh token, so a sign-in made during a wait is used on the next pass.
void EventStreamClient::runLoop(std::stop_token stop) {
    const auto& log = AppLog::events();
    double backoff = initialBackoff;
    log.info("event stream runloop started");
    auto wait = [&] {
        clock_->sleepFor(backoff, stop);
        // The doubling follows the sleep, so each wait uses the current value. Example: from 16
        // the sleep lasts 16 s and the next one min(32, 30) = 30 s.
        backoff = std::min(backoff * 2, maximumBackoff);
    };
    while (!stop.stop_requested()) {
        const auto token = tokenProvider_ ? tokenProvider_() : std::nullopt;
        // A missing or empty token is waited out with the same back-off, so checking for a sign-in
        // slows to once every 30 seconds.
        if (!token || token->empty()) {
            log.debug("no token yet; sleeping {:.1f}s", backoff);
            wait();
            continue;
        }
        Connection connection;
        try {
            connectAndRead(*token, stop, connection);
            // connectAndRead returns without throwing only when stopped or when it holds no
            // continuation; any stream that ends otherwise throws.
            backoff = initialBackoff;
        } catch (const std::exception& error) {
            // A failure caused by the stop itself is neither logged nor waited out.
            if (stop.stop_requested()) break;
            // Only a stream that proved useful starts the back-off afresh: one that delivered an
            // event or stayed open a while. One cut for an over-long line never did.
            const bool settled =
                connection.acceptedAt &&
                (connection.eventsDelivered > 0 ||
                 clock_->now() - *connection.acceptedAt >= settledStreamSeconds);
            if (settled && !dynamic_cast<const SSELineTooLongError*>(&error)) backoff = initialBackoff;
            log.error("event stream error {}; reconnecting in {:.1f}s", describe(error), backoff);
            wait();
        }
    }
    log.info("event stream runloop ended");
    // The lock guards eventContinuation_, which stop may be taking at the same moment; when stop
    // took it first, stop finishes it.
    std::lock_guard lock(mutex_);
    if (eventContinuation_) eventContinuation_->finish();
}

namespace {

// These deleters let unique_ptr release the libcurl handles on every exit path, exceptions
// included.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share with the read loop. Exceptions must not cross libcurl's C frames, so
// the callbacks keep them here and answer 0, which ends the transfer.
struct StreamState {
    CURL* handle = nullptr;
    std::stop_token stop;
    AsyncStream<ScannerEvent> continuation;
    // Optional, so the splitter can be built with the configured line limit after the state
    // exists.
    std::optional<SSELineSplitter> splitter;
    SSEEventParser parser;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    // Set by onHeader to a final status other than 200; it stays 0 otherwise.
    long refusedStatus = 0;
    Clock* clock = nullptr;
    // These point into the caller's Connection, so after a failure runLoop can judge whether the
    // stream ever settled.
    std::optional<Date>* acceptedAt = nullptr;
    size_t* eventsDelivered = nullptr;
    LogRepeatLimiter* unreadableLines = nullptr;
    LogRepeatLimiter* dispatchedLines = nullptr;
    // What the server is sent and may echo back.
    SecretScrubber secrets;
    // Set when the body callback saw a stop request, so the read loop returns quietly instead of
    // treating the aborted transfer as an error.
    bool cancelled = false;
    // An exception caught in a callback, rethrown by connectAndRead once libcurl has returned.
    std::exception_ptr failure;
};

constexpr std::string_view dispatchedLine = "event dispatched";
constexpr std::string_view unreadableLine = "event parse failed";

// Writes one summary of lines held back, with the session token scrubbed from the kind.
void logHeldBack(LogLevel level, std::string_view line, const LogRepeatLimiter::HeldBack& held,
                 const SecretScrubber& secrets) {
    AppLog::events().write(level,
                           heldBackLine(fmt::format("{} type={}", line, secrets.scrub(held.kind)), held));
}

// Whether a line of `type` is written now; first the count of those held back, when one is due.
bool admitLine(LogRepeatLimiter& limiter, LogLevel level, std::string_view line, std::string_view type,
               const SecretScrubber& secrets) {
    // The verdict may carry counts for this kind and for other kinds; these are written before the
    // line itself.
    const auto verdict = limiter.admit(type);
    if (verdict.heldBack) logHeldBack(level, line, *verdict.heldBack, secrets);
    for (const auto& held : verdict.othersHeldBack) logHeldBack(level, line, held, secrets);
    return verdict.write;
}

}  // namespace

// Copies lastSecrets_ under the lock, so the writing happens without holding it.
void EventStreamClient::countAllHeldBack() {
    SecretScrubber secrets;
    {
        std::lock_guard lock(mutex_);
        secrets = lastSecrets_;
    }
    try {
        for (const auto& held : unreadableLines_.takeHeldBack())
            logHeldBack(LogLevel::error, unreadableLine, held, secrets);
        for (const auto& held : dispatchedLines_.takeHeldBack())
            logHeldBack(LogLevel::debug, dispatchedLine, held, secrets);
    } catch (...) {
        // Only a count is lost.
    }
}

namespace {

// Acts only on the blank line that ends a header block, when that block's response code is known.
// Any return other than size*count aborts the transfer, so 0 both refuses a status and reports a
// caught exception.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto* state = static_cast<StreamState*>(user);
    state->lastActivity = std::chrono::steady_clock::now();
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * count;  // an interim answer; the real one follows
    // Example: a 401 response sets refusedStatus to 401 and aborts; connectAndRead then throws
    // httpError(401).
    if (status != 200) {
        state->refusedStatus = status;
        return 0;
    }
    try {
        *state->acceptedAt = state->clock->now();
        AppLog::events().info("SSE connected");
    } catch (...) {
        state->failure = std::current_exception();
        return 0;
    }
    return size * count;
}

// Each chunk's lines are handled in order. A stop request is checked between lines, so the events
// after it in the chunk are dropped.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* state = static_cast<StreamState*>(user);
    state->lastActivity = std::chrono::steady_clock::now();
    try {
        const auto& log = AppLog::events();
        // An over-long line throws SSELineTooLongError here. It is kept in failure and rethrown
        // after the transfer, where runLoop tells it apart from other errors.
        for (const auto& line : state->splitter->feed(std::string_view(data, size * count))) {
            if (state->stop.stop_requested()) {
                state->cancelled = true;
                return 0;
            }
            const auto frame = state->parser.line(line);
            if (!frame) continue;
            if (auto event = EventStreamClient::parseEvent(frame->type, frame->data)) {
                // Only two types parse, so the type is ours to show as it stands.
                if (log.wants(LogLevel::debug) && admitLine(*state->dispatchedLines, LogLevel::debug,
                                                            dispatchedLine, frame->type, state->secrets))
                    log.debug("{} type={}", dispatchedLine, frame->type);
                state->continuation.yield(std::move(*event));
                // Only parsed events count; this is one of runLoop's two signs that a stream
                // settled.
                ++*state->eventsDelivered;
            } else {
                // The limiter keys on this excerpt of the server-chosen type, and the log shows
                // it, not the raw text.
                const std::string type = invalidValueExcerpt(frame->type);
                // The data may be anything a server echoes, the session token included: only its size.
                if (admitLine(*state->unreadableLines, LogLevel::error, unreadableLine, type, state->secrets))
                    log.error("{} type={} dataBytes={}", unreadableLine, state->secrets.scrub(type),
                              frame->data.size());
            }
        }
        return size * count;
    } catch (...) {
        state->failure = std::current_exception();
        return 0;
    }
}

}  // namespace

// Opens one GET to /v1/events with the bearer token and reads it until it ends. It returns quietly
// only on stop or without a continuation; otherwise it always throws, and a 200 stream that the
// server closed ends in streamEnded.
void EventStreamClient::connectAndRead(const std::string& token, std::stop_token stop, Connection& connection) {
    if (stop.stop_requested()) return;
    std::optional<AsyncStream<ScannerEvent>> continuation;
    {
        std::lock_guard lock(mutex_);
        // The callbacks work on this copy, never on eventContinuation_, which stop may reset at
        // any time.
        continuation = eventContinuation_;
    }
    if (!continuation) return;

    // The token is checked before it is pasted into the Authorization header line.
    if (!isHeaderSafeToken(token))
        throw std::runtime_error("session token holds characters a header cannot carry");
    const auto url = resolveAbsolutePath(baseURL_, "/v1/events");
    if (!url || !isAcceptableServerURL(*url))
        throw std::runtime_error("unsupported URL (only https, http only to loopback)");
    const auto& log = AppLog::events();
    log.debug("connecting SSE {}", *url);

    URLSessionHTTPClient::initializeGlobally();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw std::runtime_error("could not create a transfer");
    CURL* h = easy.get();

    StreamState state;
    state.handle = h;
    state.stop = stop;
    state.continuation = *continuation;
    state.splitter.emplace(options_.maximumLineBytes);
    state.clock = clock_.get();
    state.acceptedAt = &connection.acceptedAt;
    state.eventsDelivered = &connection.eventsDelivered;
    // The token is the secret scrubbed from every logged type. The scrubber is also kept in
    // lastSecrets_ for the counts that stop writes later.
    state.secrets = SecretScrubber({token});
    {
        std::lock_guard lock(mutex_);
        lastSecrets_ = state.secrets;
    }
    state.unreadableLines = &unreadableLines_;
    state.dispatchedLines = &dispatchedLines_;
    // However the connection ends, what a flood held back in an interval now over is counted now,
    // not at the next line; a stream that ends every second still gives a count once an interval.
    struct CountHeldBack {
        const StreamState& state;
        ~CountHeldBack() {
            try {
                for (const auto& held : state.unreadableLines->takeDue())
                    logHeldBack(LogLevel::error, unreadableLine, held, state.secrets);
                for (const auto& held : state.dispatchedLines->takeDue())
                    logHeldBack(LogLevel::debug, dispatchedLine, held, state.secrets);
            } catch (...) {
                // Only a count is lost; the connection's own end still gets reported.
            }
        }
    } countHeldBack{state};

    setSafeTransferOptions(h, *url, options_.caFile, isLoopbackURL(*url));
    if (options_.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
        // An empty no-proxy list sends every host, loopback included, through the configured
        // proxy.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // A connect timeout, never a total one: the stream is meant to stay open. Silence is bounded
    // below by the idle limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout * 1000));
    // Behind a proxy the tunnel's own answer ("200 Connection established", with no response
    // code yet) would reach onHeader first; the status is judged on the server's answer only.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    // headers owns the list until return. detach is declared after it and so removes the handle
    // from the multi handle before the list is freed.
    curl_slist* raw = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    raw = curl_slist_append(raw, "Accept: text/event-stream");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);

    curl_multi_add_handle(multi.get(), h);
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), h};
    CURLM* m = multi.get();
    // A stop request wakes curl_multi_poll at once instead of waiting out its timeout.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    const auto idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.idleTimeout));
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        // Each pass lets libcurl run the callbacks, then waits for socket activity for at most the
        // time left before the idle limit, capped at one second.
        const CURLMcode rc = curl_multi_perform(m, &running);
        if (rc != CURLM_OK)
            throw std::runtime_error(std::string("transport error: ") + curl_multi_strerror(rc));
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m, &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        // A stop noticed between polls returns without an error; the guards then tear the transfer
        // down.
        if (stop.stop_requested()) return;
        const auto idle = std::chrono::steady_clock::now() - state.lastActivity;
        if (idle >= idleLimit)
            throw std::runtime_error(fmt::format("no data for {:g} s", options_.idleTimeout));
        // Example: with a 45 s limit and 44.5 s idle, the wait is 500 + 1 = 501 ms; with 10 s idle
        // it is 35001 ms, capped to 1000. The extra millisecond keeps a wait from ending just
        // short of the limit.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idle).count() + 1;
        curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(remaining, 1000)), nullptr);
    }

    // The order matters. A callback that returns 0 also makes libcurl report a write error, so
    // cancellation, a callback's exception and a refused status are checked before the transfer
    // result.
    if (state.cancelled || stop.stop_requested()) return;
    if (state.failure) std::rethrow_exception(state.failure);
    if (state.refusedStatus != 0) {
        log.error("SSE non-200 status={}", state.refusedStatus);
        throw EventStreamError::httpError(static_cast<int>(state.refusedStatus));
    }
    if (result != CURLE_OK)
        throw std::runtime_error(std::string("transport error: ") + curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // No positive status means the server sent no readable response line.
    if (status <= 0) throw EventStreamError::invalidResponse();
    if (status != 200) {
        log.error("SSE non-200 status={}", status);
        throw EventStreamError::httpError(static_cast<int>(status));
    }
    // For runLoop, any end of a 200 stream is a failure, after which it waits and reconnects.
    throw EventStreamError::streamEnded();
}

}  // namespace qh
