#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "App/Shell/LocalStack.h"
#include "AppTestSupport.h"
#include "CompositionFixture.h"

namespace qh {
namespace {

// Stands in for the desktop's browser: records every address handed to it.
class BrowserDouble : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url.toString()); }

public:
    QStringList opened;
};

class ShellSafetyTest : public test::CompositionFixture {
protected:
    void SetUp() override { test::application(); }
};

// The sign-in page comes from the OAuth settings; anything but https (a local file, a script, a
// plain-text page) must never reach the browser.
TEST_F(ShellSafetyTest, TheGmailSignInOpensOnlyHttpsAddressesInTheBrowser) {
    BrowserDouble browser;
    const QStringList schemes{"https", "http", "file", "javascript", "data", "quillharbor", "ftp"};
    for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &browser, "open");
    const auto openURL = CompositionSettings::defaultGmailConnection().openURL;
    ASSERT_TRUE(openURL);
    const std::string signIn = "https://accounts.example/o/oauth2/auth?client_id=x&state=y";
    for (const std::string url :
         {"http://accounts.example/o/oauth2/auth", "file:///etc/passwd", "javascript:alert(1)",
          "data:text/html,<b>x</b>", "quillharbor://auth/callback", "ftp://accounts.example/", "not a url", "",
          signIn.c_str()})
        openURL(url);
    test::waitUntil([&] { return !browser.opened.isEmpty(); });
    test::waitUntil([] { return false; }, 100);  // anything queued behind it
    for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(browser.opened, QStringList{QString::fromStdString(signIn)});
}

TEST_F(ShellSafetyTest, AGivenDataFolderIsMadeTheUsersAlone) {
    namespace fs = std::filesystem;
    auto modeOf = [](const fs::path& folder) {
        struct stat info {};
        EXPECT_EQ(::stat(folder.c_str(), &info), 0);
        return info.st_mode & 07777;
    };
    // A new folder, with its parents.
    settings.dataFolder = dir.path() / "data" / "Quillharbor";
    EXPECT_EQ(settings.resolvedDataFolder(), settings.dataFolder);
    EXPECT_EQ(modeOf(settings.dataFolder), 0700u);
    // One left open to others.
    fs::permissions(settings.dataFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(settings.resolvedDataFolder(), settings.dataFolder);
    EXPECT_EQ(modeOf(settings.dataFolder), 0700u);
}

}  // namespace
}  // namespace qh

#include "ShellSafetyTests.moc"
