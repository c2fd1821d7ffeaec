#pragma once

#include <memory>
#include <string>

#include "App/Shell/LocalStack.h"
#include "Features/Cloud/CloudBackend.h"

namespace qh {

inline constexpr const char* cloudCacheFileName = "cloud-cache.sqlite";

// QUILLHARBOR_SERVER_URL when it holds an acceptable URL, else the setting
// "QuillharborServerURL" when it does, else the built-in server.
std::string resolveServerURL(const CompositionSettings& settings);

// The offline cache beside the local store, the session in the keychain under the application
// identifier followed by ".cloud", the API client and the cloud backend with its stored session
// restored; not started. Blocks; throws when the cache cannot be opened.
std::shared_ptr<CloudBackend> buildCloudBackend(const CompositionSettings& settings);

// The local store with the keychain stores and no providers, for migration in cloud mode; never
// started, so the local accounts are not polled. Blocks; throws the store's errors.
std::shared_ptr<LocalBackend> buildMigrationLocalBackend(const CompositionSettings& settings);

// Cloud mode's flows: the server connects the mailbox; the returned provider is an empty in-memory
// one that only completes the pair. Each blocks; run it off the GUI thread.
AddedAccount cloudGmailAddAccount(const GmailAccess& gmail, CloudBackend& cloud, std::stop_token stop = {});
AddedAccount cloudIMAPAddAccount(const IMAPCredentialBundle& bundle, const std::string& displayName,
                                 CloudBackend& cloud);

}  // namespace qh
