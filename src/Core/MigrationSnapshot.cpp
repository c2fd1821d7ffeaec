#include "Core/MigrationSnapshot.h"

#include <fmt/format.h>

namespace qh {

MigrationError::MigrationError(int64_t version)
    : Error(caseDescription("unsupportedSchemaVersion", {std::to_string(version)})), version_(version) {}

std::string MigrationError::localizedDescription() const {
    return fmt::format("Unsupported migration schema version: {}. Only version 1 is supported.", version_);
}

Json JsonCodec<AccountSnapshot>::encode(const AccountSnapshot& a, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", a.id)
        .put("provider", a.provider)
        .put("emailAddress", a.emailAddress)
        .put("displayName", a.displayName)
        .put("pollingIntervalSeconds", a.pollingIntervalSeconds)
        .putOptional("syncCursor", a.syncCursor)
        .put("createdAt", a.createdAt)
        .take();
}

AccountSnapshot JsonCodec<AccountSnapshot>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return AccountSnapshot{r.get<UUID>("id"),
                           r.get<ProviderKind>("provider"),
                           r.get<std::string>("emailAddress"),
                           r.get<std::string>("displayName"),
                           r.get<int64_t>("pollingIntervalSeconds"),
                           r.getOptional<std::string>("syncCursor"),
                           r.get<Date>("createdAt")};
}

Json JsonCodec<StoredCredentialsPayload>::encode(const StoredCredentialsPayload& p, JsonStyle style) {
    JsonObjectWriter w(style);
    if (const auto* g = p.asGmail()) {
        w.put("type", std::string("gmail"))
            .put("refreshToken", g->refreshToken)
            .put("accessToken", g->accessToken)
            .put("expiresAt", g->expiresAt);
    } else if (const auto* i = p.asImap()) {
        w.put("type", std::string("imap"))
            .put("host", i->host)
            .put("port", i->port)
            .put("username", i->username)
            .put("password", i->password);
    }
    return w.take();
}

StoredCredentialsPayload JsonCodec<StoredCredentialsPayload>::decode(const Json& json, JsonStyle style,
                                                                     const std::string& path) {
    JsonObjectReader r(json, style, path);
    const auto type = r.get<std::string>("type");
    if (type == "gmail")
        return StoredCredentialsPayload::gmail(r.get<std::string>("refreshToken"), r.get<std::string>("accessToken"),
                                               r.get<Date>("expiresAt"));
    if (type == "imap")
        return StoredCredentialsPayload::imap(r.get<std::string>("host"), r.get<int64_t>("port"),
                                              r.get<std::string>("username"), r.get<std::string>("password"));
    throw DecodingError(DecodingError::Kind::dataCorrupted, jsonChildPath(path, "type"),
                        "Unknown credential type: " + invalidValueExcerpt(type));
}

Json JsonCodec<AccountWithCredentials>::encode(const AccountWithCredentials& a, JsonStyle style) {
    return JsonObjectWriter(style).put("account", a.account).putOptional("credentials", a.credentials).take();
}

AccountWithCredentials JsonCodec<AccountWithCredentials>::decode(const Json& json, JsonStyle style,
                                                                 const std::string& path) {
    JsonObjectReader r(json, style, path);
    return AccountWithCredentials{r.get<AccountSnapshot>("account"),
                                  r.getOptional<StoredCredentialsPayload>("credentials")};
}

Json JsonCodec<MigrationSnapshot>::encode(const MigrationSnapshot& s, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("schemaVersion", s.schemaVersion)
        .put("accounts", s.accounts)
        .put("rules", s.rules)
        .put("logEntries", s.logEntries)
        .take();
}

MigrationSnapshot JsonCodec<MigrationSnapshot>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return MigrationSnapshot{r.get<int64_t>("schemaVersion"), r.get<std::vector<AccountWithCredentials>>("accounts"),
                             r.get<std::vector<Rule>>("rules"), r.get<std::vector<AutoMoveLogEntry>>("logEntries")};
}

namespace {

template <class Element>
void decodeInto(std::vector<Element>& list, const std::string& key, size_t index, const Json& element,
                JsonStyle style) {
    list.push_back(JsonCodec<Element>::decode(element, style, jsonIndexPath(key, index)));
}

}  // namespace

void writeMigrationSnapshotText(const MigrationSnapshot& snapshot, JsonStyle style,
                                const MigrationSnapshotTextSink& write,
                                const MigrationSnapshotElementVisitor& visit) {
    write("{\"schemaVersion\":" + toJson(snapshot.schemaVersion, style).dump());
    auto list = [&](std::string_view key, const auto& elements) {
        write(fmt::format(",\"{}\":[", key));
        for (size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) write(",");
            const Json element = toJson(elements[i], style);
            if (visit) visit(key, element);
            write(element.dump());
        }
        write("]");
    };
    list("accounts", snapshot.accounts);
    list("rules", snapshot.rules);
    list("logEntries", snapshot.logEntries);
    write("}");
}

std::string encodeMigrationSnapshotText(const MigrationSnapshot& snapshot, JsonStyle style,
                                        const MigrationSnapshotElementVisitor& visit) {
    std::string text;
    writeMigrationSnapshotText(snapshot, style, [&](std::string_view piece) { text += piece; }, visit);
    return text;
}

MigrationSnapshot decodeMigrationSnapshotText(std::string_view text, JsonStyle style, size_t maximumNodes,
                                              size_t maximumHeld) {
    JsonTextInMemory source(text);
    return decodeMigrationSnapshotText(source, style, maximumNodes, maximumHeld);
}

MigrationSnapshot decodeMigrationSnapshotText(JsonTextSource& text, JsonStyle style, size_t maximumNodes,
                                              size_t maximumHeld) {
    MigrationSnapshot snapshot;
    const Json rest = parseJsonByElement(text, maximumNodes, maximumHeld,
                                         [&](const std::string& key, size_t index, const Json& element) {
                                             if (key == "accounts")
                                                 decodeInto(snapshot.accounts, key, index, element, style);
                                             else if (key == "rules")
                                                 decodeInto(snapshot.rules, key, index, element, style);
                                             else if (key == "logEntries")
                                                 decodeInto(snapshot.logEntries, key, index, element, style);
                                         });
    // The rest is a snapshot with empty lists: it still answers for its keys and their types.
    snapshot.schemaVersion = JsonCodec<MigrationSnapshot>::decode(rest, style, "").schemaVersion;
    return snapshot;
}

Json JsonCodec<MigrationResult>::encode(const MigrationResult& m, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("accountsCreated", m.accountsCreated)
        .put("accountsUpdated", m.accountsUpdated)
        .put("rulesImported", m.rulesImported)
        .put("logEntriesImported", m.logEntriesImported)
        .take();
}

MigrationResult JsonCodec<MigrationResult>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return MigrationResult{r.get<int64_t>("accountsCreated"), r.get<int64_t>("accountsUpdated"),
                           r.get<int64_t>("rulesImported"), r.get<int64_t>("logEntriesImported")};
}

}  // namespace qh
