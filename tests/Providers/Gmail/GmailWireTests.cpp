/*
 * Checks how the Gmail wire types decode from JSON and encode back to it. Documented shapes are
 * decoded to see which optional fields come out unset and which come out empty. A helper builds
 * messages whose text part sits a chosen number of multipart levels down, so the part-depth limit
 * can be tested together with GmailMessageMapping::extractBodyText. A parameterised suite feeds
 * each decoder input it must refuse with DecodingError. Request bodies are encoded to show that
 * unset optionals leave out their keys, and a label is checked through a round trip of toJson and
 * fromJson.
 */
#include "Providers/Gmail/GmailMessageMapping.h"
#include "Providers/Gmail/GmailWire.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

// Wraps decodeJsonText in a plain function template, so an instantiation such as
// decode<GmailWireMessage> can be stored in a FailureCase's std::function.
template <class T>
T decode(const char* text) {
    return decodeJsonText<T>(text);
}

TEST(GmailWireTest, DecodesDocumentedShapes) {
    // An empty object leaves every optional field of the list unset, not set to an empty value.
    auto empty = decode<GmailWireMessageList>("{}");
    EXPECT_FALSE(empty.messages);
    EXPECT_FALSE(empty.nextPageToken);
    EXPECT_FALSE(empty.resultSizeEstimate);

    auto list = decode<GmailWireMessageList>(
        R"({"messages":[{"id":"a","threadId":"t"},{"id":"b"}],"nextPageToken":"p","resultSizeEstimate":2})");
    ASSERT_TRUE(list.messages);
    ASSERT_EQ(list.messages->size(), 2u);
    EXPECT_EQ((*list.messages)[1].id, "b");
    // The second entry has no threadId key, so its optional stays unset, while the first entry's
    // is set.
    EXPECT_FALSE((*list.messages)[1].threadId);
    EXPECT_EQ(list.resultSizeEstimate, 2);

    auto onlyID = decode<GmailWireHistoryList>(R"({"historyId":"77"})");
    EXPECT_FALSE(onlyID.history);
    EXPECT_EQ(onlyID.historyId, "77");

    // labelIds is present but empty and the top headers is an explicit null; both decode to empty
    // vectors, the same result a missing headers key gives one level down.
    auto message = decode<GmailWireMessage>(
        R"({"id":"m","labelIds":[],"payload":{"mimeType":"multipart/alternative","headers":null,
            "parts":[{"mimeType":"text/plain","body":{"data":"aGk","size":2},
                      "parts":[{"mimeType":"text/html","headers":[{"name":"X","value":"y"}]}]}]}})");
    EXPECT_TRUE(message.labelIds.empty());
    EXPECT_TRUE(message.payload.headers.empty());
    ASSERT_TRUE(message.payload.parts);
    const auto& plain = (*message.payload.parts)[0];
    EXPECT_EQ(plain.body->data, "aGk");
    EXPECT_TRUE(plain.headers.empty()); // no "headers" key at all
    EXPECT_EQ((*plain.parts)[0].headers[0].value, "y");
}

// A message whose plain-text part lies `depth` levels of multipart below the top part.
std::string messageWithPartsNested(size_t depth, const std::string& deepest = R"({"mimeType":"text/plain","body":{"data":"aGk"}})") {
    // Builds from the outside in: depth opening multipart objects, then the deepest part, then one
    // "]}" for each, then the message's closing brace. With depth 2 the payload is mixed, then
    // mixed, then the deepest part.
    std::string json = R"({"id":"m","labelIds":[],"payload":)";
    for (size_t i = 0; i < depth; ++i) json += R"({"mimeType":"multipart/mixed","parts":[)";
    json += deepest;
    for (size_t i = 0; i < depth; ++i) json += "]}";
    return json + "}";
}

// Follows only the first child at each level and counts the steps down; a payload with no parts,
// or an empty parts array, counts 0.
size_t partDepth(const GmailWirePayload& payload) {
    size_t depth = 0;
    for (const GmailWirePayload* part = &payload; part->parts && !part->parts->empty(); part = &part->parts->front())
        ++depth;
    return depth;
}

