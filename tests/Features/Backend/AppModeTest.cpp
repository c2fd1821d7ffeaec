#include <gtest/gtest.h>

#include "Features/Backend/AppMode.h"
#include "Features/Backend/StandardSettings.h"

namespace qh {
namespace {

TEST(AppMode, StoredTextReadsAsCloudOnlyWhenExactlyCloud) {
    struct Case {
        std::optional<std::string> stored;
        AppMode expected;
    };
    for (const auto& c : {Case{std::nullopt, AppMode::local}, Case{"cloud", AppMode::cloud},
                          Case{"local", AppMode::local}, Case{"Cloud", AppMode::local}, Case{" cloud", AppMode::local},
                          Case{"server", AppMode::local}}) {
        InMemorySettingsStore settings;
        if (c.stored) settings.setString("QuillharborAppMode", *c.stored);
        EXPECT_EQ(AppMode::fromDefaults(settings), c.expected) << c.stored.value_or("(none)");
    }
}

TEST(AppMode, RawValuesAreExact) {
    EXPECT_EQ(AppMode::fromRawValue("local"), AppMode(AppMode::local));
    EXPECT_EQ(AppMode::fromRawValue("cloud"), AppMode(AppMode::cloud));
    EXPECT_FALSE(AppMode::fromRawValue("Cloud"));
    EXPECT_FALSE(AppMode::fromRawValue("Local"));
    EXPECT_EQ(AppMode(AppMode::cloud).rawValue(), "cloud");
    EXPECT_EQ(AppMode::defaultsKey, "QuillharborAppMode");
}

TEST(AppMode, CurrentReadsTheStandardSettings) {
    auto settings = std::make_shared<InMemorySettingsStore>();
    setStandardSettings(settings);
    EXPECT_EQ(AppMode::current(), AppMode::local);
    settings->setString("QuillharborAppMode", "cloud");
    EXPECT_EQ(AppMode::current(), AppMode::cloud);
    setStandardSettings(nullptr);
}

}  // namespace
}  // namespace qh
