#include <stdexcept>

#include <gtest/gtest.h>

#include "Core/Error.h"

namespace qh {
namespace {

TEST(ErrorText, QuotesWithEscapes) {
    struct Case {
        std::string text;
        const char* quoted;
    };
    const std::vector<Case> cases{
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"two\nlines\r\t", R"("two\nlines\r\t")"},
        {std::string("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
        {"Grüße", "\"Grüße\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quotedText(c.text), c.quoted);
}

TEST(ErrorText, CaseDescriptionsAndForeignErrors) {
    EXPECT_EQ(caseDescription("notAuthenticated"), "notAuthenticated");
    EXPECT_EQ(caseDescription("unexpectedStatus", {"404", "body: " + quotedText("x")}),
              R"(unexpectedStatus(404, body: "x"))");
    EXPECT_EQ(describe(std::runtime_error("disk full")), "disk full");
    const GenericError settings("Settings", -1, "Could not save");
    EXPECT_EQ(settings.localizedDescription(), "Could not save");
    EXPECT_EQ(describe(settings), settings.description());
    try {
        throw std::out_of_range("index");
    } catch (...) {
        EXPECT_EQ(describeCurrentException(), "index");
    }
}

}  // namespace
}  // namespace qh