// Parts below the depth limit read as absent: they are neither kept nor checked.
TEST(GmailWireTest, PartsNestedBeyondTheLimitAreAbsent) {
    // At exactly the limit the text part is still kept, so the body text can still be found.
    auto atLimit = decodeJsonText<GmailWireMessage>(messageWithPartsNested(gmailMaximumPartDepth));
    EXPECT_EQ(partDepth(atLimit.payload), gmailMaximumPartDepth);
    EXPECT_EQ(GmailMessageMapping::extractBodyText(atLimit.payload), "hi");
    // One level past the limit, and far past it at 120, the decode still succeeds; the chain is
    // cut at the limit, so the text part is lost and extractBodyText returns nullopt.
    for (size_t depth : {gmailMaximumPartDepth + 1, size_t{120}}) {
        SCOPED_TRACE(depth);
        auto beyond = decodeJsonText<GmailWireMessage>(messageWithPartsNested(depth));
        EXPECT_EQ(partDepth(beyond.payload), gmailMaximumPartDepth);
        EXPECT_EQ(GmailMessageMapping::extractBodyText(beyond.payload), std::nullopt);
    }
    // A parts value that is a number is never read when it lies one level past the limit, so the
    // decode passes; one level shallower it falls inside the limit and the decode throws.
    EXPECT_NO_THROW(decodeJsonText<GmailWireMessage>(messageWithPartsNested(gmailMaximumPartDepth, R"({"parts":7})")));
    EXPECT_THROW(decodeJsonText<GmailWireMessage>(messageWithPartsNested(gmailMaximumPartDepth - 1, R"({"parts":7})")),
                 DecodingError);
}

// Holds a case name for display, the JSON text, and the decoder to run on it; every case is
// expected to throw DecodingError.
struct FailureCase {
    const char* name;
    const char* json;
    std::function<void(const char*)> decode;
};

// gtest calls this to print a parameter, so a failure shows the case name.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class GmailWireFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GmailWireFailureTest, FailsToDecode) {
    EXPECT_THROW(GetParam().decode(GetParam().json), DecodingError);
}

// Each case breaks one rule: a required key missing or null, a string field given a number, a
// fractional size, a header without a value several parts down, or text that is not JSON. The last
// lambda turns each case name into its generated test name.
INSTANTIATE_TEST_SUITE_P(
    Wire, GmailWireFailureTest,
    ::testing::Values(
        FailureCase{"MessageWithoutLabelIds", R"({"id":"m","payload":{}})", decode<GmailWireMessage>},
        FailureCase{"MessageWithoutPayload", R"({"id":"m","labelIds":[]})", decode<GmailWireMessage>},
        FailureCase{"MessageWithNullID", R"({"id":null,"labelIds":[],"payload":{}})", decode<GmailWireMessage>},
        FailureCase{"NumericInternalDate", R"({"id":"m","labelIds":[],"internalDate":5,"payload":{}})",
                    decode<GmailWireMessage>},
        FailureCase{"HistoryRecordWithoutID", R"({"history":[{"id":"1"},{"messages":[]}],"historyId":"2"})",
                    decode<GmailWireHistoryList>},
        FailureCase{"ProfileWithNumericHistoryID", R"({"emailAddress":"a@b.c","historyId":12})",
                    decode<GmailWireProfile>},
        FailureCase{"FractionalSize", R"({"data":"","size":1.5})", decode<GmailWireBody>},
        FailureCase{"BadPartDeepDown", R"({"parts":[{"parts":[{"headers":[{"name":"A"}]}]}]})",
                    decode<GmailWirePayload>},
        FailureCase{"LabelWithoutName", R"({"labels":[{"id":"L"}]})", decode<GmailWireLabelList>},
        FailureCase{"NotJSON", R"({"id":)", decode<GmailWireMessageRef>}),
    [](const auto& info) { return std::string(info.param.name); });

// Optionals set to nullopt are left out of the dump, not written as null, while an empty vector
// such as ids is still written.
TEST(GmailWireTest, EncodesRequestBodiesWithoutAbsentKeys) {
    GmailWireModifyRequest removeOnly{std::nullopt, std::vector<std::string>{"INBOX"}};
    EXPECT_EQ(toJson(removeOnly).dump(), R"({"removeLabelIds":["INBOX"]})");

    GmailWireBatchModifyRequest noIDs{{}, std::vector<std::string>{"SPAM"}, std::nullopt};
    EXPECT_EQ(toJson(noIDs).dump(), R"({"ids":[],"addLabelIds":["SPAM"]})");

    GmailWireLabel create{std::nullopt, "Work", "user", "labelShow", "show"};
    Json json = toJson(create);
    EXPECT_FALSE(json.contains("id"));
    EXPECT_EQ(json.dump(), R"({"name":"Work","type":"user","labelListVisibility":"labelShow","messageListVisibility":"show"})");
    // Decoding the encoded label gives back an equal value, and a label that differs only in id
    // compares unequal.
    EXPECT_EQ(fromJson<GmailWireLabel>(json), create);
    EXPECT_FALSE(fromJson<GmailWireLabel>(json) == (GmailWireLabel{std::string("x"), "Work", "user", "labelShow", "show"}));
}

} // namespace
} // namespace qh
