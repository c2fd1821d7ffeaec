// Writes a setting, makes the data folder and exports the diagnostic log into the Downloads folder
// as the application does, under umask 000, so that a test can look at the modes they got. Exits 0
// when the setting reads back.
#include <sys/stat.h>

#include "App/Settings/DesktopServices.h"
#include "App/Settings/Feedback.h"
#include "App/Shell/QSettingsStore.h"
#include "Storage/StoreLocation.h"

int main() {
    ::umask(0);
    qh::QSettingsStore settings;
    settings.setString("QuillharborServerURL", "https://cloud.example");
    qh::applicationSupportDirectory();
    qh::exportDiagnosticsToDownloads(qh::SystemDesktopServices().downloadsFolder(), qh::Date{0});
    return settings.string("QuillharborServerURL") == "https://cloud.example" ? 0 : 1;
}
