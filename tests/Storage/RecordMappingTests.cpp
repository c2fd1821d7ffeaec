#include <gtest/gtest.h>

#include "Storage/Records.h"
#include "StorageTestSupport.h"

namespace qh {
namespace {

TEST(RecordMappingTest, AccountsKeepEveryFieldAndStoreRawTexts) {
    for (auto status : allAccountStatuses) {
        for (auto cursor : {std::optional<std::string>(), std::optional<std::string>("cursor-17")}) {
            Account account{UUID::random(), ProviderKind::gmail, "a@example.com", "A", status, 180.5, cursor};
            AccountModel record(account);
            EXPECT_EQ(record.providerRaw(), "gmail");
            EXPECT_EQ(record.statusRaw(), toString(status));
            EXPECT_EQ(record.pollingInterval(), 180.5);
            EXPECT_EQ(record.toAccount(), account);
        }
    }
}

TEST(RecordMappingTest, UnknownRawTextsFailNamingTheAttribute) {
    struct Case {
        std::string provider, status;
        MapperError expected;
    };
    const std::vector<Case> cases{
        {"Gmail", "active", MapperError::unknownEnumValue("providerRaw", "Gmail")},
        {"Gmail", "bogus", MapperError::unknownEnumValue("providerRaw", "Gmail")},  // provider is checked first
        {"imap", "Active", MapperError::unknownEnumValue("statusRaw", "Active")},
        {"", "active", MapperError::unknownEnumValue("providerRaw", "")},
    };
    for (const auto& c : cases) {
        AccountModel record(UUID::random(), c.provider, "a@example.com", "A", c.status, 60, std::nullopt);
        try {
            record.toAccount();
            FAIL() << c.provider << "/" << c.status;
        } catch (const MapperError& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    EXPECT_EQ(MapperError::unknownEnumValue("providerRaw", "Gmail").description(),
              "unknownEnumValue(field: \"providerRaw\", rawValue: \"Gmail\")");

    RuleModel rule(UUID::random(), UUID::random(), "ALL", R"([{"kind":"subjectContains","value":"x"}])", Date{1},
                   std::nullopt, "spam", std::nullopt);
    try {
        rule.toRule();
        FAIL();
    } catch (const MapperError& error) {
        EXPECT_EQ(error, MapperError::unknownEnumValue("combinatorRaw", "ALL"));
    }
}

TEST(RecordMappingTest, RulesDropPositionAndKeepTheRest) {
    auto rule = test::makeRule(UUID::random(), Date{1000.25});
    rule.position = 7;
    rule.combinator = Combinator::all;
    rule.createdFromMessageID = MessageID{ProviderKind::gmail, "18c2"};
    RuleModel record(rule);
    EXPECT_EQ(record.combinatorRaw(), "all");
    EXPECT_EQ(record.createdFromMessageIDData(), R"({"provider":"gmail","value":"18c2"})");
    auto back = record.toRule();
    EXPECT_EQ(back.position, 0);
    back.position = 7;
    EXPECT_EQ(back, rule);

    rule.createdFromMessageID.reset();
    RuleModel withoutMessage(rule);
    EXPECT_FALSE(withoutMessage.createdFromMessageIDData().has_value());
    EXPECT_FALSE(withoutMessage.toRule().createdFromMessageID.has_value());
}

TEST(RecordMappingTest, DestinationsSplitIntoKindAndNameAndReadBackLeniently) {
    struct Case {
        RuleDestination destination;
        std::string kind;
        std::optional<std::string> name;
    };
    for (const auto& c : std::vector<Case>{{RuleDestination::spam(), "spam", std::nullopt},
                                           {RuleDestination::hide(), "hide", std::nullopt},
                                           {RuleDestination::folder("Receipts"), "folder", "Receipts"},
                                           {RuleDestination::folder(""), "folder", ""}}) {
        auto rule = test::makeRule(UUID::random(), Date{1}, c.destination);
        RuleModel ruleRecord(rule);
        EXPECT_EQ(ruleRecord.destinationKind(), c.kind);
        EXPECT_EQ(ruleRecord.destinationName(), c.name);
        EXPECT_EQ(ruleRecord.toRule().destination, c.destination);
        auto entry = test::makeEntry(UUID::random(), Date{1});
        entry.destination = c.destination;
        AutoMoveLogModel entryRecord(entry);
        EXPECT_EQ(entryRecord.destinationKind(), c.kind);
        EXPECT_EQ(entryRecord.destinationName(), c.name);
        EXPECT_EQ(entryRecord.toEntry().destination, c.destination);
    }
    struct StoredCase {
        std::string kind;
        std::optional<std::string> name;
        RuleDestination expected;
    };
    for (const auto& c : std::vector<StoredCase>{{"folder", std::nullopt, RuleDestination::folder("")},
                                                 {"hide", "stray", RuleDestination::hide()},
                                                 {"", std::nullopt, RuleDestination::spam()},
                                                 {"Folder", "X", RuleDestination::spam()},
                                                 {"trash", std::nullopt, RuleDestination::spam()}}) {
        RuleModel rule(UUID::random(), UUID::random(), "any", R"([{"kind":"bodyContains","value":"x"}])", Date{1},
                       std::nullopt, c.kind, c.name);
        EXPECT_EQ(rule.toRule().destination, c.expected) << c.kind;
        AutoMoveLogModel entry(UUID::random(), UUID::random(), R"({"provider":"imap","value":"1"})",
                               R"({"from":{"address":"a@b.c"},"subject":"s","receivedAt":1.5})", std::nullopt, Date{2},
                               false, c.kind, c.name);
        EXPECT_EQ(entry.toEntry().destination, c.expected) << c.kind;
    }
}

TEST(RecordMappingTest, StoredRuleBlobsThatDoNotDecodeFail) {
    auto ruleWith = [](std::string clauses, std::optional<std::string> messageID = std::nullopt) {
        return RuleModel(UUID::random(), UUID::random(), "any", std::move(clauses), Date{1}, std::move(messageID),
                         "spam", std::nullopt);
    };
    EXPECT_THROW(ruleWith("[]").toRule(), RuleValidationError);
    EXPECT_THROW(ruleWith("not json").toRule(), DecodingError);
    EXPECT_THROW(ruleWith(R"([{"kind":"nope","value":"x"}])").toRule(), DecodingError);
    EXPECT_THROW(ruleWith(R"([{"kind":"bodyContains","value":"x"}])", R"({"provider":"pop3","value":"1"})").toRule(),
                 DecodingError);
}

TEST(RecordMappingTest, LogEntriesRoundTripAndBadSnapshotsFail) {
    const auto entry = test::makeEntry(UUID::random(), Date{12345.5}, UUID::random());
    AutoMoveLogModel record(entry);
    EXPECT_EQ(record.messageIDData(), R"({"provider":"imap","value":"42"})");
    EXPECT_EQ(record.toEntry(), entry);
    auto withoutRule = entry;
    withoutRule.ruleID.reset();
    EXPECT_FALSE(AutoMoveLogModel(withoutRule).ruleID().has_value());
    EXPECT_EQ(AutoMoveLogModel(withoutRule).toEntry(), withoutRule);

    AutoMoveLogModel broken(UUID::random(), UUID::random(), R"({"provider":"imap","value":"1"})", R"({"from":{}})",
                            std::nullopt, Date{1}, false, "spam", std::nullopt);
    EXPECT_THROW(broken.toEntry(), DecodingError);
}

}  // namespace
}  // namespace qh
