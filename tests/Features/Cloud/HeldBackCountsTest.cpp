#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CloudTestSupport.h"
#include "Common/LogMark.h"
#include "Common/StallingServer.h"
#include "Features/Cloud/APIClient.h"

namespace qh {
namespace {

// The lines of `category` since `mark` that give a count of lines held back.
std::vector<std::string> countLines(const test::LogMark& mark, const std::string& category) {
    std::vector<std::string> out;
    for (const auto& line : mark.linesSince(category))
        if (line.find(" more not logged in ") != std::string::npos) out.push_back(line);
    return out;
}

bool startsWithAny(const std::vector<std::string>& lines, const std::string& head) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(head); });
}

// A flood of failed requests followed by quiet: what was held back is counted when the client goes,
// however many copies it had.
TEST(HeldBackCounts, TheAPIClientCountsWhatItHeldBackWhenItsLastCopyGoes) {
    const test::LogMark mark;
    {
        // A server that closes every connection unanswered: each request fails at once.
        test::StallingServer server([](int peer, const std::atomic<bool>&) { ::shutdown(peer, SHUT_RDWR); });
        APIClient client({"http://127.0.0.1:" + std::to_string(server.port()), 10}, nullptr,
                         [] { return std::optional<std::string>("token"); });
        const APIClient copy = client.withDeadline(30);
        for (int i = 0; i < 70; ++i) EXPECT_THROW(client.getMe(), APIClientError);
        EXPECT_TRUE(countLines(mark, "apiclient").empty());
    }
    const auto counts = countLines(mark, "apiclient");
    EXPECT_TRUE(startsWithAny(counts, "GET /v1/me failed: 10 more not logged in ")) << ::testing::PrintToString(counts);
}

// Every account of a long list fails at a sync; once the backend goes, the failures it held back
// are counted.
TEST(HeldBackCounts, TheCloudBackendCountsItsHeldBackSyncFailuresWhenItGoes) {
    test::FakeCloudServer server;
    server.start();
    for (int i = 0; i < 20; ++i)
        server.putAccount(
            test::ServerAccount{UUID::random(), "imap", "x@example.com", "X", "active", 60, Date{0}, Date{0}});
    server.setOverride([](const test::CloudRequest& request) -> std::optional<test::CloudReply> {
        if (request.path.ends_with("/rules")) return test::CloudReply{503, "down"};
        return std::nullopt;
    });
    const test::LogMark mark;
    {
        test::CloudRig rig(server);
        auto backend = rig.makeBackend();
        rig.signIn();
        EXPECT_EQ(backend->listAccounts().size(), 20u);
        EXPECT_TRUE(countLines(mark, "backend").empty());
        rig.backend.reset();
    }
    const auto counts = countLines(mark, "backend");
    ASSERT_EQ(counts.size(), 1u) << ::testing::PrintToString(counts);
    EXPECT_TRUE(counts[0].starts_with("syncRules failed: 17 more not logged in ")) << counts[0];
}

}  // namespace
}  // namespace qh
