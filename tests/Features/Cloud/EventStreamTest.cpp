/*
 * Tests for the server-sent-events client, from its parts up to the whole client. First the line
 * splitter and the frame parser are checked alone, then EventStreamClient::parseEvent on single
 * payloads. Then a running EventStreamClient is checked against a fake cloud server. The fixture
 * starts the server and gives the client a token getter, which setToken may change while the
 * client runs. The client yields parsed ScannerEvents into an AsyncStream that the test reads with
 * next(). Back-off waits show up as sleeps recorded by a ManualClock; the client waits until the
 * test advances the clock by the recorded amount. Most client tests follow the same order: start,
 * wait for a sleep or an open stream, push chunks, read events, stop, then check sleeps and
 * "events" log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/ConnectProxy.h"
#include "CloudFake/FakeCloudServer.h"
#include "CloudTestSupport.h"
#include "Common/TempDir.h"
#include "Engine/ManualClock.h"
#include "Features/Cloud/EventStreamClient.h"

namespace qh {
namespace {

using test::FakeCloudServer;
using test::ManualClock;

// The account ID put into every payload; the "Completed" case below shows parseEvent reads it as a
// UUID, unlike "account-1".
const std::string accountText = "0A0B0C0D-1111-2222-3333-444455556666";

// ---- line splitting and framing ----

struct SplitCase {
    // Shown by gtest as the case's suffix through the name generator at the end of the
    // instantiation.
    std::string name;
    // Fed to a single splitter in this order, so a terminator or a line can straddle two chunks.
    std::vector<std::string> chunks;
    // Every complete line the splitter returned over all chunks; a trailing partial line is never
    // included.
    std::vector<std::string> lines;
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, EndsLinesAtEveryTerminator) {
    // One splitter for all chunks, because it must keep a half line or a trailing CR between
    // calls.
    SSELineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : GetParam().chunks)
        for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
    EXPECT_EQ(lines, GetParam().lines);
}

// The cross-chunk cases pin down CR handling: in "a\r" then "\nb\r" the LF that opens the next
// chunk is swallowed as the rest of a CRLF, so no empty line appears. In "a\r" then "\rb\n" the
// second CR ends a line of its own, giving "a", "", "b".
INSTANTIATE_TEST_SUITE_P(SSE, LineSplitting,
                         ::testing::ValuesIn(std::vector<SplitCase>{
                             {"LF", {"a\nb\n\n"}, {"a", "b", ""}},
                             {"CRLF", {"a\r\nb\r\n\r\n"}, {"a", "b", ""}},
                             {"CR", {"a\rb\r\r"}, {"a", "b", ""}},
                             {"CRLFSplitAcrossChunks", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
                             {"CRThenCRAcrossChunks", {"a\r", "\rb\n"}, {"a", "", "b"}},
                             {"LineSplitAcrossChunks", {"ev", "ent: x", "\n"}, {"event: x"}},
                             {"UnfinishedLineIsHeld", {"a\nb"}, {"a"}},
                         }),
                         [](const auto& info) { return info.param.name; });

// Feeds lines to one parser and keeps each frame it completes, which happens at a blank line.
std::vector<SSEEventParser::Frame> frames(const std::vector<std::string>& lines) {
    SSEEventParser parser;
    std::vector<SSEEventParser::Frame> out;
    for (const auto& line : lines)
        if (auto frame = parser.line(line)) out.push_back(*frame);
    return out;
}

TEST(SSEFraming, DataIsReplacedNotJoinedAndEventsNeedAType) {
    // A second data line replaces the first, so the frame carries "two", not "one\ntwo".
    auto out = frames({"event: t", "data: one", "data: two", ""});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, "t");
    EXPECT_EQ(out[0].data, "two");

    // A block with data but no event line gives no frame at all.
    EXPECT_TRUE(frames({"data: x", ""}).empty());
    out = frames({"event: t", ""});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "");
    // Only "name: value" with a space is read: "data:x" and "event:u" are ignored, as are
    // comments, id and retry, so the type stays "t" and the data stays empty.
    out = frames({"event: t", "data:x", ": comment", "id: 4", "retry: 5", "event:u", ""});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, "t");
    EXPECT_EQ(out[0].data, "");
    // The type does not carry over a blank line, so the second block, lacking its own event line,
    // is dropped.
    out = frames({"event: a", "data: 1", "", "data: 2", ""});
    ASSERT_EQ(out.size(), 1u);
}

struct ParseCase {
    std::string name;
    std::string type;
    std::string data;
    bool parses;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class EventParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EventParsing, GivesAnEventOnlyForReadablePayloads) {
    // Only whether a value comes back is checked here; the fields are checked in the test after
    // the cases.
    EXPECT_EQ(EventStreamClient::parseEvent(GetParam().type, GetParam().data).has_value(), GetParam().parses);
}

// fetched is pasted into the JSON unquoted, so passing "\"3\"" makes it a string and "null" makes
// it a JSON null.
std::string completed(const std::string& at, const std::string& fetched = "3",
                      const std::string& id = accountText) {
    return R"({"accountID":")" + id + R"(","fetched":)" + fetched + R"(,"autoMoved":1,"at":")" + at + R"("})";
}

// Taken together: a time needs whole seconds and a zone, either Z or an offset. Extra keys are
// allowed, but every expected key must be there with the right JSON type. The type name is matched
// case-sensitively, and only syncCompleted and needsReauth are accepted. A needsReauth payload
// still needs its accountID.
INSTANTIATE_TEST_SUITE_P(
    SSE, EventParsing,
    ::testing::ValuesIn(std::vector<ParseCase>{
        {"Completed", "syncCompleted", completed("2024-05-01T12:00:00Z"), true},
        {"CompletedWithOffset", "syncCompleted", completed("2024-05-01T12:00:00+02:00"), true},
        {"CompletedWithExtraKey", "syncCompleted",
         R"({"accountID":")" + accountText +
             R"(","fetched":1,"autoMoved":0,"at":"2024-05-01T12:00:00Z","x":1})",
         true},
        {"FractionalSeconds", "syncCompleted", completed("2024-05-01T12:00:00.250Z"), false},
        {"NoZone", "syncCompleted", completed("2024-05-01T12:00:00"), false},
        {"BadUUID", "syncCompleted", completed("2024-05-01T12:00:00Z", "3", "account-1"), false},
        {"CountAsText", "syncCompleted", completed("2024-05-01T12:00:00Z", "\"3\""), false},
        {"NullCount", "syncCompleted", completed("2024-05-01T12:00:00Z", "null"), false},
        {"MissingKey", "syncCompleted", R"({"accountID":")" + accountText + R"(","fetched":1,"autoMoved":0})",
         false},
        {"NotJSON", "syncCompleted", "{", false},
        {"CapitalisedType", "SyncCompleted", completed("2024-05-01T12:00:00Z"), false},
        {"OtherType", "syncStarted", completed("2024-05-01T12:00:00Z"), false},
        {"Reauth", "needsReauth", R"({"accountID":")" + accountText + R"("})", true},
        {"ReauthWithoutID", "needsReauth", "{}", false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(SSEParsing, ACompletedEventCarriesItsCountsAndTime) {
    const auto event = EventStreamClient::parseEvent("syncCompleted", completed("2024-05-01T12:00:00Z"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(event->accountID.uuidString(), accountText);
    EXPECT_EQ(event->fetched, 3);
    EXPECT_EQ(event->autoMoved, 1);
    // The time, written with Z, comes back unchanged from the parsed date.
    EXPECT_EQ(*event->at.iso8601(), "2024-05-01T12:00:00Z");
}

// ---- the client against the fake ----

bool waitFor(const std::function<bool()>& condition) {
    // Real time on the steady clock, not the ManualClock, because this waits on the client's own
    // thread and the server. It polls every 2 ms and gives up after 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t countLog(const std::string& message) {
    // Counts exact matches only, so "SSE connected" is counted once for each connection the client
    // logged.
    const auto lines = test::logMessages("events");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
}

class EventStreamTest : public ::testing::Test {
  protected:
    // The server runs before any client exists, so baseURL() already holds a usable port.
    void SetUp() override { server.start(); }

    // An idle limit of an hour keeps the idle cut-off out of every test that does not pass a
    // shorter one.
    std::unique_ptr<EventStreamClient> makeClient(double idleTimeout = 3600) {
        EventStreamClient::Options options;
        options.idleTimeout = idleTimeout;
        return std::make_unique<EventStreamClient>(
            server.baseURL(),
            [this]() -> std::optional<std::string> {
                // Locked because setToken may change the token while the client is running and
                // reading it.
                std::lock_guard lock(mutex);
                return token;
            },
            clock, options);
    }

    void setToken(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        token = std::move(value);
    }

    // "sleeping" lines come from waits with no token and "reconnecting" lines from waits after an
    // error; both share one back-off.
    std::vector<std::string> sleepLines() {
        std::vector<std::string> out;
        for (const auto& line : test::logMessages("events"))
            if (line.find("sleeping") != std::string::npos || line.find("reconnecting") != std::string::npos)
                out.push_back(line);
        return out;
    }

    FakeCloudServer server;
    // Every wait the client makes is recorded in sleeps() and ends only when the test advances the
    // clock by that amount.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex mutex;
    std::optional<std::string> token;
    // Once the client stops, next() returns nothing, which tests use to show the stream was
    // finished.
    AsyncStream<ScannerEvent> events;
};

TEST_F(EventStreamTest, WithoutATokenTheWaitsGrowTo30Seconds) {
    const test::VerboseLogging verbose;
    auto client = makeClient();
    client->start(events);
    // Each round waits for the i-th sleep and then releases it. The waits double 1, 2, 4, 8, 16
    // and are then held at 30; after seven releases the eighth sleep is recorded.
    for (size_t i = 1; i <= 7; ++i) {
        ASSERT_TRUE(clock->waitForSleeps(i));
        clock->advance(clock->sleeps().back());
    }
    ASSERT_TRUE(clock->waitForSleeps(8));
    client->stop();
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    const auto lines = sleepLines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "no token yet; sleeping 1.0s");
    EXPECT_EQ(lines.back(), "no token yet; sleeping 30.0s");
    // Without a token the client never sends a request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(test::logMessages("events").back(), "event stream runloop ended");
    EXPECT_FALSE(events.next().has_value());
}

TEST_F(EventStreamTest, RefusedConnectionsShareTheBackOffWithMissingTokens) {
    const test::VerboseLogging verbose;
    auto client = makeClient();
    client->start(events);
    ASSERT_TRUE(clock->waitForSleeps(1));
    // Set during the first wait, so the second attempt reaches the fake, which answers 401 for a
    // token it did not issue.
    setToken("refused");
    for (size_t i = 1; i <= 3; ++i) {
        clock->advance(clock->sleeps().back());
        ASSERT_TRUE(clock->waitForSleeps(i + 1));
    }
    client->stop();
    // The 401s carry on the same doubling that the missing token started, instead of going back to
    // 1.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2, 4, 8}));
    const auto lines = sleepLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "event stream error httpError(401); reconnecting in 2.0s");
    EXPECT_TRUE(test::anyLogContains("SSE non-200 status=401"));
    // The first request shows the path and the headers the client sends.
    const auto request = server.requests().front();
    EXPECT_EQ(request.target, "/v1/events");
    EXPECT_EQ(request.header("Authorization"), "Bearer refused");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
}

TEST_F(EventStreamTest, EventsArriveWhateverTheChunkingAndBadOnesAreDropped) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    // The event name is split across chunks, and the first frame's blank line is a CR at the end
    // of one chunk with its LF at the start of the next.
    server.pushChunk(": hello\r\nevent: sync");
    server.pushChunk("Completed\r");
    // This event has fractional seconds, so it is dropped with a log line and the next one is the
    // first delivered.
    server.pushChunk("\ndata: " + completed("2024-05-01T12:00:00.5Z") + "\r\n\r");
    server.pushChunk("\nevent: syncCompleted\ndata: " + completed("2024-05-01T12:00:00Z") + "\n\n");
    server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
    auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(*event->at.iso8601(), "2024-05-01T12:00:00Z");
    event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ScannerEvent::Kind::needsReauth);
    EXPECT_TRUE(test::anyLogContains("event parse failed type=syncCompleted dataBytes=108"));
    // A payload that cannot be read does not close the stream; one connection serves every event.
    EXPECT_EQ(server.streamsAccepted(), 1);
    client->stop();
    EXPECT_FALSE(events.next().has_value());
}

// What a stream does before the server drops it, and the waits of two such connections: only a
// stream that proved useful starts the back-off afresh.
struct DropCase {
    std::string name;
    // Runs while the stream is open, before the drop.
    std::function<void(FakeCloudServer&, ManualClock&, AsyncStream<ScannerEvent>&)> life;
    // The two waits recorded after the first and second drops.
    std::vector<double> sleeps;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

// Uses the fixture's server, clock and token, with one DropCase per run.
class EventStreamDrop : public EventStreamTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(EventStreamDrop, TheBackOffStartsAfreshOnlyAfterAUsefulStream) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    for (size_t connection = 1; connection <= 2; ++connection) {
        // The fake counts accepted streams over the whole test, so connection n is ready once the
        // count reaches n.
        ASSERT_TRUE(server.waitForStreamsAccepted(static_cast<int>(connection)));
        // The client has taken the answer once it says so.
        ASSERT_TRUE(waitFor([&] { return countLog("SSE connected") >= connection; }));
        GetParam().life(server, *clock, events);
        server.dropStreams();
        // If the first stream was useful, the second drop starts the back-off again at 1;
        // otherwise it doubles to 2.
        ASSERT_TRUE(clock->waitForSleeps(connection));
        clock->advance(clock->sleeps().back());
    }
    client->stop();
    EXPECT_EQ(clock->sleeps(), GetParam().sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    SSE, EventStreamDrop,
    ::testing::ValuesIn(std::vector<DropCase>{
        {"ClosedAtOnce", [](FakeCloudServer&, ManualClock&, AsyncStream<ScannerEvent>&) {}, {1, 2}},
        {"ClosedJustBeforeSettling",
         [](FakeCloudServer&, ManualClock& clock, AsyncStream<ScannerEvent>&) {
             // Clock time short of settledStreamSeconds by one second is not enough to reset the
             // back-off.
             clock.advance(EventStreamClient::settledStreamSeconds - 1);
         },
         {1, 2}},
        {"StayedOpenAWhile",
         [](FakeCloudServer&, ManualClock& clock, AsyncStream<ScannerEvent>&) {
             // Exactly settledStreamSeconds of clock time on an open stream counts as useful.
             clock.advance(EventStreamClient::settledStreamSeconds);
         },
         {1, 1}},
        {"DeliveredAnEvent",
         [](FakeCloudServer& server, ManualClock&, AsyncStream<ScannerEvent>& events) {
             server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
             ASSERT_TRUE(events.next().has_value());
         },
         {1, 1}},
        {"SentOnlyAnUnreadableEvent",
         [](FakeCloudServer& server, ManualClock&, AsyncStream<ScannerEvent>&) {
             // A delivered event resets the back-off, but an event that failed to parse does not.
             server.pushEvent("needsReauth", "{}");
             ASSERT_TRUE(waitFor([] { return test::anyLogContains("event parse failed type=needsReauth"); }));
         },
         {1, 2}},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(EventStreamTest, ASilentStreamIsCutByTheIdleLimitNotByATotalTimeout) {
    // With heartbeats off nothing arrives at all, so only the 0.3-second idle limit can end the
    // stream and lead the client to a recorded sleep.
    server.setHeartbeat(false);
    setToken(server.issueSessionToken());
    auto client = makeClient(0.3);
    client->start(events);
    ASSERT_TRUE(clock->waitForSleeps(1));
    client->stop();
    EXPECT_TRUE(test::anyLogContains("no data for"));
}

TEST_F(EventStreamTest, ALineThatNeverEndsDropsTheConnectionAndTheWaitsGrow) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    // Bytes keep coming, so the idle limit never fires; only the line limit ends this.
    const std::string endless(SSELineSplitter::defaultMaximumLineBytes + 64 * 1024, 'x');
    ASSERT_TRUE(server.waitForStreamsAccepted(1));
    server.pushChunk("data: " + endless);
    ASSERT_TRUE(clock->waitForSleeps(1));
    // Releases the first wait of 1 s, so the client opens a second stream.
    clock->advance(1);
    // The first stream must be gone, or it could take the next chunk.
    ASSERT_TRUE(server.waitForStreamsAccepted(2));
    ASSERT_TRUE(server.waitForOpenStreams(1));
    // The limit applies after the complete lines that come before it too; neither stream was
    // useful, so the wait grows to 2.
    server.pushChunk(": hi\nevent: syncCompleted\ndata: " + endless);
    ASSERT_TRUE(clock->waitForSleeps(2));
    client->stop();
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2}));
    EXPECT_TRUE(
        test::anyLogContains("event stream error event stream line longer than 1048576 bytes; "
                             "reconnecting in 2.0s"));
}

TEST_F(EventStreamTest, AnUnreadableEventIsLoggedAsItsTypeAndSizeOnlyAndReadingGoesOn) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    // The log gives only the payload's size: 200 × 1024 gives dataBytes=204800.
    server.pushEvent("syncCompleted", std::string(200 * 1024, 'y'));
    // A 100-byte type is logged as its first 40 bytes, a marker and its full length, then its data
    // size of 2 for "{}".
    server.pushEvent(std::string(100, 't'), "{}");
    server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
    // Only the needsReauth event arrives, which shows reading went on past both failures.
    ASSERT_TRUE(events.next().has_value());
    client->stop();
    std::vector<std::string> failures;
    for (const auto& line : test::logMessages("events"))
        if (line.starts_with("event parse failed")) failures.push_back(line);
    EXPECT_EQ(failures, (std::vector<std::string>{"event parse failed type=syncCompleted dataBytes=204800",
                                                  "event parse failed type=" + std::string(40, 't') +
                                                      "\xe2\x80\xa6 [cut, 100 bytes in all] dataBytes=2"}));
}

// A server that streams kinds cloud mode does not act on, without pause: the first lines of each
// kind are logged, the rest are counted once the interval is over or the stream ends, and what was
// logged before the flood is still in the export.
TEST_F(EventStreamTest, AFloodOfUnhandledKindsIsCountedAndLeavesTheStartUpLinesInTheExport) {
    // Logged before the flood; the export must still hold it at the end.
    AppLog::backend().notice("start-up finished");
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    testing::internal::CaptureStderr();
    processLogBuffer().setEchoToStderr(true);
    // 2000 frames in each burst, alternating kinds, so each kind gets 1000. Each kind logs 3 lines
    // and holds back 997.
    const int flood = 2000;
    auto pushFlood = [&] {
        std::string burst;
        for (int i = 0; i < flood; ++i)
            burst += std::string("event: ") + (i % 2 ? "syncFailed" : "syncStarted") +
                     "\ndata: {\"accountID\":\"" + accountText + "\"}\n\n";
        // The needsReauth events before and after the burst are read back, so the whole burst has
        // been parsed before the test moves on.
        server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
        server.pushChunk(burst);
        server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
        ASSERT_TRUE(events.next().has_value());
        ASSERT_TRUE(events.next().has_value());
    };
    pushFlood();
    // The held counts for the first interval become due at the next parse failure after these 60
    // s.
    clock->advance(60);
    pushFlood();
    // Ending the stream flushes the second flood's counts. The clock has not moved since the
    // interval started at 60 s, so they read "in 0s".
    server.dropStreams();
    ASSERT_TRUE(clock->waitForSleeps(1));
    client->stop();
    processLogBuffer().setEchoToStderr(false);
    const std::string echoed = testing::internal::GetCapturedStderr();

    std::vector<std::string> unreadable;
    for (const auto& line : test::logMessages("events"))
        if (line.starts_with("event parse failed")) unreadable.push_back(line);
    // dataBytes=52 is the payload {"accountID":"…"} with its 36-character ID: 14 + 36 + 2.
    const std::string started = "event parse failed type=syncStarted dataBytes=52";
    const std::string failed = "event parse failed type=syncFailed dataBytes=52";
    EXPECT_EQ(unreadable,
              (std::vector<std::string>{
                  started, failed, started, failed, started, failed,
                  // Both counts are due at the first line after the interval, whatever its kind.
                  "event parse failed type=syncStarted: 997 more not logged in 60s",
                  "event parse failed type=syncFailed: 997 more not logged in 60s", started, failed, started, failed,
                  started, failed, "event parse failed type=syncStarted: 997 more not logged in 0s",
                  "event parse failed type=syncFailed: 997 more not logged in 0s"}));
    // Echoing to stderr is limited too, so a flood of 2000 events writes under 4 KiB there.
    EXPECT_LT(echoed.size(), 4096u);

    const test::TempDir folder;
    const auto file = AppLog::exportDiagnostics(Date{-1e12}, folder.path() / "export.log");
    std::ifstream in(file);
    const std::string exported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(exported.find("backend: start-up finished\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("events: SSE connected\n"), std::string::npos) << exported;
    // The export holds the start-up line, the connect line and the first interval's count.
    EXPECT_NE(exported.find("syncStarted: 997 more not logged in 60s\n"), std::string::npos) << exported;
}

// A stream that the server ends every second or so: its held-back lines are counted once their
// interval is over, not at every end.
TEST_F(EventStreamTest, AStreamThatKeepsEndingCountsItsHeldBackLinesOnceAnInterval) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    // Picks out only the count lines, the "more not logged" ones, from all parse-failure lines.
    auto countLines = [] {
        std::vector<std::string> out;
        for (const auto& line : test::logMessages("events"))
            if (line.starts_with("event parse failed") && line.find(" more not logged in ") != std::string::npos)
                out.push_back(line);
        return out;
    };
    const auto before = countLines();
    double waited = 0;
    // Each of the first three connections sends 10 syncStarted frames, 30 in all: 3 are logged and
    // 27 are held back for one count.
    for (size_t connection = 1; connection <= 4; ++connection) {
        ASSERT_TRUE(server.waitForStreamsAccepted(static_cast<int>(connection)));
        ASSERT_TRUE(waitFor([&] { return countLog("SSE connected") >= connection; }));
        // The last connection opens once the interval is over, and floods no more.
        // An empty chunk would end the answer, as HTTP's chunked coding reads it.
        if (connection < 4) {
            std::string burst;
            for (int i = 0; i < 10; ++i)
                burst += "event: syncStarted\ndata: {\"accountID\":\"" + accountText + "\"}\n\n";
            server.pushChunk(burst);
        }
        server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
        // Each connection delivers an event, so it counts as useful and the back-off does not
        // grow.
        ASSERT_TRUE(events.next().has_value());
        server.dropStreams();
        ASSERT_TRUE(clock->waitForSleeps(connection));
        if (connection < 4) {
            // Ends of streams inside the interval give no count line.
            EXPECT_EQ(countLines(), before) << "after connection " << connection;
            // The third wait is stretched to 60 s so the interval is over before the fourth stream
            // ends.
            const double wait = connection == 3 ? 60 : clock->sleeps().back();
            clock->advance(wait);
            waited += wait;
        }
    }
    std::vector<std::string> expected = before;
    expected.push_back("event parse failed type=syncStarted: 27 more not logged in " +
                       std::to_string(static_cast<int>(waited)) + "s");
    // The single count appears when the fourth stream ends, with the total clock time advanced.
    EXPECT_EQ(countLines(), expected);
    client->stop();
    // Stopping adds no second count for lines already counted.
    EXPECT_EQ(countLines(), expected);
}

TEST_F(EventStreamTest, StopWakesABlockedReadAndFinishesTheStream) {
    setToken(server.issueSessionToken());
    auto client = makeClient();
    client->start(events);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    // The client is in a blocking read on an open stream here; stop must end it without any data
    // arriving.
    client->stop();
    EXPECT_FALSE(client->isRunning());
    EXPECT_FALSE(events.next().has_value());
    // The server sees the stream closed once the client stops.
    EXPECT_TRUE(server.waitForOpenStreams(0));
    // A cancelled run loop logs no error.
    for (const auto& line : test::logMessages("events"))
        EXPECT_EQ(line.find("event stream error"), std::string::npos);
}

TEST_F(EventStreamTest, ASecondStartIsIgnoredAndStopBeforeStartDoesNothing) {
    auto client = makeClient();
    // Stop before start must leave the client able to start.
    client->stop();
    client->start(events);
    AsyncStream<ScannerEvent> second;
    // Ignored: the client keeps feeding the first stream.
    client->start(second);
    setToken(server.issueSessionToken());
    // The token arrives during the first no-token wait of 1 s; advancing releases that wait so the
    // client connects.
    clock->advance(1);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
    EXPECT_TRUE(events.next().has_value());
    client->stop();
    // The test feeds the second stream itself and reads the event back.
    second.yield(ScannerEvent::needsReauth(UUID{}));
    EXPECT_EQ(second.next()->kind, ScannerEvent::Kind::needsReauth);  // never finished, never fed
}

// Behind an HTTPS proxy the stream runs through a CONNECT tunnel, whose own "200 Connection
// established" must not be taken for the server's answer.
TEST(EventStreamProxy, EventsArriveThroughATunnellingProxy) {
    FakeCloudServer server;
    server.startTLS();
    test::ConnectProxy proxy;
    proxy.start();
    EventStreamClient::Options options;
    // The fake's own certificate is given as the CA, so TLS through the tunnel can verify the
    // server.
    options.caFile = server.certificateFile();
    options.proxy = proxy.url();
    auto clock = std::make_shared<ManualClock>();
    const auto token = server.issueSessionToken();
    EventStreamClient client(server.baseURL(), [token]() -> std::optional<std::string> { return token; }, clock,
                             options);
    AsyncStream<ScannerEvent> events;
    client.start(events);
    // On failure, prints the client's event log to show how far the connection got.
    ASSERT_TRUE(server.waitForOpenStreams(1, std::chrono::seconds(5))) << ::testing::PrintToString(
        test::logMessages("events"));
    server.pushEvent("needsReauth", R"({"accountID":")" + accountText + R"("})");
    const auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ScannerEvent::Kind::needsReauth);
    client.stop();
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{server.baseURL().substr(8)});
    // No recorded sleeps means the first connection through the proxy succeeded without any
    // back-off.
    EXPECT_TRUE(clock->sleeps().empty());
}

}  // namespace
}  // namespace qh
