// One Gmail poll of 50 new messages against the fake Gmail server over TLS, beside the same
// requests sent over one kept-alive connection with bare libcurl. Both start without a connection
// and pay for one TCP and TLS handshake; the poll also decodes and maps every answer.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/CredentialStores.h"
#include "Core/ProcessSetup.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace {

using namespace qh;

constexpr int kNewMessages = 50;
const char* const kAccessToken = "ya29.bench-token";

struct Mailbox {
    test::FakeGmailServer server;
    Account account;
    SyncCursor cursor;
    std::vector<std::string> ids;

    Mailbox() {
        server.startTLS();
        account.id = UUID::random();
        account.provider = ProviderKind::gmail;
        account.emailAddress = "me@example.com";
        cursor = SyncCursor{server.currentHistoryID()};
        for (int i = 0; i < kNewMessages; ++i) {
            std::string text;
            for (int line = 0; line < 20; ++line)
                text += "Line " + std::to_string(line) + " of message " + std::to_string(i) + ", ordinary text.\n";
            ids.push_back(server.deliver(test::FakeMessageSpec{
                "Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@site.example>", "me@example.com",
                "Message " + std::to_string(i), text, "<p>" + text + "</p>", 1'765'000'000'000 + i * 1000}));
        }
    }

    URLSession session() const {
        URLSession s;
        s.caFile = server.certificateFile();
        return s;
    }

    // The requests of one poll, in its order.
    std::vector<std::string> pollURLs() const {
        std::vector<std::string> urls{buildURL(server.apiBase(), {"history"},
                                               {{"startHistoryId", cursor.raw},
                                                {"historyTypes", "messageAdded"},
                                                {"labelId", "INBOX"}})};
        for (const auto& id : ids) urls.push_back(buildURL(server.apiBase(), {"messages", id}, {{"format", "full"}}));
        return urls;
    }
};

Mailbox& mailbox() {
    static Mailbox* box = new Mailbox;
    return *box;
}

// A poll as the scanner runs it, on a client that holds no connection yet.
void BM_GmailPoll(benchmark::State& state) {
    Mailbox& box = mailbox();
    auto store = std::make_shared<InMemoryTokenStore>();
    store->save({kAccessToken, "1//refresh", Date::now() + 3600.0}, box.account.id);
    for (auto _ : state) {
        auto http = std::make_shared<AuthorizingHTTPClient>(
            std::make_shared<URLSessionHTTPClient>(box.session()), store, box.account.id,
            [](const TokenSet&) -> TokenSet { throw std::runtime_error("no refresh expected"); });
        MailProviderGmail provider(box.account, http, 50, box.server.apiBase());
        FetchedBatch batch = provider.fetchNewMessages(box.cursor);
        if (batch.messages.size() != kNewMessages) state.SkipWithError("the poll missed messages");
        benchmark::DoNotOptimize(batch);
    }
    box.server.clearRequests();
}

size_t discard(char*, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(size * count, '\0');
    return size * count;
}

// The same requests over one connection that stays open, without any decoding.
void BM_OneKeptAliveConnection(benchmark::State& state) {
    Mailbox& box = mailbox();
    const auto urls = box.pollURLs();
    const std::string caFile = box.server.certificateFile();
    const std::string authorization = std::string("Authorization: Bearer ") + kAccessToken;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        for (const auto& url : urls) {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK ||
                (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200))
                state.SkipWithError("a request failed");
        }
        benchmark::DoNotOptimize(body);
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    box.server.clearRequests();
}

// Medians of several runs: the figures share the machine with the fake server's threads.
BENCHMARK(BM_GmailPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OneKeptAliveConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the real time per iteration of every run and aggregate, by name.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
};

} // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    URLSessionHTTPClient::initializeGlobally();
    // The repetitions of the two benchmarks take turns, so a busy spell of the machine weighs on both.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The median when the runs were repeated, else the single run.
    auto figure = [&](const std::string& name) -> double {
        for (const std::string suffix : {"real_time_median", "real_time"})
            for (const auto& [key, seconds] : reporter.seconds)
                if (key.starts_with(name + "/") && key.ends_with(suffix)) return seconds;
        return 0;
    };
    const double poll = figure("BM_GmailPoll"), bare = figure("BM_OneKeptAliveConnection");
    if (poll <= 0 || bare <= 0) return 1;
    std::printf("gmail poll vs one kept-alive connection time ratio: %.2f\n", poll / bare);
    return 0;
}
