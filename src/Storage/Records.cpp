#include "Storage/Records.h"

namespace qh {

namespace {

template <class T>
AttributeValue optionalAttribute(const std::optional<T>& value) {
    if (value) return *value;
    return std::monostate{};
}

AttributeValue optionalBlob(const std::optional<std::string>& value) {
    if (value) return Blob{*value};
    return std::monostate{};
}

}  // namespace

MapperError::MapperError(std::string field, std::string rawValue)
    : Error(caseDescription("unknownEnumValue", {"field: " + qh::quotedText(field), "rawValue: " + qh::quotedText(rawValue)})),
      field_(std::move(field)),
      rawValue_(std::move(rawValue)) {}

MapperError MapperError::unknownEnumValue(std::string field, std::string rawValue) {
    return MapperError(std::move(field), std::move(rawValue));
}

StoredDestination storedDestination(const RuleDestination& destination) {
    switch (destination.kind) {
        case RuleDestination::Kind::spam: return {"spam", std::nullopt};
        case RuleDestination::Kind::folder: return {"folder", destination.name};
        case RuleDestination::Kind::hide: return {"hide", std::nullopt};
    }
    return {"spam", std::nullopt};
}

RuleDestination destinationFromStored(const std::string& kind, const std::optional<std::string>& name) {
    if (kind == "folder") return RuleDestination::folder(name.value_or(""));
    if (kind == "hide") return RuleDestination::hide();
    return RuleDestination::spam();
}

Schema storeSchema() {
    return Schema{{&AccountModel::entity(), &RuleModel::entity(), &AutoMoveLogModel::entity()}, SchemaVersion{1, 0, 0}};
}

// MARK: AccountModel

const EntityDescription& AccountModel::entity() {
    static const EntityDescription description{"AccountModel",
                                               {{"id", AttributeType::uuid, false, true},
                                                {"providerRaw", AttributeType::text},
                                                {"emailAddress", AttributeType::text},
                                                {"displayName", AttributeType::text},
                                                {"statusRaw", AttributeType::text},
                                                {"pollingInterval", AttributeType::real},
                                                {"syncCursorRaw", AttributeType::text, true}},
                                               {}};
    return description;
}

AccountModel::AccountModel(UUID id, std::string providerRaw, std::string emailAddress, std::string displayName,
                           std::string statusRaw, double pollingInterval, std::optional<std::string> syncCursorRaw)
    : PersistentModel(entity(), {id, std::move(providerRaw), std::move(emailAddress), std::move(displayName),
                                 std::move(statusRaw), pollingInterval, optionalAttribute(syncCursorRaw)}) {}

AccountModel::AccountModel(Backing backing) : PersistentModel(std::move(backing)) {}

AccountModel::AccountModel(const Account& account)
    : AccountModel(account.id, std::string(toString(account.provider)), account.emailAddress, account.displayName,
                   std::string(toString(account.status)), account.pollingInterval, account.syncCursorRaw) {}

void AccountModel::setSyncCursorRaw(std::optional<std::string> v) { setValue(6, optionalAttribute(v)); }

Account AccountModel::toAccount() const {
    // The provider is checked before the status, so a record with two bad texts names "providerRaw".
    const auto provider = providerKindFromString(providerRaw());
    if (!provider) throw MapperError::unknownEnumValue("providerRaw", providerRaw());
    const auto status = accountStatusFromString(statusRaw());
    if (!status) throw MapperError::unknownEnumValue("statusRaw", statusRaw());
    return Account{id(), *provider, emailAddress(), displayName(), *status, pollingInterval(), syncCursorRaw()};
}

// MARK: RuleModel

const EntityDescription& RuleModel::entity() {
    static const EntityDescription description{"RuleModel",
                                               {{"id", AttributeType::uuid, false, true},
                                                {"accountID", AttributeType::uuid},
                                                {"combinatorRaw", AttributeType::text},
                                                {"clausesData", AttributeType::bytes},
                                                {"createdAt", AttributeType::date},
                                                {"createdFromMessageIDData", AttributeType::bytes, true},
                                                {"destinationKind", AttributeType::text},
                                                {"destinationName", AttributeType::text, true}},
                                               {{"accountID", "createdAt"}}};
    return description;
}

RuleModel::RuleModel(UUID id, UUID accountID, std::string combinatorRaw, std::string clausesData, Date createdAt,
                     std::optional<std::string> createdFromMessageIDData, std::string destinationKind,
                     std::optional<std::string> destinationName)
    : PersistentModel(entity(), {id, accountID, std::move(combinatorRaw), Blob{std::move(clausesData)}, createdAt,
                                 optionalBlob(createdFromMessageIDData), std::move(destinationKind),
                                 optionalAttribute(destinationName)}) {}

RuleModel::RuleModel(Backing backing) : PersistentModel(std::move(backing)) {}

namespace {
RuleModel makeRuleModel(const Rule& rule) {
    auto destination = storedDestination(rule.destination);
    auto clausesData = encodeJsonText(rule.clauses);
    std::optional<std::string> messageIDData;
    if (rule.createdFromMessageID) messageIDData = encodeJsonText(*rule.createdFromMessageID);
    return RuleModel(rule.id, rule.accountID, std::string(toString(rule.combinator)), std::move(clausesData),
                     rule.createdAt, std::move(messageIDData), std::move(destination.kind),
                     std::move(destination.name));
}
}  // namespace

RuleModel::RuleModel(const Rule& rule) : RuleModel(makeRuleModel(rule).backing()) {}

std::optional<std::string> RuleModel::createdFromMessageIDData() const {
    auto blob = optionalValue<Blob>(5);
    if (!blob) return std::nullopt;
    return std::move(blob->bytes);
}

void RuleModel::setDestinationName(std::optional<std::string> v) { setValue(7, optionalAttribute(v)); }

Rule RuleModel::toRule() const {
    const auto combinator = combinatorFromString(combinatorRaw());
    if (!combinator) throw MapperError::unknownEnumValue("combinatorRaw", combinatorRaw());
    auto clauses = decodeJsonText<std::vector<RuleClause>>(clausesData());
    std::optional<MessageID> messageID;
    if (auto data = createdFromMessageIDData()) messageID = decodeJsonText<MessageID>(*data);
    return Rule::make(id(), accountID(), *combinator, std::move(clauses), createdAt(), std::move(messageID),
                      destinationFromStored(destinationKind(), destinationName()), 0);
}

// MARK: AutoMoveLogModel

const EntityDescription& AutoMoveLogModel::entity() {
    static const EntityDescription description{"AutoMoveLogModel",
                                               {{"id", AttributeType::uuid, false, true},
                                                {"accountID", AttributeType::uuid},
                                                {"messageIDData", AttributeType::bytes},
                                                {"snapshotData", AttributeType::bytes},
                                                {"ruleID", AttributeType::uuid, true},
                                                {"movedAt", AttributeType::date},
                                                {"restored", AttributeType::flag},
                                                {"destinationKind", AttributeType::text},
                                                {"destinationName", AttributeType::text, true}},
                                               {{"accountID", "movedAt"}}};
    return description;
}

AutoMoveLogModel::AutoMoveLogModel(UUID id, UUID accountID, std::string messageIDData, std::string snapshotData,
                                   std::optional<UUID> ruleID, Date movedAt, bool restored,
                                   std::string destinationKind, std::optional<std::string> destinationName)
    : PersistentModel(entity(), {id, accountID, Blob{std::move(messageIDData)}, Blob{std::move(snapshotData)},
                                 optionalAttribute(ruleID), movedAt, restored, std::move(destinationKind),
                                 optionalAttribute(destinationName)}) {}

AutoMoveLogModel::AutoMoveLogModel(Backing backing) : PersistentModel(std::move(backing)) {}

namespace {
AutoMoveLogModel makeLogModel(const AutoMoveLogEntry& entry) {
    auto destination = storedDestination(entry.destination);
    auto messageIDData = encodeJsonText(entry.messageID);
    auto snapshotData = encodeJsonText(entry.messageSnapshot);
    return AutoMoveLogModel(entry.id, entry.accountID, std::move(messageIDData), std::move(snapshotData),
                            entry.ruleID, entry.movedAt, entry.restored, std::move(destination.kind),
                            std::move(destination.name));
}
}  // namespace

AutoMoveLogModel::AutoMoveLogModel(const AutoMoveLogEntry& entry) : AutoMoveLogModel(makeLogModel(entry).backing()) {}


AutoMoveLogEntry AutoMoveLogModel::toEntry() const {
    auto destination = destinationFromStored(destinationKind(), destinationName());
    auto messageID = decodeJsonText<MessageID>(messageIDData());
    auto snapshot = decodeJsonText<MessageSnapshot>(snapshotData());
    return AutoMoveLogEntry{id(), accountID(), std::move(messageID), std::move(snapshot), ruleID(), movedAt(),
                            restored(), std::move(destination)};
}

}  // namespace qh
