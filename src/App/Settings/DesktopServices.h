#pragma once

#include <QUrl>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// A new e-mail for the desktop's mail composer.
struct MailDraft {
    std::string recipient;
    std::string subject;
    std::string body;
    std::vector<std::filesystem::path> attachments;
};

// What the settings page asks of the desktop. The application uses the system's; tests record.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Opens an address that a server gave us in the browser. Only https addresses are opened;
    // false when the address was refused or could not be opened.
    virtual bool openWebPage(const QUrl& url) = 0;
    // Hands a "mailto:" link to the user's mail application.
    virtual bool openMailLink(const QUrl& url) = 0;
    // Shows the file, selected, in the file manager; returns without waiting for it.
    virtual void revealFile(const std::filesystem::path& file) = 0;
    virtual std::optional<std::filesystem::path> downloadsFolder() = 0;
    // Opens the desktop's mail composer with the draft; false when there is none or it failed to start.
    virtual bool composeMail(const MailDraft& draft) = 0;
    virtual void terminateApplication() = 0;
};

// The services in use: the system's until a test installs its own (null puts the system's back).
DesktopServices& desktopServices();
void setDesktopServices(std::shared_ptr<DesktopServices> services);

// The system's: xdg-email (started with an argument list, never through a shell), the file
// manager's D-Bus interface, the XDG download folder.
class SystemDesktopServices : public DesktopServices {
public:
    bool openWebPage(const QUrl& url) override;
    bool openMailLink(const QUrl& url) override;
    void revealFile(const std::filesystem::path& file) override;
    std::optional<std::filesystem::path> downloadsFolder() override;
    bool composeMail(const MailDraft& draft) override;
    void terminateApplication() override;
};

}  // namespace qh
