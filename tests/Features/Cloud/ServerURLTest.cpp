/*
 * Tests how the cloud server URL is chosen and how API paths are joined to it. resolveServerURL
 * tries the environment value, then the stored setting, then the built-in default. A candidate is
 * skipped when it does not parse, uses plain http to anything but a loopback host, uses another
 * scheme, has no host or carries user information. resolveAbsolutePath swaps a base URL's path and
 * query for an absolute path and refuses paths it cannot use.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Features/Cloud/ServerURL.h"

namespace qh {
namespace {

struct ResolveCase {
    std::string name;
    // nullopt means the source is absent; an empty string is a present but unacceptable value that
    // must still fall through.
    std::optional<std::string> environment;
    std::optional<std::string> setting;
    std::string expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.name;
}

class ResolveServerURL : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveServerURL, TakesTheFirstAcceptableSource) {
    const auto& c = GetParam();
    InMemorySettingsStore settings;
    // The setting is written only when the case gives one, so nullopt leaves the store without the
    // key.
    if (c.setting) settings.setString(std::string(serverURLDefaultsKey), *c.setting);
    EXPECT_EQ(resolveServerURL(c.environment, settings), c.expected);
}

// The default, as a string, for cases where both sources are refused or absent.
const std::string fallback(defaultServerURL);

// Loopback is only localhost or a full four-part 127.x.y.z address: "127.1" and
// 127.0.0.93.example.com are refused. Text is not trimmed, and an "@" counts as user information
// only before the host, not in the path.
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveServerURL,
    ::testing::ValuesIn(std::vector<ResolveCase>{
        {"EnvironmentWinsOverSetting", "https://env.example.com", "https://setting.example.com",
         "https://env.example.com"},
        {"UnparsableEnvironmentFallsToSetting", "not a url", "https://setting.example.com",
         "https://setting.example.com"},
        {"EmptyEnvironmentFallsToSetting", "", "https://setting.example.com", "https://setting.example.com"},
        {"UnparsableEnvironmentWithoutSettingGivesDefault", "::::", std::nullopt, fallback},
        {"NeitherGivesDefault", std::nullopt, std::nullopt, fallback},
        {"PlainHttpToARemoteHostIsRefused", "http://cloud.example.com", std::nullopt, fallback},
        {"PlainHttpToLoopbackIsAllowed", "http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
        {"PlainHttpToLocalhostIsAllowed", std::nullopt, "http://localhost:9", "http://localhost:9"},
        {"PlainHttpToAnyLoopbackAddressIsAllowed", "http://127.0.0.93:8080", std::nullopt,
         "http://127.0.0.93:8080"},
        {"PlainHttpToTheLastLoopbackAddressIsAllowed", std::nullopt, "http://127.255.255.254/v1",
         "http://127.255.255.254/v1"},
        {"PlainHttpToANameStartingLikeLoopbackIsRefused", "http://127.0.0.93.example.com", std::nullopt, fallback},
        {"PlainHttpToAShortFormOfLoopbackIsRefused", "http://127.1:8080", std::nullopt, fallback},
        {"PlainHttpNextToLoopbackIsRefused", "http://128.0.0.1:8080", "http://126.255.255.255", fallback},
        {"OtherSchemesAreRefused", "ftp://cloud.example.com", "file:///etc/passwd", fallback},
        {"RelativeTextIsRefused", "/v1", "cloud.example.com", fallback},
        {"UserInformationIsRefused", "https://user:pw@cloud.example.com", std::nullopt, fallback},
        {"AUserNameIsRefused", "https://user@cloud.example.com", "https://user@cloud.example.com", fallback},
        {"ATrustedLookingNameBeforeTheHostIsRefused", "https://trusted.example@other.example",
         "https://trusted.example@other.example/v1", fallback},
        {"AnEmptyUserIsRefused", "https://@cloud.example.com", std::nullopt, fallback},
        {"UserInformationBeforeLoopbackIsRefused", "http://127.0.0.1@other.example",
         "http://localhost@other.example:8080", fallback},
        {"AnAtSignInThePathIsNoUserInformation", "https://cloud.example.com/@team", std::nullopt,
         "https://cloud.example.com/@team"},
        {"NoHostIsRefused", "https://", "https://:443/x", fallback},
        {"TextIsUsedUntrimmed", " https://env.example.com", std::nullopt, fallback},
        {"APathIsKept", "https://env.example.com/api", std::nullopt, "https://env.example.com/api"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ServerURL, TheBuiltInDefaultIsHttpsWithoutPath) {
    ASSERT_TRUE(isHTTPSURL(defaultServerURL));
    // The default has no path, so absolute API paths join it without dropping anything.
    EXPECT_EQ(parseWebURL(defaultServerURL)->pathAndQuery, "");
}

TEST(ServerURL, AbsolutePathsReplaceTheBasePath) {
    // The base's "/api/" is dropped, not prefixed: the path replaces it.
    EXPECT_EQ(resolveAbsolutePath("https://h.example/api/", "/v1/me"), "https://h.example/v1/me");
    // The base's query "?x=1" goes too, while its port stays.
    EXPECT_EQ(resolveAbsolutePath("https://h.example:8443?x=1", "/v1/log?limit=5"),
              "https://h.example:8443/v1/log?limit=5");
    // Relative paths, raw spaces, malformed percent escapes and an unparsable base all give
    // nullopt instead of a URL.
    EXPECT_EQ(resolveAbsolutePath("https://h.example", "v1/me"), std::nullopt);
    EXPECT_EQ(resolveAbsolutePath("https://h.example", "/v1/a b"), std::nullopt);
    EXPECT_EQ(resolveAbsolutePath("https://h.example", "/v1/%zz"), std::nullopt);
    EXPECT_EQ(resolveAbsolutePath("not a url", "/v1/me"), std::nullopt);
}

}  // namespace
}  // namespace qh
