/*
 * Runs the peer program in a child process with HOME, and optionally XDG_CONFIG_HOME and
 * XDG_DATA_HOME, pointed into a temporary folder. It then compares the permission bits of each
 * path the peer should have made with those the case expects. The peer sets its own umask to 000,
 * which affects its whole process, so it runs apart from the test. Each case may prepare the home
 * first; the three cases cover an empty home, XDG folders not yet made, and folders left open
 * earlier.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Common/TempDir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// In octal, as chmod writes it; "missing" when there is nothing.
std::string modeOf(const fs::path& path) {
    struct stat info {};
    // Any stat failure, not only a missing path, reads as missing.
    if (::stat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // folder at 0700 prints as 0700; four digits plus the terminator fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

struct PrivateFilesCase {
    std::string name;
    // Relative to the home folder; empty: unset.
    std::string configHome;
    std::string dataHome;
    // Optional; when left null, the home stays empty.
    std::function<void(const fs::path& home)> prepare;
    // Each pair is a path and the octal text modeOf must return for it.
    std::vector<std::pair<std::string, std::string>> modes;  // relative to the home folder
};

// Lets gtest name a failing case by its name field.
void PrintTo(const PrivateFilesCase& c, std::ostream* os) {
    *os << c.name;
}

// The permissions are applied after creation so the folder's mode does not depend on the test's
// umask; any parents that create_directories makes keep whatever the umask gives.
void makeFolder(const fs::path& folder, fs::perms perms) {
    fs::create_directories(folder);
    fs::permissions(folder, perms);
}

class PrivateFiles : public ::testing::TestWithParam<PrivateFilesCase> {};

// The settings file names the server that receives the session token: under umask 000 it must
// still be the user's alone, and so must the folders made on the way to it and to the data. The
// diagnostic export names senders and subjects: so must a Downloads folder it makes.
TEST_P(PrivateFiles, SettingsAndDataFoldersAreTheOwnersWhateverTheUmask) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path home = dir / "home";
    // The home itself is 0700, made by the test.
    makeFolder(home, fs::perms::owner_all);
    if (c.prepare) c.prepare(home);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    // An empty value removes the variable, so the peer falls back to the folders under HOME;
    // otherwise it gets an absolute path inside the home.
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", c.configHome}, {"XDG_DATA_HOME", c.dataHome}}) {
        if (value.empty())
            environment.remove(QString::fromLatin1(name));
        else
            environment.insert(QString::fromLatin1(name), QString::fromStdString((home / value).string()));
    }
    QProcess peer;
    peer.setProcessEnvironment(environment);
    // The build supplies the macro naming the program to start.
    peer.start(QStringLiteral(QH_PRIVATE_FILES_PEER), {});
    ASSERT_TRUE(peer.waitForFinished(10000));
    ASSERT_EQ(peer.exitStatus(), QProcess::NormalExit);
    // Exit code 0 means the setting read back; the peer's stderr helps explain any other code.
    EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();

    for (const auto& [path, mode] : c.modes) EXPECT_EQ(modeOf(home / path), mode) << path;
}

// The peer exports as at the reference date.
const std::string exportName = "quillharbor-diagnostics-2001-01-01T00-00-00Z.log";

const fs::perms open755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;

// With the home empty, every folder the peer makes, .config and .local among them, comes out 0700;
// with the XDG paths set, so do the intermediate config and data folders.
INSTANTIATE_TEST_SUITE_P(
    Homes, PrivateFiles,
    ::testing::Values(
        PrivateFilesCase{"AnEmptyHome",
                         "",
                         "",
                         nullptr,
                         {{".config", "0700"},
                          {".config/Quillharbor", "0700"},
                          {".config/Quillharbor/Quillharbor.ini", "0600"},
                          {".local", "0700"},
                          {".local/share", "0700"},
                          {".local/share/Quillharbor", "0700"},
                          {"Downloads", "0700"},
                          {"Downloads/" + exportName, "0600"}}},
        PrivateFilesCase{"XDGFoldersNotMadeYet",
                         "config/home",
                         "data/home",
                         nullptr,
                         {{"config", "0700"},
                          {"config/home", "0700"},
                          {"config/home/Quillharbor", "0700"},
                          {"config/home/Quillharbor/Quillharbor.ini", "0600"},
                          {"data", "0700"},
                          {"data/home", "0700"},
                          {"data/home/Quillharbor", "0700"},
                          {"Downloads", "0700"}}},
        // Folders of other programs stay as they are; the application's own are closed.
        PrivateFilesCase{"LeftOpenByAnEarlierStart",
                         "",
                         "",
                         [](const fs::path& home) {
                             // The other programs' folder is set to 0755 and the application's own
                             // folder to 0777, for the peer to close to 0700.
                             makeFolder(home / ".config", open755);
                             makeFolder(home / ".config/Quillharbor", fs::perms::all);
                             // The settings file starts at 0666; the peer must leave it at 0600.
                             std::ofstream(home / ".config/Quillharbor/Quillharbor.ini")
                                 << "[General]\nVerboseLogging=false\n";
                             fs::permissions(home / ".config/Quillharbor/Quillharbor.ini",
                                             fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::group_write |
                                                 fs::perms::others_read | fs::perms::others_write);
                             makeFolder(home / ".local/share", open755);
                             // Set separately because create_directories made .local with the
                             // test's umask.
                             fs::permissions(home / ".local", open755);
                             // An existing Downloads stays 0755, while the export written into it
                             // is 0600.
                             makeFolder(home / "Downloads", open755);
                         },
                         {{".config", "0755"},
                          {".config/Quillharbor", "0700"},
                          {".config/Quillharbor/Quillharbor.ini", "0600"},
                          {".local", "0755"},
                          {".local/share", "0755"},
                          {".local/share/Quillharbor", "0700"},
                          {"Downloads", "0755"},
                          {"Downloads/" + exportName, "0600"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
