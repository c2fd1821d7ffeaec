#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Concurrency.h"
#include "Core/Error.h"
#include "Features/Backend/LogRepeatLimiter.h"
#include "Features/Backend/ScannerEvent.h"
#include "Features/Cloud/SecretScrubber.h"

namespace qh {

class EventStreamError : public Error {
  public:
    enum class Case { httpError, invalidResponse, streamEnded };
    static EventStreamError httpError(int status);
    static EventStreamError invalidResponse() {
        return EventStreamError(Case::invalidResponse, "invalidResponse", 0);
    }
    static EventStreamError streamEnded() { return EventStreamError(Case::streamEnded, "streamEnded", 0); }
    Case errorCase() const { return case_; }
    int status() const { return status_; }

  private:
    EventStreamError(Case c, std::string description, int status);
    Case case_;
    int status_;
};

// A line of the stream grew past the splitter's limit; the connection is not worth keeping.
class SSELineTooLongError : public Error {
  public:
    explicit SSELineTooLongError(size_t limit);
};

// Splits a byte stream into lines as it arrives: LF, CR LF and CR each end a line, also when a
// CR ends one chunk and its LF starts the next. Lines carry no terminator; empty lines count.
// A line longer than `maximumLineBytes` throws SSELineTooLongError, so a line that never ends
// cannot fill the memory.
class SSELineSplitter {
  public:
    static constexpr size_t defaultMaximumLineBytes = 1024 * 1024;

    explicit SSELineSplitter(size_t maximumLineBytes = defaultMaximumLineBytes)
        : maximumLineBytes_(maximumLineBytes) {}
    std::vector<std::string> feed(std::string_view chunk);

  private:
    size_t maximumLineBytes_;
    std::string pending_;
    bool afterCR_ = false;
};

// The event framing of one connection: "event: " sets the type, "data: " replaces the data, an
// empty line ends the event. Every other line is ignored.
class SSEEventParser {
  public:
    struct Frame {
        std::string type;
        std::string data;
    };
    // A complete event when the line ends one that has a type.
    std::optional<Frame> line(const std::string& text);

  private:
    std::optional<std::string> type_;
    std::string data_;
};

struct EventStreamOptions {
    // Extra trust anchors (PEM file), e.g. a test's own CA.
    std::optional<std::string> caFile;
    double connectTimeout = 30;
    // A connection that brings no byte for this long counts as failed; there is no limit on the
    // whole stream's length.
    double idleTimeout = 60;
    // A proxy for every host, loopback included; without one the environment's proxy settings
    // apply, and loopback goes direct.
    std::optional<std::string> proxy;
    // No real event comes near this; a longer line (an event's data included) ends the connection.
    size_t maximumLineBytes = SSELineSplitter::defaultMaximumLineBytes;
};

// Holds the server-sent event connection of "/v1/events" and turns its "syncCompleted" and
// "needsReauth" events into ScannerEvents. Reconnects with a back-off of 1, 2, 4, 8, 16, then 30
// seconds, shared with the waits while no session token exists. The back-off starts afresh only
// after a stream that delivered an event or stayed open `settledStreamSeconds`, so a server that
// accepts and closes at once is not asked every second.
class EventStreamClient {
  public:
    using TokenProvider = std::function<std::optional<std::string>()>;

    static constexpr double settledStreamSeconds = 30;

    using Options = EventStreamOptions;

    EventStreamClient(std::string baseURL, TokenProvider tokenProvider,
                      std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), Options options = {});
    ~EventStreamClient();
    EventStreamClient(const EventStreamClient&) = delete;
    EventStreamClient& operator=(const EventStreamClient&) = delete;

    // Starts the connection task, delivering into `continuation`; does nothing while running.
    void start(AsyncStream<ScannerEvent> continuation);
    // Ends the task at once (a blocked read included) and finishes the continuation.
    void stop();
    bool isRunning() const;

    // The event for a complete frame; none for an unknown type or unreadable data.
    static std::optional<ScannerEvent> parseEvent(std::string_view type, std::string_view data);

  private:
    void runLoop(std::stop_token stop);
    // How a connection went, also when it ended in an error.
    struct Connection {
        // When the server answered 200, on the client's clock.
        std::optional<Date> acceptedAt;
        size_t eventsDelivered = 0;
    };
    // Returns normally only when cancelled; throws for every other end of the connection.
    void connectAndRead(const std::string& token, std::stop_token stop, Connection& connection);

    const std::string baseURL_;
    const TokenProvider tokenProvider_;
    const std::shared_ptr<Clock> clock_;
    const Options options_;
    // A server can send events by the hundred thousand a second: their lines are limited per type,
    // over the client's whole life, so reconnecting does not start the count afresh.
    LogRepeatLimiter unreadableLines_;
    LogRepeatLimiter dispatchedLines_;
    // Writes every count the limiters still hold, once the loop has ended.
    void countAllHeldBack();

    mutable std::mutex mutex_;
    // What the latest connection sent, which a held-back event type may echo.
    SecretScrubber lastSecrets_;
    std::optional<AsyncStream<ScannerEvent>> eventContinuation_;
    std::unique_ptr<CancellableTask> task_;
};

}  // namespace qh
