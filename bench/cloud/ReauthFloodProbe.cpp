// A server that reports re-authorisations without pause, against the application's own environment
// and cloud backend over loopback: says how many requests the flood cost the server, and how soon
// after it the last report showed.
//   cloud_reauth_flood_probe [SECONDS] [ACCOUNTS]   (40 s and 2 accounts by default)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Core/ProcessSetup.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"
#include "FakeCloudStack.h"
#include "GuiThreadWait.h"

namespace {

using qh::bench::finished;
using qh::bench::runUntil;
using SteadyClock = std::chrono::steady_clock;

std::string reauthEvent(const qh::UUID& account) {
    return "event: needsReauth\ndata: {\"accountID\":\"" + account.uuidString() + "\"}\n\n";
}

std::string completedEvent(const qh::UUID& account) {
    return "event: syncCompleted\ndata: {\"accountID\":\"" + account.uuidString() +
           "\",\"fetched\":1,\"autoMoved\":0,\"at\":\"2024-05-01T12:00:00Z\"}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    QCoreApplication application(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 40;
    const int accountCount = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds <= 0 || accountCount < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS] [ACCOUNTS]\n", argv[0]);
        return 2;
    }

    qh::test::FakeCloudServer server;
    server.start();
    std::vector<qh::UUID> accounts;
    for (int i = 0; i < accountCount; ++i) {
        accounts.push_back(qh::UUID::random());
        server.putAccount(qh::test::ServerAccount{accounts.back(), "imap",
                                                  "u" + std::to_string(i) + "@example.com", "U",
                                                  "needsReauth", 60, qh::Date{0}, qh::Date{0}});
    }
    auto backend = qh::bench::signedInBackend(server);
    auto env = std::make_unique<qh::AppEnvironment>(backend);
    if (!finished(env->reload()) || !finished(env->start()) || !server.waitForOpenStreams(1)) {
        std::fprintf(stderr, "the environment did not start\n");
        return 1;
    }
    server.clearRequests();

    // The flood: every account reported again, as fast as the stream takes it.
    std::atomic<bool> flooding{true};
    std::atomic<long> events{0};
    std::thread pusher([&] {
        std::string burst;
        for (const auto& id : accounts) burst += reauthEvent(id);
        while (flooding) {
            server.pushChunk(burst);
            events += static_cast<long>(accounts.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    runUntil([] { return false; }, std::chrono::duration<double>(seconds));
    flooding = false;
    pusher.join();
    const auto floodRequests = server.requests().size();
    const auto floodLists = server.requests("GET", "/v1/accounts").size();

    // The last report names a completed sync then a re-authorisation of the first account.
    server.pushChunk(completedEvent(accounts.front()) + reauthEvent(accounts.front()));
    const auto after = SteadyClock::now();
    const bool shown = runUntil(
        [&] {
            const auto state = env->syncStates().find(accounts.front());
            return state != env->syncStates().end() && state->second.lastFetched == 1 &&
                   state->second.status == qh::AppEnvironment::AccountSyncState::SyncStatus::needsReauth();
        },
        std::chrono::seconds(30));
    const std::chrono::duration<double> showTime = SteadyClock::now() - after;
    finished(env->shutdown());

    std::printf(
        "reauth flood %.0f s, %d accounts: %ld events, %zu requests (%zu account lists), %.1f requests/s\n",
        seconds, accountCount, events.load(), floodRequests, floodLists,
        static_cast<double>(floodRequests) / seconds);
    if (shown)
        std::printf("last report shown %.2f s after the flood\n", showTime.count());
    else
        std::printf("last report not shown within 30 s\n");
    return shown ? 0 : 1;
}
