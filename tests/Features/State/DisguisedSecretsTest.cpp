#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Common/TempDir.h"
#include "Core/Text.h"
#include "Features/Backend/AppLog.h"
#include "Features/Cloud/CloudTestSupport.h"
#include "Features/State/InboxViewModel.h"
#include "Providers/Gmail/Base64.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::CloudReply;
using test::CloudRequest;

const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
// Visible ASCII, as a header carries it, with the three characters HTML escapes by name.
const std::string sessionToken = "S3ss&ion<T0ken>-42xyz";

std::string eachCharacter(const std::string& text, const std::function<std::string(char)>& write) {
    std::string out;
    for (const char c : text) out += write(c);
    return out;
}

// How a server in the wild may write the token back: each a disguise the scrubber must see through.
const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> disguises{
    {"LowerCase", [](const std::string& s) { return lowercased(s); }},
    {"UpperCase", [](const std::string& s) { return uppercased(s); }},
    {"Base64", [](const std::string& s) { return base64Encode(s); }},
    // "user:token" in the three places a group of three bytes can start the token.
    {"Base64OfUserAndToken", [](const std::string& s) { return base64Encode("ann:" + s); }},
    {"Base64OfShorterUserAndToken", [](const std::string& s) { return base64Encode("an:" + s); }},
    {"Base64OfShortestUserAndToken", [](const std::string& s) { return base64Encode("a:" + s); }},
    {"HexReferences",
     [](const std::string& s) {
         return eachCharacter(s,
                              [](char c) { return fmt::format("&#x{:X};", static_cast<unsigned char>(c)); });
     }},
    {"DecimalReferences",
     [](const std::string& s) {
         return eachCharacter(s, [](char c) { return fmt::format("&#{};", static_cast<unsigned char>(c)); });
     }},
    // What NFKC folds: fullwidth letters, digits and signs.
    {"Fullwidth",
     [](const std::string& s) {
         std::string out;
         for (const char c : s) appendUTF8(out, static_cast<char32_t>(c) + 0xFEE0);
         return out;
     }},
    // A long line wrapped by the server inside the token.
    {"BrokenByLF", [](const std::string& s) { return s.substr(0, 9) + "\n" + s.substr(9); }},
    {"BrokenByCRLF", [](const std::string& s) { return s.substr(0, 12) + "\r\n" + s.substr(12); }},
    {"NamedReferences",
     [](const std::string& s) {
         return eachCharacter(s, [](char c) -> std::string {
             if (c == '&') return "&amp;";
             if (c == '<') return "&lt;";
             if (c == '>') return "&gt;";
             return std::string(1, c);
         });
     }},
};

// What a person sees or sends of a failing inbox: its banner, the echo on standard error, the
// diagnostic export.
struct Surfaces {
    std::string banner;
    std::string standardError;
    std::string exported;
};

// A server that answers every request about the account with an error quoting the session token in
// every disguise, with verbose logging off: the sync logs its failures, the inbox shows its own.
Surfaces failingInbox() {
    test::FakeCloudServer server;
    server.start();
    test::CloudRig rig{server};
    auto backend = rig.makeBackend();
    rig.sessionManager->storeToken(sessionToken);
    std::string body = "refused:";
    for (const auto& [name, disguise] : disguises) body += " " + name + "=" + disguise(sessionToken);
    server.setOverride([body](const CloudRequest& request) -> std::optional<CloudReply> {
        if (request.path == "/v1/accounts")
            return CloudReply{200,
                              Json::array({toJson(api::AccountResponse{accountA, "imap", "a@example.com", "A",
                                                                       "active", 300, Date{0}, Date{0}},
                                                  JsonStyle::server)})
                                  .dump()};
        return CloudReply{500, body, "text/plain"};
    });

    testing::internal::CaptureStderr();
    processLogBuffer().setEchoToStderr(true);
    backend->listAccounts();
    InboxViewModel inbox(backend, {accountA});
    test::failureOf(inbox.load());
    processLogBuffer().setEchoToStderr(false);
    Surfaces seen;
    seen.standardError = testing::internal::GetCapturedStderr();
    seen.banner = inbox.loadError().value_or("");
    const test::TempDir folder;
    std::ifstream in(AppLog::exportDiagnostics(Date{-1e12}, folder / "export.log"));
    seen.exported.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seen;
}

struct SurfaceCase {
    std::string name;
    std::string Surfaces::*text;
};

void PrintTo(const SurfaceCase& c, std::ostream* os) {
    *os << c.name;
}

class DisguisedSecrets : public ::testing::TestWithParam<SurfaceCase> {};

TEST_P(DisguisedSecrets, ReachNoSurface) {
    const Surfaces seen = failingInbox();
    const std::string& text = seen.*GetParam().text;
    // The answer did reach the surface, with the token taken out.
    ASSERT_NE(text.find("refused:"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    for (const auto& [name, disguise] : disguises)
        EXPECT_EQ(text.find(disguise(sessionToken)), std::string::npos) << name << " in:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Cloud, DisguisedSecrets,
                         ::testing::Values(SurfaceCase{"InboxBanner", &Surfaces::banner},
                                           SurfaceCase{"StandardError", &Surfaces::standardError},
                                           SurfaceCase{"DiagnosticExport", &Surfaces::exported}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
