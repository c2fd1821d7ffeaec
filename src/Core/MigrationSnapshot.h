#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/Date.h"
#include "Core/Error.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "Core/UUID.h"

namespace qh {

struct AccountSnapshot {
    UUID id;
    ProviderKind provider = ProviderKind::gmail;
    std::string emailAddress;
    std::string displayName;
    int64_t pollingIntervalSeconds = 0;
    std::optional<std::string> syncCursor;
    Date createdAt;

    bool operator==(const AccountSnapshot&) const = default;
};

// One account's credentials as they travel: a flat JSON object with "type" beside the case's keys.
struct StoredCredentialsPayload {
    struct Gmail {
        std::string refreshToken;
        std::string accessToken;
        Date expiresAt;
        bool operator==(const Gmail&) const = default;
    };
    struct Imap {
        std::string host;
        int64_t port = 0;
        std::string username;
        std::string password;
        bool operator==(const Imap&) const = default;
    };

    std::variant<Gmail, Imap> value;

    static StoredCredentialsPayload gmail(std::string refreshToken, std::string accessToken, Date expiresAt) {
        return {Gmail{std::move(refreshToken), std::move(accessToken), expiresAt}};
    }
    static StoredCredentialsPayload imap(std::string host, int64_t port, std::string username, std::string password) {
        return {Imap{std::move(host), port, std::move(username), std::move(password)}};
    }
    const Gmail* asGmail() const { return std::get_if<Gmail>(&value); }
    const Imap* asImap() const { return std::get_if<Imap>(&value); }

    bool operator==(const StoredCredentialsPayload&) const = default;
};

struct AccountWithCredentials {
    AccountSnapshot account;
    std::optional<StoredCredentialsPayload> credentials;

    bool operator==(const AccountWithCredentials&) const = default;
};

struct MigrationSnapshot {
    int64_t schemaVersion = 1;
    std::vector<AccountWithCredentials> accounts;
    std::vector<Rule> rules;
    std::vector<AutoMoveLogEntry> logEntries;

    bool operator==(const MigrationSnapshot&) const = default;
};

struct MigrationResult {
    int64_t accountsCreated = 0;
    int64_t accountsUpdated = 0;
    int64_t rulesImported = 0;
    int64_t logEntriesImported = 0;

    bool operator==(const MigrationResult&) const = default;
};

class MigrationError : public Error {
public:
    static MigrationError unsupportedSchemaVersion(int64_t version) { return MigrationError(version); }
    int64_t version() const { return version_; }
    std::string localizedDescription() const override;
    bool operator==(const MigrationError& other) const { return version_ == other.version_; }

private:
    explicit MigrationError(int64_t version);
    int64_t version_;
};

// Sees each element of the snapshot's lists as it is written: the key of its list and its tree.
using MigrationSnapshotElementVisitor = std::function<void(std::string_view key, const Json& element)>;
// Takes the snapshot's text a piece at a time, in order.
using MigrationSnapshotTextSink = std::function<void(std::string_view piece)>;
// The snapshot's JSON text, the same as its tree's, written an element of its lists at a time: the
// tree of a large snapshot would take some twenty times its text, and the text itself need never
// be held whole.
void writeMigrationSnapshotText(const MigrationSnapshot& snapshot, JsonStyle style,
                                const MigrationSnapshotTextSink& write,
                                const MigrationSnapshotElementVisitor& visit = {});
// The same text in one string.
std::string encodeMigrationSnapshotText(const MigrationSnapshot& snapshot, JsonStyle style,
                                        const MigrationSnapshotElementVisitor& visit = {});
// The snapshot in JSON text from outside, read an element of its lists at a time
// (parseJsonByElement with these bounds): the text and what it decodes to are all it costs.
MigrationSnapshot decodeMigrationSnapshotText(std::string_view text, JsonStyle style, size_t maximumNodes,
                                              size_t maximumHeld);
// The same from a source, so that the text need not be in memory at all.
MigrationSnapshot decodeMigrationSnapshotText(JsonTextSource& text, JsonStyle style, size_t maximumNodes,
                                              size_t maximumHeld);

template <>
struct JsonCodec<AccountSnapshot> {
    static Json encode(const AccountSnapshot& value, JsonStyle style);
    static AccountSnapshot decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<StoredCredentialsPayload> {
    static Json encode(const StoredCredentialsPayload& value, JsonStyle style);
    static StoredCredentialsPayload decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<AccountWithCredentials> {
    static Json encode(const AccountWithCredentials& value, JsonStyle style);
    static AccountWithCredentials decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<MigrationSnapshot> {
    static Json encode(const MigrationSnapshot& value, JsonStyle style);
    static MigrationSnapshot decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<MigrationResult> {
    static Json encode(const MigrationResult& value, JsonStyle style);
    static MigrationResult decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh
