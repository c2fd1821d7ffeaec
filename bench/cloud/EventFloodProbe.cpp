// A server that streams events of kinds cloud mode does not act on (syncStarted, syncFailed) without
// pause, against the application's own environment and cloud backend over loopback, with the log
// echoed to standard error as the application does: says how much standard error the flood wrote
// and what the diagnostic export still holds of the start-up afterwards.
//   cloud_event_flood_probe [SECONDS]   (40 s by default)
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Core/ProcessSetup.h"
#include "Features/Backend/AppLog.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"
#include "FakeCloudStack.h"
#include "GuiThreadWait.h"

namespace {

using qh::bench::finished;
using qh::bench::runUntil;

// Events per chunk, and a pause after each, so the fake's queue keeps pace with the client.
constexpr int eventsPerBurst = 200;
constexpr auto pauseBetweenBursts = std::chrono::milliseconds(1);

// The lines held back that the count lines of the text give, summed.
long heldBackIn(const std::string& text) {
    const std::string marker = " more not logged in ";
    long sum = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t start = text.rfind(' ', at - 1) + 1;
        sum += std::atol(text.substr(start, at - start).c_str());
    }
    return sum;
}

size_t countOf(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    QCoreApplication application(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 40;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    const auto folder =
        std::filesystem::temp_directory_path() / ("qh-event-flood-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto stderrFile = folder / "stderr.txt";
    const auto exportFile = folder / "export.log";

    // Standard error goes to a file that is measured afterwards; the probe's own lines go to stdout.
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    if (!std::freopen(stderrFile.c_str(), "w", stderr)) return 1;
    qh::processLogBuffer().setEchoToStderr(true);
    qh::AppLog::backend().notice("start-up: probe environment");

    qh::test::FakeCloudServer server;
    server.start();
    const auto account = qh::UUID::random();
    server.putAccount(qh::test::ServerAccount{account, "imap", "u@example.com", "U", "active", 60,
                                              qh::Date{0}, qh::Date{0}});
    auto backend = qh::bench::signedInBackend(server);
    backend->restoreSession();
    auto env = std::make_unique<qh::AppEnvironment>(backend);
    if (!finished(env->reload()) || !finished(env->start()) || !server.waitForOpenStreams(1)) {
        std::fprintf(stdout, "the environment did not start\n");
        return 1;
    }
    qh::AppLog::backend().notice("start-up finished");
    std::fflush(stderr);
    const auto stderrBeforeFlood = std::filesystem::file_size(stderrFile);

    std::atomic<bool> flooding{true};
    std::atomic<long> events{0};
    std::thread pusher([&] {
        std::string burst;
        const std::string id = account.uuidString();
        for (int i = 0; i < eventsPerBurst / 2; ++i) {
            burst += "event: syncStarted\ndata: {\"accountID\":\"" + id + "\"}\n\n";
            burst += "event: syncFailed\ndata: {\"accountID\":\"" + id + "\",\"message\":\"imap down\"}\n\n";
        }
        while (flooding) {
            server.pushChunk(burst);
            events += eventsPerBurst;
            std::this_thread::sleep_for(pauseBetweenBursts);
        }
    });
    runUntil([] { return false; }, std::chrono::duration<double>(seconds));
    flooding = false;
    pusher.join();
    // The stream ends once the client has read what was sent, so the counts held back are given;
    // the client then connects again.
    server.dropStreams();
    const bool reconnected =
        runUntil([&] { return server.streamsAccepted() >= 2; }, std::chrono::seconds(120));
    std::fflush(stderr);
    const auto stderrAfterFlood = std::filesystem::file_size(stderrFile);

    qh::AppLog::exportDiagnostics(qh::Date::now() - 3600, exportFile);
    finished(env->shutdown());
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);

    std::ifstream in(exportFile);
    std::stringstream exported;
    exported << in.rdbuf();
    const std::string text = exported.str();
    const std::vector<std::string> startUpLines{"start-up: probe environment",
                                                "restoreSession: signedIn=true",
                                                "GET " + server.baseURL() + "/v1/accounts status=200",
                                                "event stream runloop started",
                                                "SSE connected",
                                                "start-up finished"};
    size_t kept = 0;
    for (const auto& line : startUpLines) kept += text.find(line) != std::string::npos ? 1 : 0;

    const double floodBytes = static_cast<double>(stderrAfterFlood - stderrBeforeFlood);
    std::printf("event flood %.0f s: %ld events, standard error %.0f bytes (%.1f KB a minute)\n", seconds,
                events.load(), floodBytes, floodBytes / 1024 / (seconds / 60));
    std::printf("events read: %ld (logged or counted)\n",
                static_cast<long>(countOf(text, " dataBytes=")) + heldBackIn(text));
    std::printf(
        "export: %zu lines, %zu \"event parse failed\" (%zu of them counts), start-up lines kept %zu of "
        "%zu%s\n",
        countOf(text, "\n"), countOf(text, "event parse failed"), countOf(text, " more not logged in "), kept,
        startUpLines.size(), reconnected ? "" : " (the stream had not ended)");
    std::filesystem::remove_all(folder);
    return kept == startUpLines.size() ? 0 : 1;
}
