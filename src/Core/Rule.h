#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/Date.h"
#include "Core/Error.h"
#include "Core/Json.h"
#include "Core/Message.h"
#include "Core/UUID.h"

namespace qh {

enum class Combinator { any, all };
std::string_view toString(Combinator value);
std::optional<Combinator> combinatorFromString(std::string_view raw);

struct AddressMatch {
    enum class Kind { exact, domain };
    Kind kind = Kind::exact;
    std::string value;

    // Built directly, the text stays as given.
    static AddressMatch exact(std::string value) { return {Kind::exact, std::move(value)}; }
    static AddressMatch domain(std::string value) { return {Kind::domain, std::move(value)}; }
    // The factories lower-case the text first.
    static AddressMatch makeExact(std::string_view value);
    static AddressMatch makeDomain(std::string_view value);

    bool operator==(const AddressMatch&) const = default;
};
std::string_view toString(AddressMatch::Kind kind);
std::optional<AddressMatch::Kind> addressMatchKindFromString(std::string_view raw);

class RuleClause {
public:
    enum class Kind { from, to, fromNameContains, subjectContains, bodyContains };

    static RuleClause from(AddressMatch match) { return RuleClause(Kind::from, std::move(match)); }
    static RuleClause to(AddressMatch match) { return RuleClause(Kind::to, std::move(match)); }
    static RuleClause fromNameContains(std::string phrase) { return RuleClause(Kind::fromNameContains, std::move(phrase)); }
    static RuleClause subjectContains(std::string phrase) { return RuleClause(Kind::subjectContains, std::move(phrase)); }
    static RuleClause bodyContains(std::string phrase) { return RuleClause(Kind::bodyContains, std::move(phrase)); }

    Kind kind() const { return kind_; }
    bool isAddressClause() const { return kind_ == Kind::from || kind_ == Kind::to; }
    // Valid for `from` and `to`.
    const AddressMatch& addressMatch() const { return std::get<AddressMatch>(value_); }
    // Valid for the three phrase clauses.
    const std::string& phrase() const { return std::get<std::string>(value_); }

    bool operator==(const RuleClause&) const = default;

private:
    RuleClause(Kind kind, std::variant<AddressMatch, std::string> value) : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    std::variant<AddressMatch, std::string> value_;
};
std::string_view toString(RuleClause::Kind kind);
std::optional<RuleClause::Kind> ruleClauseKindFromString(std::string_view raw);

struct RuleDestination {
    enum class Kind { spam, folder, hide };
    Kind kind = Kind::spam;
    std::string name;  // the folder's name; empty for spam and hide

    static RuleDestination spam() { return {Kind::spam, {}}; }
    static RuleDestination folder(std::string name) { return {Kind::folder, std::move(name)}; }
    static RuleDestination hide() { return {Kind::hide, {}}; }

    bool operator==(const RuleDestination& other) const {
        return kind == other.kind && (kind != Kind::folder || name == other.name);
    }
};

class RuleValidationError : public Error {
public:
    enum class Case { noClauses };
    explicit RuleValidationError(Case c = Case::noClauses) : Error("noClauses"), case_(c) {}
    Case errorCase() const { return case_; }
    bool operator==(const RuleValidationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

struct Rule {
    UUID id;
    UUID accountID;
    Combinator combinator = Combinator::any;
    std::vector<RuleClause> clauses;
    Date createdAt;
    std::optional<MessageID> createdFromMessageID;
    RuleDestination destination;
    int64_t position = 0;

    // The checked initialiser: a rule needs at least one clause. Decoding and the stores build
    // rules field by field without this check.
    static Rule make(UUID id, UUID accountID, Combinator combinator, std::vector<RuleClause> clauses, Date createdAt,
                     std::optional<MessageID> createdFromMessageID, RuleDestination destination, int64_t position);

    // Whether a clause reads the body text, which mail providers fetch only when asked.
    bool looksAtBody() const;

    bool operator==(const Rule&) const = default;
};

struct RuleApplyResult {
    UUID ruleID;
    int64_t movedCount = 0;
    std::vector<UUID> logEntryIDs;

    bool operator==(const RuleApplyResult&) const = default;
};

template <>
struct JsonCodec<Combinator> {
    static Json encode(Combinator value, JsonStyle) { return std::string(toString(value)); }
    static Combinator decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<AddressMatch> {
    static Json encode(const AddressMatch& value, JsonStyle style);
    static AddressMatch decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<RuleClause> {
    static Json encode(const RuleClause& value, JsonStyle style);
    static RuleClause decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<RuleDestination> {
    static Json encode(const RuleDestination& value, JsonStyle style);
    static RuleDestination decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<Rule> {
    static Json encode(const Rule& value, JsonStyle style);
    static Rule decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<RuleApplyResult> {
    static Json encode(const RuleApplyResult& value, JsonStyle style);
    static RuleApplyResult decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh
