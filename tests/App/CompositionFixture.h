#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "App/Shell/CompositionRoot.h"
#include "App/Shell/LocalStack.h"
#include "Common/TempDir.h"
#include "Storage/SecretBackend.h"

namespace qh::test {

// Empties the composition root's process-wide slots, which every start-up fills anew.
inline void resetCompositionSlots() { releaseCompositionSlots(); }

// Composition settings over a temporary data folder, an in-memory keyring and settings store, an
// environment of the test's own and a configuration file in the temporary folder.
class CompositionFixture : public ::testing::Test {
protected:
    CompositionFixture() {
        settings.dataFolder = dir.path() / "Quillharbor";
        settings.secrets = secrets;
        settings.userDefaults = userDefaults;
        settings.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        settings.oauthConfigFiles = {configFile()};
    }

    std::filesystem::path configFile() const { return dir.path() / "Quillharbor.config.plist"; }
    void writeConfig(const std::string& dict = "<dict><key>OAuthClientID</key><string>id-from-file</string>"
                                               "<key>OAuthClientSecret</key><string>secret-from-file</string></dict>") {
        std::ofstream(configFile()) << "<?xml version=\"1.0\"?><plist version=\"1.0\">" << dict << "</plist>";
    }
    // A regular file where the data folder's parent should be.
    void makeDataFolderUnusable() {
        std::ofstream(dir.path() / "file") << "x";
        settings.dataFolder = dir.path() / "file" / "Quillharbor";
    }

    TempDir dir;
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<InMemorySettingsStore> userDefaults = std::make_shared<InMemorySettingsStore>();
    std::map<std::string, std::string> environment;
    CompositionSettings settings;
};

}  // namespace qh::test
