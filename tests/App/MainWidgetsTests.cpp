/*
 * Checks the main window's small widgets on their own: the sync footer's rows and text for each
 * folded status, its self-updating time, the bundled symbol drawings, the colour of a selected
 * symbol, relative-date wording, and the reauth banner's text and signals. The footer takes a
 * clock function, so the tests fix or move time by hand instead of waiting.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "App/Main/ReauthBanner.h"
#include "App/Main/SyncStatusFooter.h"
#include "App/Widgets/RelativeDate.h"
#include "App/Widgets/SymbolIcon.h"
#include "AppTestSupport.h"

namespace qh {
namespace {

class MainWidgetsTest : public ::testing::Test {
protected:
    // Creates the application object the widgets need before any of them is built.
    void SetUp() override { test::application(); }
};

TEST_F(MainWidgetsTest, FooterShowsTheFoldedStatus) {
    using Kind = AggregateSync::Kind;
    // With now at 10000, the idle case's last sync at 9700 is 300 seconds back, which reads as 5
    // minutes.
    const Date now{10'000};
    struct Case {
        const char* name;
        std::optional<AggregateSync> aggregate;
        bool progressLine;
        bool row;
        QString text;
    };
    const std::string longMessage(400, 'x');
    // No aggregate hides the whole row; only syncing shows the progress line.
    const std::vector<Case> cases = {
        {"none", std::nullopt, false, false, QString()},
        {"idle", AggregateSync{Kind::idle, Date{10'000 - 300}, {}}, false, true, "Last synced 5 minutes ago"},
        {"syncing", AggregateSync{Kind::syncing, {}, {}}, true, true, "Syncing…"},
        {"error", AggregateSync{Kind::error, {}, "network(\"down\")"}, false, true, "network(\"down\")"},
        {"long error", AggregateSync{Kind::error, {}, longMessage}, false, true, QString::fromStdString(longMessage)},
        {"reauth", AggregateSync{Kind::needsReauth, {}, {}}, false, true, "Reconnect needed"},
    };
    SyncStatusFooter footer(nullptr, [now] { return now; });
    // A fixed width of 220 makes the 400-character error far longer than one line.
    footer.resize(220, 60);
    footer.show();
    for (const Case& c : cases) {
        footer.setAggregate(c.aggregate);
        EXPECT_EQ(footer.showsProgressLine(), c.progressLine) << c.name;
        EXPECT_EQ(footer.showsRow(), c.row) << c.name;
        if (c.row) {
            // The status text keeps the full message even where the row shows one line.
            EXPECT_EQ(footer.statusText(), c.text) << c.name;
        }
    }
    // A long error stays on one line of the footer's width.
    footer.setAggregate(AggregateSync{Kind::error, {}, longMessage});
    // A height hint under three font lines shows the row does not grow with the message.
    EXPECT_LT(footer.sizeHint().height(), footer.fontMetrics().height() * 3);
}

// Nothing else tells the footer that time passed: the text must move on by itself.
TEST_F(MainWidgetsTest, TheLastSyncedTimeKeepsItselfCurrent) {
    // Shared so the test can move the time after the footer has copied its clock function.
    auto now = std::make_shared<Date>(Date{10'000});
    SyncStatusFooter footer(nullptr, [now] { return *now; });
    footer.show();
    footer.setAggregate(AggregateSync{AggregateSync::Kind::idle, Date{10'000 - 300}, {}});
    EXPECT_EQ(footer.statusText(), "Last synced 5 minutes ago");
    *now = Date{10'000 + 3'300};
    // The footer has to refresh on its own within three seconds.
    EXPECT_TRUE(test::waitUntil([&] { return footer.statusText() == "Last synced 1 hour ago"; }, 3000))
        << footer.statusText().toStdString();
}

// Without a desktop theme every symbol is drawn from its bundled SVG, so each must be there and draw.
TEST_F(MainWidgetsTest, EverySymbolOfTheWindowAndTheSettingsPageHasABundledDrawing) {
    for (const char* symbol :
         {"tray", "arrow.uturn.backward.circle", "list.bullet.rectangle", "gearshape", "exclamationmark.triangle.fill",
          "xmark.circle.fill", "plus.circle.fill", "person.crop.circle.badge.plus", "lock.shield.fill", "icloud",
          "checkmark.circle.fill", "applelogo"}) {
        const QImage image = QIcon(bundledIconPath(symbol)).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull()) << symbol;
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(drawn, 32) << symbol;
    }
}

TEST_F(MainWidgetsTest, ASelectedRowDrawsTheSymbolInTheSelectionsTextColour) {
    const QColor selected = QGuiApplication::palette().color(QPalette::HighlightedText);
    // Drawn in the Selected mode, as a highlighted row would draw it.
    const QImage image = symbolIcon("gearshape").pixmap(QSize(32, 32), QIcon::Selected).toImage();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 255) continue;  // edges blend into the background
            ++drawn;
            EXPECT_EQ(pixel.rgb(), selected.rgb()) << x << "," << y;
        }
    // At least 17 opaque pixels, so the colour check did not pass on an empty image.
    EXPECT_GT(drawn, 16);
}

TEST_F(MainWidgetsTest, RelativeDatesUseTheLargestWholeUnit) {
    const Date now{100'000};
    // Units are floored and singular at one: 59 stays in seconds, 3599 is 59 minutes, 86399 is 23
    // hours, and a date in the future (negative elapsed) reads as 0 seconds.
    const std::vector<std::pair<double, QString>> cases = {
        {0, "0 seconds"}, {1, "1 second"}, {59, "59 seconds"}, {60, "1 minute"}, {3599, "59 minutes"},
        {3600, "1 hour"}, {86399, "23 hours"}, {86400, "1 day"}, {-5, "0 seconds"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(relativeDateText(now - elapsed, now), text) << elapsed;
}

TEST_F(MainWidgetsTest, BannerNamesTheAddressAndRunsEachActionOnce) {
    Account account;
    account.emailAddress = "someone@example.com";
    account.displayName = "Someone Else";
    ReauthBanner banner(account);
    banner.show();
    // The headline uses the address, not the display name.
    EXPECT_EQ(banner.headline(), "Reconnect someone@example.com");
    EXPECT_EQ(banner.caption(), "Quillharbor lost access to this account. Sign in again to resume polling.");
    EXPECT_EQ(banner.reconnectButton()->text(), "Reconnect");
    EXPECT_TRUE(banner.reconnectButton()->isEnabled());
    EXPECT_TRUE(banner.dismissButton()->isEnabled());
    EXPECT_TRUE(banner.dismissButton()->text().isEmpty());

    QSignalSpy reconnect(&banner, &ReauthBanner::reconnectRequested);
    QSignalSpy dismiss(&banner, &ReauthBanner::dismissRequested);
    // Each click must emit its own signal once and leave the other signal's count unchanged.
    QTest::mouseClick(banner.reconnectButton(), Qt::LeftButton);
    EXPECT_EQ(reconnect.count(), 1);
    EXPECT_EQ(dismiss.count(), 0);
    QTest::mouseClick(banner.dismissButton(), Qt::LeftButton);
    EXPECT_EQ(reconnect.count(), 1);
    EXPECT_EQ(dismiss.count(), 1);
}

}  // namespace
}  // namespace qh
