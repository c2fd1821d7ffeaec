// The local backend's snapshot export and import, kept apart from its day-to-day operations.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Core/Text.h"
#include "Features/Local/LocalBackend.h"

namespace qh {
namespace {

// Truncates toward zero; values without an integer form are clamped (not a number gives 0).
int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (seconds <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(seconds);
}

// Log entries read at a time by an export, between two looks at its stop: some tenths of a second.
constexpr size_t exportLogBatchEntries = 1000;

// Accounts match on provider and the exact address text: no case folding or trimming, only
// canonically equivalent forms count as the same.
struct AccountKey {
    ProviderKind provider;
    std::string email;
};

struct AccountKeyLess {
    bool operator()(const AccountKey& a, const AccountKey& b) const {
        if (a.provider != b.provider) return a.provider < b.provider;
        return canonicalLess(a.email, b.email);
    }
};

}  // namespace

MigrationSnapshot LocalBackend::exportSnapshot(std::stop_token stop) {
    const auto accounts = storage_->listAccounts();
    const Date createdAt = clock_->now();
    MigrationSnapshot snapshot;
    snapshot.schemaVersion = 1;
    for (const auto& account : accounts) {
        throwIfStopped(stop);
        // Any read failure fails the export: a snapshot silently missing credentials, rules or
        // log entries would lose them on the other side.
        std::optional<StoredCredentialsPayload> credentials;
        if (account.provider == ProviderKind::gmail && tokenStore_) {
            if (auto tokens = tokenStore_->load(account.id))
                credentials = StoredCredentialsPayload::gmail(tokens->refreshToken, tokens->accessToken,
                                                              tokens->expiresAt);
        } else if (account.provider == ProviderKind::imap && imapCredStore_) {
            if (auto bundle = imapCredStore_->load(account.id))
                credentials = StoredCredentialsPayload::imap(bundle->host, bundle->port, bundle->username,
                                                             bundle->password);
        }
        snapshot.accounts.push_back(AccountWithCredentials{
            AccountSnapshot{account.id, account.provider, account.emailAddress, account.displayName,
                            wholeSeconds(account.pollingInterval), account.syncCursorRaw, createdAt},
            std::move(credentials)});
        for (auto& rule : storage_->listRules(account.id)) snapshot.rules.push_back(std::move(rule));
        // A long log takes tens of seconds to read: the stop is heeded between batches of it.
        storage_->readLogEntries(account.id, exportLogBatchEntries, stop, [&](std::vector<AutoMoveLogEntry>&& batch) {
            for (auto& entry : batch) snapshot.logEntries.push_back(std::move(entry));
        });
    }
    return snapshot;
}

MigrationResult LocalBackend::importSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) {
    if (snapshot.schemaVersion != 1) throw MigrationError::unsupportedSchemaVersion(snapshot.schemaVersion);
    // One transaction where the store has them: a failure, or a stop, leaves accounts, rules and
    // log as they were. Credentials saved before the failure stay in the keyring.
    MigrationResult result;
    storage_->atomically([&] { result = importSnapshotWrites(snapshot, stop); });
    return result;
}

MigrationResult LocalBackend::importSnapshotWrites(const MigrationSnapshot& snapshot, const std::stop_token& stop) {
    // A failed listing would make every account look new and create duplicates: fail instead.
    // Of two stored accounts with one key, the one listed later is the one matched.
    std::map<AccountKey, Account, AccountKeyLess> stored;
    for (auto& account : storage_->listAccounts())
        stored.insert_or_assign(AccountKey{account.provider, account.emailAddress}, account);

    std::unordered_map<UUID, UUID> localIDs;
    std::vector<const Account*> matches;
    matches.reserve(snapshot.accounts.size());
    for (const auto& item : snapshot.accounts) {
        const auto found = stored.find(AccountKey{item.account.provider, item.account.emailAddress});
        const Account* match = found == stored.end() ? nullptr : &found->second;
        matches.push_back(match);
        localIDs[item.account.id] = match ? match->id : item.account.id;
    }
    auto mapped = [&](const UUID& accountID) {
        auto it = localIDs.find(accountID);
        return it == localIDs.end() ? accountID : it->second;
    };

    // Every rule is checked before anything is written, so a bad rule leaves the store untouched.
    std::vector<Rule> rules;
    rules.reserve(snapshot.rules.size());
    for (const auto& rule : snapshot.rules)
        rules.push_back(Rule::make(rule.id, mapped(rule.accountID), rule.combinator, rule.clauses, rule.createdAt,
                                   rule.createdFromMessageID, rule.destination, rule.position));

    MigrationResult result;
    for (size_t i = 0; i < snapshot.accounts.size(); ++i) {
        throwIfStopped(stop);
        const auto& item = snapshot.accounts[i];
        const auto& source = item.account;
        const Account* match = matches[i];
        const UUID localID = match ? match->id : source.id;

        bool hasStoredCredentials = false;
        try {
            if (source.provider == ProviderKind::imap && imapCredStore_)
                hasStoredCredentials = imapCredStore_->load(localID).has_value();
            else if (source.provider == ProviderKind::gmail && tokenStore_)
                hasStoredCredentials = tokenStore_->load(localID).has_value();
        } catch (...) {
            hasStoredCredentials = false;
        }

        const Account account{
            .id = localID,
            .provider = source.provider,
            .emailAddress = source.emailAddress,
            .displayName = source.displayName,
            .status = !item.credentials && !hasStoredCredentials ? AccountStatus::needsReauth : AccountStatus::active,
            .pollingInterval = static_cast<double>(source.pollingIntervalSeconds),
            .syncCursorRaw = source.syncCursor,
        };
        if (match) {
            storage_->updateAccount(account);
            ++result.accountsUpdated;
        } else {
            storage_->insertAccount(account);
            ++result.accountsCreated;
        }

        if (item.credentials) {
            if (const auto* gmail = item.credentials->asGmail(); gmail && tokenStore_)
                tokenStore_->save(TokenSet{gmail->accessToken, gmail->refreshToken, gmail->expiresAt}, localID);
            else if (const auto* imap = item.credentials->asImap(); imap && imapCredStore_)
                imapCredStore_->save(IMAPCredentialBundle{imap->host, imap->port, imap->username, imap->password},
                                     localID);
        }
    }

    // The snapshot's rules go in before any stored rule goes, so a failure on the way leaves each
    // account with its old rules or its new ones, never with none.
    for (const auto& rule : rules) {
        throwIfStopped(stop);
        storage_->insertRule(rule);
    }
    result.rulesImported = static_cast<int64_t>(rules.size());

    std::unordered_set<UUID> incoming;
    for (const auto& rule : rules) incoming.insert(rule.id);
    std::unordered_set<UUID> replaced;
    for (size_t i = 0; i < snapshot.accounts.size(); ++i) {
        const UUID localID = matches[i] ? matches[i]->id : snapshot.accounts[i].account.id;
        if (!replaced.insert(localID).second) continue;
        for (const auto& rule : storage_->listRules(localID))
            if (!incoming.contains(rule.id)) storage_->deleteRule(rule.id);
    }

    for (const auto& entry : snapshot.logEntries) {
        throwIfStopped(stop);
        auto copy = entry;
        copy.accountID = mapped(entry.accountID);
        try {
            storage_->insertLogEntry(copy);
            ++result.logEntriesImported;
        } catch (...) {
            // A single entry that cannot be stored does not stop the import; the count shows it.
        }
    }
    return result;
}

}  // namespace qh
