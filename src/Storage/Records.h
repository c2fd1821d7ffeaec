#pragma once

// The stored records of the local store and their conversions to and from the domain values.

#include <optional>
#include <string>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Error.h"
#include "Core/Rule.h"
#include "Storage/ObjectStore.h"

namespace qh {

// A stored raw text that names no case of its enumeration.
class MapperError : public Error {
public:
    enum class Case { unknownEnumValue };
    static MapperError unknownEnumValue(std::string field, std::string rawValue);

    Case errorCase() const { return Case::unknownEnumValue; }
    const std::string& field() const { return field_; }
    const std::string& rawValue() const { return rawValue_; }
    bool operator==(const MapperError& other) const {
        return field_ == other.field_ && rawValue_ == other.rawValue_;
    }

private:
    MapperError(std::string field, std::string rawValue);
    std::string field_;
    std::string rawValue_;
};

class AccountModel : public PersistentModel {
public:
    static const EntityDescription& entity();

    AccountModel(UUID id, std::string providerRaw, std::string emailAddress, std::string displayName,
                 std::string statusRaw, double pollingInterval, std::optional<std::string> syncCursorRaw);
    explicit AccountModel(Backing backing);
    explicit AccountModel(const Account& account);

    Account toAccount() const;

    UUID id() const { return value<UUID>(0); }
    const std::string& providerRaw() const { return value<std::string>(1); }
    const std::string& emailAddress() const { return value<std::string>(2); }
    const std::string& displayName() const { return value<std::string>(3); }
    const std::string& statusRaw() const { return value<std::string>(4); }
    double pollingInterval() const { return value<double>(5); }
    std::optional<std::string> syncCursorRaw() const { return optionalValue<std::string>(6); }

    void setProviderRaw(std::string v) { setValue(1, std::move(v)); }
    void setEmailAddress(std::string v) { setValue(2, std::move(v)); }
    void setDisplayName(std::string v) { setValue(3, std::move(v)); }
    void setStatusRaw(std::string v) { setValue(4, std::move(v)); }
    void setPollingInterval(double v) { setValue(5, v); }
    void setSyncCursorRaw(std::optional<std::string> v);
};

class RuleModel : public PersistentModel {
public:
    static const EntityDescription& entity();

    RuleModel(UUID id, UUID accountID, std::string combinatorRaw, std::string clausesData, Date createdAt,
              std::optional<std::string> createdFromMessageIDData, std::string destinationKind,
              std::optional<std::string> destinationName);
    explicit RuleModel(Backing backing);
    // Fails with the JSON encoder's error; no record is made then.
    explicit RuleModel(const Rule& rule);

    // Position is not stored: every rule read back has position 0.
    Rule toRule() const;

    UUID id() const { return value<UUID>(0); }
    UUID accountID() const { return value<UUID>(1); }
    const std::string& combinatorRaw() const { return value<std::string>(2); }
    const std::string& clausesData() const { return value<Blob>(3).bytes; }
    Date createdAt() const { return value<Date>(4); }
    std::optional<std::string> createdFromMessageIDData() const;
    const std::string& destinationKind() const { return value<std::string>(6); }
    std::optional<std::string> destinationName() const { return optionalValue<std::string>(7); }

    void setCombinatorRaw(std::string v) { setValue(2, std::move(v)); }
    void setClausesData(std::string v) { setValue(3, Blob{std::move(v)}); }
    void setDestinationKind(std::string v) { setValue(6, std::move(v)); }
    void setDestinationName(std::optional<std::string> v);
};

class AutoMoveLogModel : public PersistentModel {
public:
    static const EntityDescription& entity();

    AutoMoveLogModel(UUID id, UUID accountID, std::string messageIDData, std::string snapshotData,
                     std::optional<UUID> ruleID, Date movedAt, bool restored, std::string destinationKind,
                     std::optional<std::string> destinationName);
    explicit AutoMoveLogModel(Backing backing);
    // Fails with the JSON encoder's error; no record is made then.
    explicit AutoMoveLogModel(const AutoMoveLogEntry& entry);

    AutoMoveLogEntry toEntry() const;

    UUID id() const { return value<UUID>(0); }
    UUID accountID() const { return value<UUID>(1); }
    const std::string& messageIDData() const { return value<Blob>(2).bytes; }
    const std::string& snapshotData() const { return value<Blob>(3).bytes; }
    std::optional<UUID> ruleID() const { return optionalValue<UUID>(4); }
    Date movedAt() const { return value<Date>(5); }
    bool restored() const { return value<bool>(6); }
    const std::string& destinationKind() const { return value<std::string>(7); }
    std::optional<std::string> destinationName() const { return optionalValue<std::string>(8); }

    void setSnapshotData(std::string v) { setValue(3, Blob{std::move(v)}); }
    void setRestored(bool v) { setValue(6, v); }
};

// How a destination is stored: "spam", "folder" with the name, or "hide"; only a folder has a name.
struct StoredDestination {
    std::string kind;
    std::optional<std::string> name;
};
StoredDestination storedDestination(const RuleDestination& destination);
// "folder" and "hide" as stored; any other kind reads as spam.
RuleDestination destinationFromStored(const std::string& kind, const std::optional<std::string>& name);

// The store's schema: the three record types, version 1.0.0.
Schema storeSchema();

}  // namespace qh
