#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CloudFake/ConnectProxy.h"
#include "CloudTestSupport.h"
#include "Common/StallingServer.h"
#include "Common/TempDir.h"
#include "Features/Cloud/APIClient.h"
#include "Providers/Gmail/HTTPClient.h"

namespace qh {
namespace {

using test::StallingServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const UUID accountA = *UUID::fromString("0a0b0c0d-1111-2222-3333-444455556666");

MigrationSnapshot sampleSnapshot() {
    MigrationSnapshot snapshot;
    snapshot.logEntries.push_back(test::makeLogEntry(accountA, 100));
    return snapshot;
}

// The request's head: the body's length it announced; none once the peer or server ends.
std::optional<size_t> readHead(int peer, const std::atomic<bool>& stopping) {
    size_t bodyBytes = 0;
    for (;;) {
        const std::string line = StallingServer::readLine(peer, stopping);
        if (stopping) return std::nullopt;
        if (line.empty()) return bodyBytes;
        const std::string name = "content-length:";
        std::string lower;
        for (const char c : line.substr(0, name.size())) lower += static_cast<char>(std::tolower(c));
        if (lower == name) bodyBytes = std::stoul(line.substr(name.size()));
    }
}

// The request's head, then as many body bytes as it announced (into `body`, when given), at most
// `bytesPerSecond` of them a second when given; false once the peer or server ends.
bool readRequest(int peer, const std::atomic<bool>& stopping, std::string* body = nullptr,
                 double bytesPerSecond = 0) {
    const std::optional<size_t> announced = readHead(peer, stopping);
    if (!announced) return false;
    size_t bodyBytes = *announced;
    const auto start = Clock::now();
    size_t taken = 0;
    char buffer[4096];
    while (bodyBytes > 0 && !stopping) {
        size_t room = std::min(sizeof buffer, bodyBytes);
        if (bytesPerSecond > 0) {
            // Paced by the time since the start, so that sleeping late costs no bytes.
            const double due = std::chrono::duration<double>(Clock::now() - start).count() * bytesPerSecond;
            room = std::min(room, static_cast<size_t>(std::max(0.0, due - static_cast<double>(taken))));
            if (room == 0) {
                StallingServer::pause(milliseconds(5), stopping);
                continue;
            }
        }
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        const ssize_t got = ::recv(peer, buffer, room, 0);
        if (got <= 0) return false;
        if (body) body->append(buffer, static_cast<size_t>(got));
        bodyBytes -= static_cast<size_t>(got);
        taken += static_cast<size_t>(got);
    }
    return !stopping;
}

std::string answerHead(size_t bodyBytes) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bodyBytes) +
           "\r\n\r\n";
}

// Answers with `body` a byte every `interval`, stopping for good after `sentBeforeStall` bytes.
StallingServer::Part answerPaced(std::string body, milliseconds interval, size_t sentBeforeStall) {
    return [body = std::move(body), interval, sentBeforeStall](int peer, const std::atomic<bool>& stopping) {
        if (!readRequest(peer, stopping)) return;
        StallingServer::send(peer, answerHead(body.size()));
        for (size_t i = 0; i < body.size(); ++i) {
            if (i == sentBeforeStall) {
                StallingServer::pause(std::chrono::minutes(1), stopping);
                return;
            }
            if (!StallingServer::pause(interval, stopping)) return;
            StallingServer::send(peer, body.substr(i, 1));
        }
    };
}

struct PacedCase {
    std::string name;
    bool upload;
    milliseconds interval;  // between the answer's bytes
    size_t sentBeforeStall;
    TransferPace pace;
    bool arrives;
};

void PrintTo(const PacedCase& c, std::ostream* os) {
    *os << c.name;
}

// The whole-exchange deadline is far shorter than every transfer here: a snapshot is bound by its
// pace instead, so a slow one arrives whole and one that stalls or trickles still ends.
class SnapshotPace : public ::testing::TestWithParam<PacedCase> {
  protected:
    static constexpr double deadline = 0.25;
    test::TempDir files{"qh-snapshot-pace"};
};

