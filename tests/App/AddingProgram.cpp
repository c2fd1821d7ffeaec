// The whole program in local mode, which starts adding an IMAP account as soon as it is running,
// as the settings page's sheet does: to 127.0.0.1 at the port in QH_ADD_IMAP_PORT, over TLS.
// "account add started" goes to standard error once the add runs, and "program ended" once the
// program's own part is over; the process then stays until the file named in QH_HOLD_FILE
// exists (at most a while), as a process that is slow to end would. Its keychain is in memory:
// "secrets left: N" comes last.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "App/Shell/ApplicationMain.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QuillharborApp.h"
#include "Core/BrokenPipe.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Storage/SecretBackend.h"

int main(int argc, char** argv) {
    qh::ignoreBrokenPipeSignals();
    const char* port = std::getenv("QH_ADD_IMAP_PORT");
    if (!port) return 2;
    qh::CompositionSettings settings;
    settings.imapOptions.security = qh::IMAPSecurity::tls;
    auto secrets = std::make_shared<qh::InMemorySecretBackend>();
    settings.secrets = secrets;
    const int status = qh::runApplication(argc, argv, settings, [port = std::stoi(port)](qh::QuillharborApp& scene) {
        auto* running = dynamic_cast<qh::EnvironmentApplication*>(scene.running());
        if (!running || !qh::imapAddAccountFlow) return;
        auto* accounts = new qh::AccountManagementViewModel(running->environment(), nullptr, qh::imapAddAccountFlow,
                                                            QCoreApplication::instance());
        accounts->setDiscardCredentials(qh::settingsContextFromSlots().discardCredentials);
        accounts->addIMAPAccount(qh::IMAPCredentialBundle{"127.0.0.1", port, "alice@example.com", "s3cret-pw"},
                                 "Work");
        std::fputs("account add started\n", stderr);
    });
    std::fputs("program ended\n", stderr);
    if (const char* hold = std::getenv("QH_HOLD_FILE")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "secrets left: %zu\n", secrets->itemCount());
    return status;
}
