#include "Core/Rule.h"

#include <algorithm>

#include "Core/Text.h"

namespace qh {

std::string_view toString(Combinator value) { return value == Combinator::any ? "any" : "all"; }

std::optional<Combinator> combinatorFromString(std::string_view raw) {
    if (raw == "any") return Combinator::any;
    if (raw == "all") return Combinator::all;
    return std::nullopt;
}

AddressMatch AddressMatch::makeExact(std::string_view value) { return {Kind::exact, lowercased(value)}; }
AddressMatch AddressMatch::makeDomain(std::string_view value) { return {Kind::domain, lowercased(value)}; }

std::string_view toString(AddressMatch::Kind kind) { return kind == AddressMatch::Kind::exact ? "exact" : "domain"; }

std::optional<AddressMatch::Kind> addressMatchKindFromString(std::string_view raw) {
    if (raw == "exact") return AddressMatch::Kind::exact;
    if (raw == "domain") return AddressMatch::Kind::domain;
    return std::nullopt;
}

std::string_view toString(RuleClause::Kind kind) {
    switch (kind) {
        case RuleClause::Kind::from: return "from";
        case RuleClause::Kind::to: return "to";
        case RuleClause::Kind::fromNameContains: return "fromNameContains";
        case RuleClause::Kind::subjectContains: return "subjectContains";
        case RuleClause::Kind::bodyContains: return "bodyContains";
    }
    return "from";
}

std::optional<RuleClause::Kind> ruleClauseKindFromString(std::string_view raw) {
    for (auto kind : {RuleClause::Kind::from, RuleClause::Kind::to, RuleClause::Kind::fromNameContains,
                      RuleClause::Kind::subjectContains, RuleClause::Kind::bodyContains})
        if (toString(kind) == raw) return kind;
    return std::nullopt;
}

bool Rule::looksAtBody() const {
    return std::any_of(clauses.begin(), clauses.end(), [](const RuleClause& clause) {
        return clause.kind() == RuleClause::Kind::bodyContains;
    });
}

Rule Rule::make(UUID id, UUID accountID, Combinator combinator, std::vector<RuleClause> clauses, Date createdAt,
                std::optional<MessageID> createdFromMessageID, RuleDestination destination, int64_t position) {
    if (clauses.empty()) throw RuleValidationError(RuleValidationError::Case::noClauses);
    return Rule{id,        accountID, combinator, std::move(clauses), createdAt, std::move(createdFromMessageID),
                std::move(destination), position};
}

Combinator JsonCodec<Combinator>::decode(const Json& json, JsonStyle style, const std::string& path) {
    return RawValueCodec<Combinator, toString, combinatorFromString>::decode(json, style, path, "Combinator");
}

Json JsonCodec<AddressMatch>::encode(const AddressMatch& value, JsonStyle style) {
    return JsonObjectWriter(style).put("kind", std::string(toString(value.kind))).put("value", value.value).take();
}

AddressMatch JsonCodec<AddressMatch>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    const auto kind = RawValueCodec<AddressMatch::Kind, toString, addressMatchKindFromString>::decode(
        r.get<Json>("kind"), style, jsonChildPath(path, "kind"), "Kind");
    return AddressMatch{kind, lowercased(r.get<std::string>("value"))};
}

Json JsonCodec<RuleClause>::encode(const RuleClause& value, JsonStyle style) {
    JsonObjectWriter w(style);
    w.put("kind", std::string(toString(value.kind())));
    if (value.isAddressClause())
        w.put("value", value.addressMatch());
    else
        w.put("value", value.phrase());
    return w.take();
}

RuleClause JsonCodec<RuleClause>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    const auto kind = RawValueCodec<RuleClause::Kind, toString, ruleClauseKindFromString>::decode(
        r.get<Json>("kind"), style, jsonChildPath(path, "kind"), "Kind");
    switch (kind) {
        case RuleClause::Kind::from: return RuleClause::from(r.get<AddressMatch>("value"));
        case RuleClause::Kind::to: return RuleClause::to(r.get<AddressMatch>("value"));
        case RuleClause::Kind::fromNameContains: return RuleClause::fromNameContains(r.get<std::string>("value"));
        case RuleClause::Kind::subjectContains: return RuleClause::subjectContains(r.get<std::string>("value"));
        case RuleClause::Kind::bodyContains: return RuleClause::bodyContains(r.get<std::string>("value"));
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Unknown clause kind.");
}

Json JsonCodec<RuleDestination>::encode(const RuleDestination& value, JsonStyle style) {
    Json out = Json::object();
    switch (value.kind) {
        case RuleDestination::Kind::spam: out["spam"] = Json::object(); break;
        case RuleDestination::Kind::folder:
            out["folder"] = JsonObjectWriter(style).put("name", value.name).take();
            break;
        case RuleDestination::Kind::hide: out["hide"] = Json::object(); break;
    }
    return out;
}

RuleDestination JsonCodec<RuleDestination>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    const int counted = int(r.contains("spam")) + int(r.contains("folder")) + int(r.contains("hide"));
    if (counted != 1)
        throw DecodingError(DecodingError::Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    if (r.contains("folder")) {
        JsonObjectReader folder(*r.find("folder"), style, jsonChildPath(path, "folder"));
        return RuleDestination::folder(folder.get<std::string>("name"));
    }
    const char* key = r.contains("spam") ? "spam" : "hide";
    const Json& payload = *r.find(key);
    if (!payload.is_object()) throwTypeMismatch("Dictionary", payload, jsonChildPath(path, key));
    return r.contains("spam") ? RuleDestination::spam() : RuleDestination::hide();
}

Json JsonCodec<Rule>::encode(const Rule& rule, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("id", rule.id)
        .put("accountID", rule.accountID)
        .put("combinator", rule.combinator)
        .put("clauses", rule.clauses)
        .put("createdAt", rule.createdAt)
        .putOptional("createdFromMessageID", rule.createdFromMessageID)
        .put("destination", rule.destination)
        .put("position", rule.position)
        .take();
}

Rule JsonCodec<Rule>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return Rule{r.get<UUID>("id"),
                r.get<UUID>("accountID"),
                r.get<Combinator>("combinator"),
                r.get<std::vector<RuleClause>>("clauses"),
                r.get<Date>("createdAt"),
                r.getOptional<MessageID>("createdFromMessageID"),
                r.get<RuleDestination>("destination"),
                r.get<int64_t>("position")};
}

Json JsonCodec<RuleApplyResult>::encode(const RuleApplyResult& value, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("ruleID", value.ruleID)
        .put("movedCount", value.movedCount)
        .put("logEntryIDs", value.logEntryIDs)
        .take();
}

RuleApplyResult JsonCodec<RuleApplyResult>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader r(json, style, path);
    return RuleApplyResult{r.get<UUID>("ruleID"), r.get<int64_t>("movedCount"), r.get<std::vector<UUID>>("logEntryIDs")};
}

}  // namespace qh