TEST_P(SnapshotPace, ASnapshotArrivesWhileItMovesAndEndsWhenItStallsOrTrickles) {
    const PacedCase& c = GetParam();
    const MigrationSnapshot snapshot = sampleSnapshot();
    const std::string result = toJson(MigrationResult{0, 1, 0, 1}, JsonStyle::server).dump();
    const std::string answer = c.upload ? result : encodeMigrationSnapshotText(snapshot, JsonStyle::server);
    if (c.arrives) {
        ASSERT_GT(static_cast<double>(answer.size()) * std::chrono::duration<double>(c.interval).count(),
                  3 * deadline);
    }
    StallingServer server(answerPaced(answer, c.interval, c.sentBeforeStall));
    APIClient::Configuration config{"http://127.0.0.1:" + std::to_string(server.port()), 10, deadline,
                                    files.path()};
    config.snapshotPace = c.pace;
    APIClient client(config, nullptr, [] { return std::optional<std::string>("token"); });

    const auto start = Clock::now();
    try {
        if (c.upload) {
            EXPECT_EQ(client.uploadSnapshot(snapshot), (MigrationResult{0, 1, 0, 1}));
        } else {
            EXPECT_EQ(client.downloadSnapshot(), snapshot);
        }
        EXPECT_TRUE(c.arrives) << "arrived, though it should have ended";
    } catch (const APIClientError& error) {
        EXPECT_FALSE(c.arrives) << error.description();
        EXPECT_EQ(error.errorCase(), APIClientError::Case::transportError) << error.description();
        // The server holds a stalled transfer for a minute: ending sooner is the client's doing,
        // by the snapshot's pace and not by the timeout of every other request.
        EXPECT_GE(Clock::now() - start, std::chrono::duration<double>(c.pace.stallSeconds));
        EXPECT_LT(Clock::now() - start, std::chrono::duration<double>(config.timeout));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SnapshotPace,
    ::testing::Values(
        // Some two seconds and more at 30 to 100 bytes a second: several stall windows, each above the floor.
        PacedCase{"DownloadSlowerThanTheDeadline", false, milliseconds(10), SIZE_MAX, {0.5, 8}, true},
        PacedCase{"UploadAnswerSlowerThanTheDeadline", true, milliseconds(30), SIZE_MAX, {0.5, 8}, true},
        PacedCase{"DownloadStalled", false, milliseconds(5), 20, {0.5, 8}, false},
        PacedCase{"UploadAnswerStalled", true, milliseconds(5), 0, {0.5, 8}, false},
        // A byte every 200 ms never stalls for the window, but is under the floor of 20 a second.
        PacedCase{"DownloadTrickle", false, milliseconds(200), SIZE_MAX, {0.5, 20}, false},
        PacedCase{"UploadAnswerTrickle", true, milliseconds(200), SIZE_MAX, {0.5, 20}, false}),
    [](const auto& info) { return info.param.name; });

// A slow link, as the test sets it: a snapshot goes at a rate and, when given, pauses once at its
// start. The server takes an upload at that rate and then answers at once, so that what the client
// handed to its socket waits there as behind a slow link; a download's answer goes at that rate.
struct SlowLinkCase {
    std::string name;
    bool upload;
    size_t floor;
    // The link's rate and pause, as parts of the floor and of the stall limit.
    double floors;
    double pauseStalls;
    // How many stall limits the snapshot would take at that rate.
    double stalls;
    bool arrives;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) {
    *os << c.name;
}

// Sends `data` at `bytesPerSecond`, paced by the time since the start; false once the peer or the
// server ends.
bool sendAtRate(int peer, std::string_view data, double bytesPerSecond, const std::atomic<bool>& stopping) {
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < data.size()) {
        if (!StallingServer::pause(milliseconds(5), stopping)) return false;
        const double due = std::chrono::duration<double>(Clock::now() - start).count() * bytesPerSecond;
        const size_t until = std::min(data.size(), static_cast<size_t>(due));
        while (sent < until) {
            const ssize_t n = ::send(peer, data.data() + sent, until - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
    }
    return true;
}

// A snapshot whose text holds at least `bytes`.
MigrationSnapshot snapshotOfSize(size_t bytes) {
    MigrationSnapshot snapshot;
    const size_t perEntry = toJson(test::makeLogEntry(accountA, 100), JsonStyle::server).dump().size() + 1;
    for (size_t i = 0; i <= bytes / perEntry; ++i) snapshot.logEntries.push_back(test::makeLogEntry(accountA, 100.0 + i));
    return snapshot;
}

class SnapshotOverASlowLink : public ::testing::TestWithParam<SlowLinkCase> {
  protected:
    test::TempDir files{"qh-snapshot-link"};
};

TEST_P(SnapshotOverASlowLink, ASnapshotAboveTheFloorArrivesWholeAndOneBelowItEnds) {
    const SlowLinkCase& c = GetParam();
    // Short for a test, and apart from the 10-s timeout of every other request: the pace alone
    // bounds a snapshot. The floor stays as it is in a slow build: loopback carries it all the same,
    // and a lower one would leave the acknowledgements of a slow reader too far apart.
    const TransferPace pace{test::scaledSeconds(1), c.floor};
    const double rate = c.floors * static_cast<double>(pace.minimumBytesPerSecond);
    const auto pause = std::chrono::duration_cast<milliseconds>(
        std::chrono::duration<double>(c.pauseStalls * pace.stallSeconds));
    // Uploads of a megabyte or more: several times what the server's receive buffer holds, all of
    // it in the client's send buffer at once.
    const MigrationSnapshot snapshot = snapshotOfSize(static_cast<size_t>(rate * c.stalls * pace.stallSeconds));
    const std::string text = encodeMigrationSnapshotText(snapshot, JsonStyle::server);
    const MigrationResult imported{0, 0, 0, static_cast<int64_t>(snapshot.logEntries.size())};
    const std::string result = toJson(imported, JsonStyle::server).dump();
    std::mutex mutex;
    std::string received;
    StallingServer server([&](int peer, const std::atomic<bool>& stopping) {
        if (c.upload) {
            std::string body;
            if (!readRequest(peer, stopping, &body, rate)) return;
            {
                std::lock_guard lock(mutex);
                received = std::move(body);
            }
            StallingServer::send(peer, answerHead(result.size()) + result);
            return;
        }
        if (!readRequest(peer, stopping)) return;
        StallingServer::send(peer, answerHead(text.size()));
        if (StallingServer::pause(pause, stopping)) sendAtRate(peer, text, rate, stopping);
    });
    APIClient::Configuration config{"http://127.0.0.1:" + std::to_string(server.port()), test::scaledSeconds(10),
                                    0.25, files.path()};
    config.snapshotPace = pace;
    APIClient client(config, nullptr, [] { return std::optional<std::string>("token"); });

    try {
        if (c.upload) {
            EXPECT_EQ(client.uploadSnapshot(snapshot), imported);
            std::lock_guard lock(mutex);
            EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes";
        } else {
            EXPECT_EQ(client.downloadSnapshot(), snapshot);
        }
        EXPECT_TRUE(c.arrives) << "arrived, though it should have ended";
    } catch (const APIClientError& error) {
        EXPECT_FALSE(c.arrives) << error.description();
        EXPECT_EQ(error.text(), "transport error: slower than " + std::to_string(pace.minimumBytesPerSecond) +
                                    " bytes a second");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SnapshotOverASlowLink,
    ::testing::Values(
        // Taken just above the floor: the body waits in the client's send buffer for far longer
        // than the stall limit, while the link still carries it. The floor is high enough for the
        // server's own receive buffer to empty well within the stall limit once all is taken.
        SlowLinkCase{"UploadJustAboveTheFloor", true, 192 * 1024, 1.5, 0, 4.5, true},
        // A server that reads the body slower than the floor, without ever stalling.
        SlowLinkCase{"UploadBelowTheFloor", true, 192 * 1024, 0.5, 0, 6, false},
        // 0.5 Mbit/s over a floor of 16 KiB/s, with one pause of 25 s under a stall limit of 30.
        SlowLinkCase{"DownloadPausingOnce", false, 32 * 1024, 62500.0 / 16384, 25.0 / 30, 4.5, true},
        SlowLinkCase{"DownloadBelowTheFloor", false, 32 * 1024, 0.5, 0, 6, false},
        // The floor is judged over four stall limits. A pause of 0.9 of one, then 1.36 floors:
        // over four the link is above the floor (3.1 x 1.36 = 4.2), over three it is not
        // (2.1 x 1.36 = 2.9), so a shorter window ends a link that a person would call working.
        SlowLinkCase{"DownloadPausingNearlyAStallThenJustAboveTheFloor", false, 32 * 1024, 1.36, 0.9, 4.5, true},
        // Half the floor for four and a half stall limits: judged at four, it ends; a longer window
        // would let it all through before judging it once.
        SlowLinkCase{"DownloadBelowTheFloorForJustOverAWindow", false, 32 * 1024, 0.5, 0, 4.5, false}),
    [](const auto& info) { return info.param.name; });

// A proxy in the way, on an address of loopback other than 127.0.0.1, takes the whole upload at
// once and passes it on to the server at a rate of its own: the client has nothing left to send long
// before the server has the body. The answer is awaited for as long as the body takes at the floor;
// one that never comes still ends the upload, which then says the body had left.
struct HoldingProxyCase {
    std::string name;
    // The proxy's rate toward the server, as a part of the floor; the body, in what the floor moves
    // in one stall limit.
    double floors;
    double floorStalls;
    bool arrives;
};

void PrintTo(const HoldingProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotBehindAHoldingProxy : public ::testing::TestWithParam<HoldingProxyCase> {
  protected:
    test::TempDir files{"qh-snapshot-proxy"};
};

TEST_P(SnapshotBehindAHoldingProxy, TheAnswerIsAwaitedForAsLongAsTheBodyTakesAtTheFloor) {
    const HoldingProxyCase& c = GetParam();
    const TransferPace pace{test::scaledSeconds(1), 16 * 1024};
    const auto floorStall = static_cast<double>(pace.minimumBytesPerSecond) * pace.stallSeconds;
    test::FakeCloudServer server;
    server.start();
    test::ConnectProxy proxy;
    proxy.setUpstreamRate(std::max<size_t>(1, static_cast<size_t>(c.floors * static_cast<double>(pace.minimumBytesPerSecond))));
    proxy.startRelay(std::stoi(server.baseURL().substr(server.baseURL().rfind(':') + 1)), 0x7F00005D);  // 127.0.0.93
    APIClient::Configuration config{proxy.url(), test::scaledSeconds(10), 0.25, files.path()};
    config.snapshotPace = pace;
    const std::string token = server.issueSessionToken();
    APIClient client(config, nullptr, [token] { return std::optional<std::string>(token); });
    const MigrationSnapshot snapshot = snapshotOfSize(static_cast<size_t>(c.floorStalls * floorStall));
    const size_t bodyBytes = encodeMigrationSnapshotText(snapshot, JsonStyle::server).size();

    const auto start = Clock::now();
    try {
        EXPECT_EQ(client.uploadSnapshot(snapshot).logEntriesImported, static_cast<int64_t>(snapshot.logEntries.size()));
        EXPECT_TRUE(c.arrives) << "arrived, though it should have ended";
        EXPECT_TRUE(server.lastUpload().has_value());
    } catch (const APIClientError& error) {
        ASSERT_FALSE(c.arrives) << error.description();
        const double allowed = pace.stallSeconds + static_cast<double>(bodyBytes) / static_cast<double>(pace.minimumBytesPerSecond);
        EXPECT_GE(Clock::now() - start, std::chrono::duration<double>(allowed));
        EXPECT_EQ(error.text(), "transport error: no answer " + std::to_string(static_cast<long long>(allowed)) +
                                    " s after the whole request body of " + std::to_string(bodyBytes) +
                                    " bytes had left; it may still have reached the server");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, SnapshotBehindAHoldingProxy,
    ::testing::Values(
        // Passed on in one and a half stall limits, well within the three the floor would take.
        HoldingProxyCase{"PassedOnAboveTheFloor", 2, 3, true},
        // A byte a second: the body never reaches the server.
        HoldingProxyCase{"NeverPassedOn", 0, 0.5, false}),
    [](const auto& info) { return info.param.name; });

// A server that closes a kept-alive connection once it has read the next request, unanswered:
// libcurl sends that request again on a fresh connection, and the upload read from its file must
// start over, or what arrives is cut or nothing at all.
TEST(SnapshotUpload, ASecondUploadOverAConnectionTheServerClosedArrivesWhole) {
    MigrationSnapshot snapshot;
    for (int i = 0; i < 200; ++i) snapshot.logEntries.push_back(test::makeLogEntry(accountA, 100 + i));
    const std::string text = encodeMigrationSnapshotText(snapshot, JsonStyle::server);
    const std::string result = toJson(MigrationResult{0, 0, 0, 200}, JsonStyle::server).dump();
    std::atomic<int> connections{0};
    std::mutex mutex;
    std::vector<std::string> uploads;
    StallingServer server([&](int peer, const std::atomic<bool>& stopping) {
        const bool first = connections++ == 0;
        for (int request = 0; request < (first ? 2 : 1); ++request) {
            std::string body;
            if (!readRequest(peer, stopping, &body)) return;
            if (request == 1) {
                ::shutdown(peer, SHUT_RDWR);
                return;
            }
            {
                std::lock_guard lock(mutex);
                uploads.push_back(body);
            }
            StallingServer::send(peer, answerHead(result.size()) + result);
        }
    });
    test::TempDir files("qh-snapshot-upload");
    APIClient::Configuration config{"http://127.0.0.1:" + std::to_string(server.port()), 10};
    config.temporaryFolder = files.path();
    APIClient client(config, nullptr, [] { return std::optional<std::string>("token"); });
    for (int upload = 0; upload < 2; ++upload)
        EXPECT_EQ(client.uploadSnapshot(snapshot).logEntriesImported, 200) << "upload " << upload;
    EXPECT_EQ(connections, 2);
    std::lock_guard lock(mutex);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& upload : uploads) EXPECT_TRUE(upload == text) << upload.size() << " of " << text.size() << " bytes";
}

// Keeps every request and answers it at once: a snapshot into its file, anything else with "{}".
class RecordingTransport : public HTTPClient {
  public:
    HTTPResult send(const HTTPRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        HTTPResult result;
        result.response.statusCode = 200;
        std::string body = request.url.find("/v1/migrate/snapshot") != std::string::npos
                               ? encodeMigrationSnapshotText(MigrationSnapshot{}, JsonStyle::server)
                               : toJson(MigrationResult{}, JsonStyle::server).dump();
        if (request.bodyFile)
            EXPECT_EQ(::write(*request.bodyFile, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        else
            result.body = std::move(body);
        return result;
    }
    std::vector<HTTPRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<HTTPRequest> requests_;
};

// As the program builds it, a client's snapshot transfers end only after 30 seconds without a byte
// or below the floor, never at the deadline that bounds every other request. The client's own
// timeout differs here from the stall limit (both are 30 s as shipped), so that each shows where it
// goes.
TEST(SnapshotPaceDefaults, SnapshotTransfersAreBoundByThePaceAndOtherRequestsByTheDeadline) {
    test::TempDir files("qh-snapshot-pace");
    auto transport = std::make_shared<RecordingTransport>();
    APIClient::Configuration config{"http://127.0.0.1:1", 20};
    config.temporaryFolder = files.path();
    APIClient client(config, transport, [] { return std::optional<std::string>("token"); });
    client.downloadSnapshot();
    client.uploadSnapshot(MigrationSnapshot{});
    client.deleteRule(UUID::random());
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(requests[i].url);
        EXPECT_EQ(requests[i].deadlineSeconds, 0);
        EXPECT_EQ(requests[i].timeoutSeconds, snapshotPace.stallSeconds);
        EXPECT_EQ(requests[i].minimumBytesPerSecond, snapshotPace.minimumBytesPerSecond);
        EXPECT_GT(requests[i].minimumBytesPerSecond, 0u);
    }
    EXPECT_EQ(requests[2].deadlineSeconds, 60);
    EXPECT_EQ(requests[2].timeoutSeconds, 20);
    EXPECT_EQ(requests[2].minimumBytesPerSecond, 0u);
}

}  // namespace
}  // namespace qh
