// Folder discovery, error texts, credentials and presets, message mapping, search translation,
// mailbox-name encoding and MIME text.
#include <gtest/gtest.h>
#include <iconv.h>
#include <arpa/inet.h>
#include <libetpan/libetpan.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>

#include "MailProviderIMAP/FolderDiscovery.h"
#include "MailProviderIMAP/HeaderDecodingCases.h"
#include "MailProviderIMAP/IMAPCredentials.h"
#include "MailProviderIMAP/IMAPMessageMapping.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/MimeText.h"
#include "MailProviderIMAP/ModifiedUTF7.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"

namespace qh::test {
namespace {

MailboxEntry entry(std::string name, std::vector<std::string> attributes = {}) {
    return MailboxEntry{std::move(name), std::move(attributes), "/"};
}

struct DiscoveryCase {
    std::string label;
    std::vector<MailboxEntry> specialUse;
    std::vector<MailboxEntry> all;
    std::optional<std::string> junk;  // none: junkMailboxNotFound
    std::optional<std::string> trash;
};

class FolderDiscoveryTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(FolderDiscoveryTest, ChoosesJunkAndTrash) {
    const auto& c = GetParam();
    if (!c.junk) {
        try {
            FolderDiscovery::discover(c.specialUse, c.all);
            ADD_FAILURE() << "found a junk mailbox";
        } catch (const IMAPProviderError& e) {
            EXPECT_EQ(e, IMAPProviderError::junkMailboxNotFound());
        }
        return;
    }
    const auto map = FolderDiscovery::discover(c.specialUse, c.all);
    EXPECT_EQ(map.inbox, "INBOX");
    EXPECT_EQ(map.junk, *c.junk);
    EXPECT_EQ(map.trash, c.trash);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderDiscoveryTest,
    testing::Values(
        DiscoveryCase{"AttributeBeatsName", {entry("Bulk", {"\\Junk"})}, {entry("Junk")}, "Bulk", std::nullopt},
        DiscoveryCase{"NamesInServerOrder", {}, {entry("junk e-mail"), entry("Spam")}, "Spam", std::nullopt},
        DiscoveryCase{"FirstInServerOrder", {}, {entry("Spam"), entry("Junk")}, "Spam", std::nullopt},
        DiscoveryCase{"WholeNamesOnly", {}, {entry("INBOX/Junk")}, std::nullopt, std::nullopt},
        DiscoveryCase{"NothingListed", {}, {}, std::nullopt, std::nullopt},
        DiscoveryCase{"LastPieceOfSpecialEntry", {entry("INBOX.Junk E-mail")}, {}, "INBOX.Junk E-mail", std::nullopt},
        DiscoveryCase{"LastTwoPieces", {entry("Junk/E-mail")}, {}, "Junk/E-mail", std::nullopt},
        DiscoveryCase{"WholeSpecialName", {entry("[Gmail]/Spam")}, {}, "[Gmail]/Spam", std::nullopt},
        DiscoveryCase{"TrashByAttributeAndName",
                      {entry("Junk", {"\\Junk"}), entry("Papierkorb", {"\\Trash"})},
                      {entry("Trash")},
                      "Junk",
                      "Papierkorb"},
        DiscoveryCase{"TrashByName", {entry("Junk", {"\\Junk"})}, {entry("Deleted Items")}, "Junk", "Deleted Items"}),
    [](const auto& info) { return info.param.label; });

TEST(ReconnectableErrorTest, LooksForTheConnectionPhrasesInAnyCase) {
    struct Case {
        std::string text;
        bool reconnect;
    };
    for (const Case& c : {Case{"Connection RESET by peer", true}, Case{"uid fetch failed: timed out", true},
                          Case{"Not logged in", true}, Case{"ChannelClosed", true},
                          Case{"[TRYCREATE] Mailbox does not exist", false}, Case{"junkMailboxNotFound", false}}) {
        EXPECT_EQ(isReconnectableError(std::runtime_error(c.text)), c.reconnect) << c.text;
    }
    EXPECT_FALSE(isReconnectableError(IMAPProviderError::unexpectedResponse("Not connected")));
    EXPECT_FALSE(isReconnectableError(IMAPProviderError::unexpectedResponse("Invalid UID 7")));
}

TEST(IMAPProviderErrorTest, TextForms) {
    EXPECT_EQ(IMAPProviderError::junkMailboxNotFound().description(), "junkMailboxNotFound");
    EXPECT_EQ(IMAPProviderError::unexpectedResponse("Invalid UID a\"b").description(),
              "unexpectedResponse(\"Invalid UID a\\\"b\")");
    EXPECT_EQ(IMAPProviderError::loginFailed("bad\\pw").description(), "loginFailed(reason: \"bad\\\\pw\")");
    EXPECT_EQ(IMAPProviderError::connectionLost("gone").description(), "connectionLost(reason: \"gone\")");
    const auto id = UUID::fromString("0f8fad5b-d9cb-469f-a165-70867728950e").value();
    EXPECT_EQ(IMAPProviderError::noCredentialsForAccount(id).description(),
              "noCredentialsForAccount(0F8FAD5B-D9CB-469F-A165-70867728950E)");
    EXPECT_NE(IMAPProviderError::loginFailed("a"), IMAPProviderError::loginFailed("b"));
    EXPECT_EQ(IMAPLibraryError("uid move", "NO", "TRYCREATE", "Mailbox doesn't exist: X").description(),
              "uid move failed: NO [TRYCREATE] Mailbox doesn't exist: X");
}

TEST(IMAPCredentialsTest, JsonFormAndPresets) {
    const IMAPCredentials c{"imap.example", 993, "me", "pw"};
    const auto json = toJson(c, JsonStyle::local);
    EXPECT_TRUE(json["port"].is_number_integer());
    EXPECT_EQ(json.dump(), R"({"host":"imap.example","port":993,"username":"me","password":"pw"})");
    EXPECT_EQ(fromJson<IMAPCredentials>(json, JsonStyle::local), c);
    auto missing = json;
    missing.erase("password");
    EXPECT_THROW(fromJson<IMAPCredentials>(missing, JsonStyle::local), DecodingError);

    const auto& all = IMAPPresets::all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "icloud");
    EXPECT_EQ(all[1].id, "fastmail");
    EXPECT_EQ(all[2].id, "custom");
    EXPECT_EQ(all[2].host, "");
    for (const auto& p : all) EXPECT_EQ(p.port, 993);
}

TEST(IMAPMessageMappingTest, ParseAddress) {
    using R = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(IMAPMessageMapping::parseAddress(" \"Shop, Inc.\" <News@Shop.Example> "),
              (R{"news@shop.example", "Shop, Inc."}));
    EXPECT_EQ(IMAPMessageMapping::parseAddress("\tAlice@Example.COM"), (R{"alice@example.com", std::nullopt}));
    EXPECT_EQ(IMAPMessageMapping::parseAddress("x> Y <Z"), (R{"x> y <z", std::nullopt}));
    EXPECT_EQ(IMAPMessageMapping::parseAddress("<a@b.c>"), (R{"a@b.c", std::nullopt}));
    // Unicode white space around a name goes too: no-break space, ideographic space, line separator.
    EXPECT_EQ(IMAPMessageMapping::parseAddress("\u00A0\u3000\u2028\"Ann Lee\u2003\"\u00A0<a@b.c>"),
              (R{"a@b.c", "Ann Lee"}));
    EXPECT_EQ(IMAPMessageMapping::parseAddress("\u2028\u00A0<a@b.c>"), (R{"a@b.c", std::nullopt}));
    EXPECT_EQ(IMAPMessageMapping::parseAddress("\u00A0A@B.c\u3000"), (R{"a@b.c", std::nullopt}));
}

// Dovecot fills an ENVELOPE's missing parts with placeholders; they must not become an address
// that a domain rule could match.
TEST(IMAPMessageMappingTest, EnvelopeAddressesKeepWhatTheHeaderGave) {
    struct Case {
        const char* name;
        const char* mailbox;
        const char* host;
        std::optional<std::string> text;
    };
    for (const auto& c : {Case{"Ann", "ann", "example.org", "Ann <ann@example.org>"},
                          Case{nullptr, "ann", "example.org", "ann@example.org"},
                          Case{"", "ann", "example.org", "ann@example.org"},
                          Case{"MAILER DAEMON", "MISSING_MAILBOX", "MISSING_DOMAIN", "MAILER DAEMON <>"},
                          Case{nullptr, "MISSING_MAILBOX", "MISSING_DOMAIN", "<>"},
                          Case{nullptr, "foo", "MISSING_DOMAIN", "foo"},
                          Case{"Foo", "foo", "MISSING_DOMAIN", "Foo <foo>"},
                          Case{nullptr, "undisclosed-recipients", nullptr, std::nullopt},  // group start
                          Case{nullptr, nullptr, nullptr, std::nullopt}}) {                  // group end
        EXPECT_EQ(IMAPMessageMapping::envelopeAddressText(c.name ? std::optional<std::string>(c.name) : std::nullopt,
                                                          c.mailbox, c.host),
                  c.text)
            << (c.mailbox ? c.mailbox : "NIL");
    }
    MessageSummary s;
    s.uid = 1;
    s.sender = "MAILER DAEMON <>";
    s.recipients = {"baz"};
    const auto m = *IMAPMessageMapping::makeMessage(s, UUID::random());
    EXPECT_EQ(m.from, (EmailAddress{"", "MAILER DAEMON"}));
    EXPECT_EQ(m.to.at(0), (EmailAddress{"baz", std::nullopt}));
    EXPECT_EQ(m.to.at(0).domain(), "");
}

TEST(IMAPMessageMappingTest, MakeMessage) {
    MessageSummary s;
    s.sequenceNumber = 17;
    s.sender = "Zoë <ZOE@example.org>";
    s.recipients = {"a@x.org", "B <b@x.org>"};
    const auto account = UUID::random();
    // Without a UID there is no id a later move could trust; the sequence number is no stand-in.
    EXPECT_FALSE(IMAPMessageMapping::makeMessage(s, account));
    s.uid = 18;
    auto m = *IMAPMessageMapping::makeMessage(s, account);
    EXPECT_EQ(m.id, (MessageID{ProviderKind::imap, "18"}));
    EXPECT_EQ(m.accountID, account);
    EXPECT_EQ(m.from, (EmailAddress{"zoe@example.org", "Zoë"}));
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[1], (EmailAddress{"b@x.org", "B"}));
    EXPECT_EQ(m.subject, "");
    EXPECT_EQ(m.receivedAt, Date::fromUnix(0));

    s.uid = 99;
    s.internalDate = Date::fromUnix(1000);
    EXPECT_EQ(IMAPMessageMapping::makeMessage(s, account)->id.value, "99");
    EXPECT_EQ(IMAPMessageMapping::makeMessage(s, account)->receivedAt, Date::fromUnix(1000));
    s.date = Date::fromUnix(500);
    EXPECT_EQ(IMAPMessageMapping::makeMessage(s, account)->receivedAt, Date::fromUnix(500));
}

TEST(IMAPMessageMappingTest, ParseUID) {
    EXPECT_EQ(parseUID("42"), 42u);
    EXPECT_EQ(parseUID("+42"), 42u);
    EXPECT_EQ(parseUID("-0"), 0u);
    EXPECT_EQ(parseUID("4294967295"), maxUID);
    for (const char* bad : {"", "-1", "4294967296", " 1", "1 ", "0x10", "+", "1.0"}) EXPECT_FALSE(parseUID(bad)) << bad;
}

TEST(IMAPSearchQueryTest, OneCriterionPerClauseJoinedByTheCombinator) {
    const auto account = UUID::random();
    auto rule = Rule::make(UUID::random(), account, Combinator::any,
                           {RuleClause::from(AddressMatch::makeDomain("deals.example")),
                            RuleClause::subjectContains("Sale"), RuleClause::to(AddressMatch::exact("Me@x.org")),
                            RuleClause::fromNameContains("Shop"), RuleClause::bodyContains("unsubscribe"),
                            RuleClause::to(AddressMatch::domain("x.org")),
                            RuleClause::from(AddressMatch::exact("a@b.c"))},
                           Date::now(), std::nullopt, RuleDestination::spam(), 0);
    using C = IMAPSearchCriteria;
    EXPECT_EQ(IMAPSearchQuery::makeCriteria(rule),
              C::any({C::from("deals.example"), C::subject("Sale"), C::to("Me@x.org"), C::from("Shop"),
                      C::body("unsubscribe"), C::to("x.org"), C::from("a@b.c")}));
    rule.combinator = Combinator::all;
    EXPECT_EQ(IMAPSearchQuery::makeCriteria(rule).kind(), C::Kind::all);
}

struct TranslationCase {
    std::string label;
    IMAPSearchCriteria criteria;
    std::string keys;                 // the key list, described
    std::optional<UID> uidSetStart;  // the UID set's lower bound; 0 for an empty set
};

class TranslateCriteriaTest : public testing::TestWithParam<TranslationCase> {};

TEST_P(TranslateCriteriaTest, GivesTheLibraryKeys) {
    const auto& c = GetParam();
    std::optional<UIDSet> set;
    const auto keys = PostlynIMAPClient::translateCriteria(c.criteria, set);
    std::string described;
    for (const auto& k : keys) described += (described.empty() ? "" : "; ") + k.describe();
    EXPECT_EQ(described, c.keys);
    if (!c.uidSetStart) {
        EXPECT_FALSE(set);
    } else {
        ASSERT_TRUE(set);
        EXPECT_EQ(set->empty() ? 0u : *set->begin(), *c.uidSetStart);
    }
}

using C = IMAPSearchCriteria;
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslateCriteriaTest,
    testing::Values(
        TranslationCase{"AllOfTwo", C::all({C::from("alice"), C::subject("invoice")}), "AND(FROM alice, SUBJECT invoice)",
                        std::nullopt},
        TranslationCase{"AnyChainsToTheLeft", C::any({C::from("a"), C::from("b"), C::from("c")}),
                        "OR(OR(FROM a, FROM b), FROM c)", std::nullopt},
        TranslationCase{"UIDBoundWithAll", C::all({C::uidGreaterThan(100), C::from("a")}), "FROM a", 101u},
        TranslationCase{"UIDBoundAlone", C::uidGreaterThan(7), "", 8u},
        TranslationCase{"EmptyAll", C::all({}), "", std::nullopt},
        TranslationCase{"EmptyAny", C::any({}), "", std::nullopt},
        TranslationCase{"AnyWithEmptyAll", C::any({C::subject("a"), C::all({})}), "OR(SUBJECT a, ALL)", std::nullopt},
        TranslationCase{"NothingAboveTheLargestUID", C::uidGreaterThan(maxUID), "", 0u},
        TranslationCase{"UIDBoundInsideAnyRestrictsAll",
                        C::any({C::all({C::uidGreaterThan(5), C::to("x")}), C::body("y"), C::uidGreaterThan(9)}),
                        "OR(OR(TO x, BODY y), ALL)", 10u},
        TranslationCase{"NestedConjunction", C::any({C::all({C::to("x"), C::body("y")}), C::subject("z")}),
                        "OR(AND(TO x, BODY y), SUBJECT z)", std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(ModifiedUTF7Test, EncodesAndDecodes) {
    struct Case {
        std::string utf8;
        std::string wire;
    };
    for (const Case& c : {Case{"INBOX", "INBOX"}, Case{"Tom & Jerry", "Tom &- Jerry"},
                          Case{"Entwürfe", "Entw&APw-rfe"}, Case{"台北", "&U,BTFw-"},
                          Case{"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
                          Case{"😀", "&2D3eAA-"}, Case{"a\r\nb", "a&AA0ACg-b"}}) {
        EXPECT_EQ(ModifiedUTF7::encode(c.utf8), c.wire) << c.utf8;
        EXPECT_EQ(ModifiedUTF7::decode(c.wire), c.utf8) << c.wire;
    }
    EXPECT_EQ(ModifiedUTF7::decode("&Jjo!"), "&Jjo!");  // broken stays as it is
}

std::string sample(const std::string& name) {
    std::ifstream in(std::string(QH_TEST_DATA_DIR) + "/mime/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string afterHeader(const std::string& message) { return message.substr(message.find("\n\n") + 2); }

TEST(MimeTextTest, BodyTextFromRealMessages) {
    EXPECT_NE(MimeText::bodyText(sample("msg_01.txt")).find("Hi,\n\nDo you like this message?"), std::string::npos);
    EXPECT_EQ(MimeText::bodyText(sample("msg_07.txt")), "Hi there,\n\nThis is the dingus fish.\n");
    EXPECT_NO_THROW(MimeText::bodyText(sample("msg_41.txt")));  // a multipart without a boundary
    // "text" without a subtype is plain text.
    EXPECT_EQ(MimeText::bodyText(sample("msg_14.txt")), afterHeader(sample("msg_14.txt")));
    // Part headers run straight into the text, as a lenient reader takes them.
    EXPECT_EQ(MimeText::bodyText(sample("msg_47.txt")), "bar\n");
    // No blank line after the header: the line that is no header field starts the body.
    EXPECT_EQ(MimeText::bodyText(sample("msg_35.txt")), "counter to RFC 5322, there's no separating newline here\n");
    // No header at all: everything is text.
    EXPECT_EQ(MimeText::bodyText(sample("msg_19.txt")), sample("msg_19.txt"));
    // A part without header lines, and an mbox "From " line before the header.
    EXPECT_EQ(MimeText::bodyText(sample("msg_05.txt")), "Yadda yadda yadda\n");
    EXPECT_EQ(MimeText::bodyText(sample("msg_43.txt")).rfind("BANNED FILENAME ALERT\n", 0), 0u);
}

TEST(MimeTextTest, TextWithoutSubtypeIsPlainTextInAnyCharset) {
    struct Case {
        const char* contentType;
        const char* body;
        const char* text;
    };
    for (const auto& c : {Case{"text; charset=us-ascii", "plain", "plain"},
                          Case{"TEXT", "plain", "plain"},
                          Case{"text ; charset=\"iso-8859-1\"", "Gr\xFC\xDF" "e", "Grüße"},
                          Case{"text;charset=koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
                          Case{"text (no subtype)", "plain", "plain"},
                          Case{"texts/plain", "plain", ""},
                          Case{"text/x-unknown", "plain", ""}}) {
        const std::string message = std::string("Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: ") + c.contentType +
                                    "\r\n\r\n" + c.body;
        EXPECT_EQ(MimeText::bodyText(message), c.text) << c.contentType;
    }
}

// A single plain part in UTF-8 or ASCII is read without the full parser; every header that could
// change its reading still counts, and the text stays byte for byte what the parser gives.
TEST(MimeTextTest, SinglePlainPartsKeepTheirTextExactly) {
    struct Case {
        const char* header;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases{
        {"", "line\r\n\r\nlast\r\n\r\n", "line\r\n\r\nlast\r\n\r\n"},
        {"Content-Type: text/plain; charset=utf-8\r\n", "bare\nline feeds", "bare\nline feeds"},
        {"Content-Type: TEXT/Plain ; Charset=\"US-ASCII\"; format=flowed;\r\n", "flowed \r\n", "flowed \r\n"},
        {"Content-Transfer-Encoding: 8BIT\r\n", "caf\xC3\xA9 \xFF!", "caf\xC3\xA9 \xEF\xBF\xBD!"},
        {"Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xE9", "caf\xC3\xA9"},
        {"Content-Type: text/plain;\r\n charset=iso-8859-1\r\n", "caf\xE9", "caf\xC3\xA9"},
        {"Content-Type: text/plain; charset*=us-ascii'en'iso-8859-1\r\n", "caf\xE9", "caf\xC3\xA9"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "a=3Db=\r\nc", "a=bc"},
        // Transport padding: "=" and blanks before a line end is a soft break, also inside a character.
        {"Content-Transfer-Encoding: quoted-printable\r\n", "a=  \r\nb=\t\ncaf=C3= \t \r\n=A9",
         "abcaf\xC3\xA9"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "a = b =4g =\r\nc=3d", "a = b =4g c="},
        // Blanks after an "=" that no line end follows stay, and an escape right after them decodes.
        {"Content-Transfer-Encoding: quoted-printable\r\n", "Total =  =E2=82=AC 5", "Total =  \u20ac 5"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "x=\t\t=41", "x=\t\tA"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "x= \r=41 y=\t \r\r=42", "x= \rA y=\t \r\rB"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "x= \t z=   \t=3D=\r\n=3d", "x= \t z=   \t=="},
        // One blank is two characters after the "=": they stay as written, as before.
        {"Content-Transfer-Encoding: quoted-printable\r\n", "x= =41 y= z", "x= =41 y= z"},
        // The same across the end of a piece the body is decoded in.
        {"Content-Transfer-Encoding: quoted-printable\r\n", std::string(65534, 'a') + "=  =C3=BC",
         std::string(65534, 'a') + "=  \u00fc"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", std::string(65533, 'a') + "= \r=C3=BC",
         std::string(65533, 'a') + "= \r\u00fc"},
        // Base64 padded in the middle, as parts joined by a sending program are: it reads on.
        {"Content-Transfer-Encoding: base64\r\n", "SGk=IHRoZXJl", "Hi there"},
        {"Content-Transfer-Encoding: base64\r\n", "YQ==YmM=\r\nZGVm\r\n", "abcdef"},
        {"Content-Type: text/plain\r\nContent-Type: text/html\r\n", "<b>x</b>", "x"},
        {"Content-Disposition: attachment\r\n", "attached", ""},
        {"Content-Type: text/html\r\n", "<p>html</p>", "html"},
        {"X-Folded: a\r\n b\r\nContent-ID: <i@d>\r\n", "kept", "kept"},
        {"Content-Type: text/plain\r\n", "", ""},
    };
    for (const auto& c : cases) {
        const std::string message = std::string("Subject: x\r\nMIME-Version: 1.0\r\n") + c.header + "\r\n" + c.body;
        EXPECT_EQ(MimeText::bodyText(message), c.text) << c.header;
    }
}

// A message of one text part is read without the full parser; the same part inside a multipart,
// which takes the full parser, reads the same.
TEST(MimeTextTest, ASingleTextPartReadsAsInsideAMultipart) {
    struct Case {
        const char* header;
        std::string body;
    };
    const std::vector<Case> cases{
        {"Content-Type: text/html\r\n", "<p>html</p>\r\n"},
        {"Content-Type: text/html; charset=utf-8\r\n", "<p>caf\xC3\xA9 \xFF \xE2\x82</p><script>x()</script>\r\n"},
        {"Content-Type: TEXT/HTML; Charset=\"US-ASCII\"\r\n", "  <b>a</b>\t&amp;\r\n b  "},
        {"Content-Type: text/html; format=flowed\r\nContent-Transfer-Encoding: 8bit\r\n",
         "<style>p{}</style><p>x</p><style"},
        {"Content-Type: text/html\r\n", ""},
        {"Content-Type: text/html; charset=iso-8859-1\r\n", "<p>caf\xE9</p>"},
        {"Content-Type: text/plain; charset=utf-8\r\n", "line\r\n\r\nlast \xFF\r\n"},
        {"", "no field about the content\r\n"},
        // Any charset and transfer encoding: decoded without the parser, as the parser's part would be.
        {"Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         [] {
             std::string text;
             while (text.size() < 300000) text += "co=FBt 20 =80 =E0 r=E9gler, =\r\nsoit=\r\n\r\nla suite.\r\n";
             return text;
         }()},
        {"Content-Type: text/plain; charset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: BASE64\r\n",
         "Y2Fm6SBjcul+bWUg\r\nY2Fm6Q==\r\n"},
        {"Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "<p>=93quoted=94 &amp; caf=E9</p>=\r\n<style>p{}</style>\r\n"},
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "caf=C3=A9 =FF =\r\nend"},
        {"Content-Type: text/plain; charset=shift_jis\r\n", "\x82\xA0\x82\xA2 \xFF\x82"},
        {"Content-Type: text/plain; charset=no-such-charset\r\n", "caf\xE9"},
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "caf=C3= \t \r\n=A9 =\t\nx"},
        {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n",
         "Y2Fm6Q==\r\nIGNy6W1l\r\n"},
    };
    for (const auto& c : cases) {
        const std::string single = std::string("Subject: x\r\nMIME-Version: 1.0\r\n") + c.header + "\r\n" + c.body;
        // The line ending before the delimiter belongs to the delimiter.
        const std::string inside = std::string("Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                               "boundary=\"b\"\r\n\r\n--b\r\n") +
                                   c.header + "\r\n" + c.body + "\r\n--b--\r\n";
        EXPECT_EQ(MimeText::bodyText(single), MimeText::bodyText(inside)) << c.header << c.body;
    }
}

// A part read alone, by what its structure says, reads as the same part would alone in a message:
// the short way for UTF-8 as sent and the full decoder for the rest.
TEST(MimeTextTest, APartReadAloneReadsAsInAMessage) {
    struct Case {
        const char* subtype;
        const char* charset;
        const char* encoding;
        std::string octets;
    };
    const std::vector<Case> cases{
        {"plain", "utf-8", "7bit", "line\r\n\r\nlast\r\n"},
        {"plain", "", "8bit", "caf\xC3\xA9 \xFF! \xE2\x82"},
        {"PLAIN", "US-ASCII", "7BIT", "bare\nline feeds "},
        {"plain", "UTF-8", "binary", ""},
        {"plain", "iso-8859-1", "8bit", "caf\xE9"},
        {"plain", "utf-8", "quoted-printable", "a=3Db=\r\nc=C3=A9"},
        {"plain", "utf-8", "base64", "Y2Fmw6k="},
        {"html", "utf-8", "7bit", "<html><head><style>p{}</style></head><body><p>a &amp; b</p>\r\n</body></html>\r\n"},
        {"html", "", "8bit", "<p>caf\xC3\xA9 \xFF</p><script>x()</script>\r\n"},
        {"HTML", "us-ascii", "7bit", "  <b>spaced</b>\t\r\n  out  "},
        {"html", "utf-8", "8bit", ""},
        {"html", "windows-1252", "8bit", "<p>\x93quoted\x94</p>"},
        {"html", "utf-8", "quoted-printable", "<p class=3D\"x\">caf=C3=A9</p>=\r\n"},
        // Longer than the pieces a part is decoded in, with escapes and soft breaks across their ends.
        {"plain", "windows-1252", "quoted-printable",
         [] {
             std::string text;
             while (text.size() < 300000) text += "co=FBt 20 =80 =E0 r=E9gler, =\r\nsoit=\r\n\r\nla suite.\r\n";
             return text;
         }()},
        {"plain", "iso-8859-1", "base64",
         [] {
             std::string text;
             while (text.size() < 200000) text += "Y2Fm6SBjcul+bWUg\r\n";
             return text;
         }()},
        {"plain", "", "quoted-printable", "caf=C3=A9 =FF =\r\nend"},
        {"plain", "shift_jis", "8bit", "\x82\xA0\x82\xA2 \xFF\x82"},
        {"plain", "no-such-charset", "8bit", "caf\xE9"},
        {"plain", "windows-1252", "x-unknown-encoding", "caf\xE9 =E9"},
    };
    for (const auto& c : cases) {
        std::string message = std::string("Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/") + c.subtype;
        if (*c.charset) message += std::string("; charset=") + c.charset;
        message += std::string("\r\nContent-Transfer-Encoding: ") + c.encoding + "\r\n\r\n" + c.octets;
        EXPECT_EQ(MimeText::partText(c.octets, c.subtype, c.charset, c.encoding), MimeText::bodyText(message))
            << c.subtype << " " << c.charset << " " << c.encoding << " " << c.octets;
    }
}

// Bytes of `text` in `charset`, by glibc.
std::string encodedIn(const char* charset, const std::string& text) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// Quoted-printable with soft breaks that keep lines within `maxLineLength` characters; `dense`
// escapes every byte, ASCII too.
std::string quotedPrintable(std::string_view bytes, bool dense = false, size_t maxLineLength = 75) {
    std::string out;
    size_t lineLength = 0;
    for (const char c : bytes) {
        if (c == '\n') {
            out += "\r\n";
            lineLength = 0;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        static constexpr char hex[] = "0123456789ABCDEF";
        const std::string written = dense || byte >= 0x80 || c == '='
                                        ? std::string{'=', hex[byte >> 4], hex[byte & 15]}
                                        : std::string(1, c);
        if (lineLength + written.size() > maxLineLength) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += written;
        lineLength += written.size();
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        uint32_t group = 0;
        const size_t count = std::min<size_t>(3, bytes.size() - at);
        for (size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (size_t i = 0; i < 4; ++i) out += i <= count ? alphabet[group >> (18 - 6 * i) & 63] : '=';
        if ((at / 3 + 1) % 19 == 0) out += "\r\n";  // lines of 76
    }
    return out;
}

// A long body reads as its lines do one by one, however long it is and wherever the decoder's
// pieces end: glibc's TSCII converter reads a ligature byte apart from the byte after it otherwise.
TEST(MimeTextTest, ALongBodyReadsAsItsLinesDo) {
    const std::string tamil =
        "\u0b85\u0b95\u0bcd\u0bb7\u0bb0\u0bae\u0bcd \u0b95\u0bcd\u0bb7\u0bc7\u0ba4\u0bcd\u0ba4\u0bbf\u0bb0\u0bae\u0bcd "
        "\u0bb2\u0b95\u0bcd\u0bb7\u0bcd\u0bae\u0bbf \u0ba4\u0bc6\u0bb0\u0bbf\u0baf\u0bc1\u0bae\u0bcd \u0b95\u0bca\u0b9f"
        "\u0bc1 \u0b95\u0bcb\u0baa\u0bae\u0bcd \u0baa\u0bcc\u0bb0\u0bcd\u0ba3\u0bae\u0bbf \u0b9c\u0ba9\u0bcd\u0ba9\u0bb2"
        "\u0bcd \u0bb8\u0bcd\u0bb0\u0bc0 \u0bb9\u0bb0\u0bbf";
    const auto repeatedTo = [](const std::string& unit, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += unit;
        return out;
    };
    enum class Encoding { eightBit, quotedPrintable, denseQuotedPrintable, base64 };
    struct Case {
        const char* name;
        const char* charset;
        std::string line;  // in the charset
        std::string lineText;
        Encoding encoding = Encoding::eightBit;
    };
    const auto encoded = [](const std::string& bytes, Encoding encoding) {
        switch (encoding) {
            case Encoding::eightBit:
                return bytes;
            case Encoding::quotedPrintable:
                return quotedPrintable(bytes);
            case Encoding::denseQuotedPrintable:
                return quotedPrintable(bytes, true, 200 * 1000);
            case Encoding::base64:
                return base64(bytes);
        }
        return bytes;
    };
    const auto encodingName = [](Encoding encoding) {
        if (encoding == Encoding::eightBit) return "8bit";
        return encoding == Encoding::base64 ? "base64" : "quoted-printable";
    };
    const std::string tamilLine = encodedIn("TSCII", tamil + "\n");
    const std::string latin1 = "\xE9\xE8\xE0\xF6\xFC\xDF\xE7\xF1";
    const std::vector<Case> cases{
        {"TSCII lines", "TSCII", tamilLine, tamil + "\n"},
        // Its line ends written as CR LF, and soft breaks among the letters.
        {"TSCII lines, quoted-printable", "TSCII", tamilLine, tamil + "\r\n", Encoding::quotedPrintable},
        // One line of 680 KB: no line end to end a piece at.
        {"TSCII words in one line", "TSCII", encodedIn("TSCII", tamil + " "), tamil + " "},
        // The same line decoded first: the pieces of the encoded text end anywhere in its letters.
        {"TSCII words in one line, base64", "TSCII", encodedIn("TSCII", tamil + " "), tamil + " ",
         Encoding::base64},
        {"TSCII words in one line, every byte escaped", "TSCII", encodedIn("TSCII", tamil + " "), tamil + " ",
         Encoding::denseQuotedPrintable},
        // Nor any ASCII at all.
        {"Latin-1 letters in one line", "iso-8859-1", latin1, "\u00e9\u00e8\u00e0\u00f6\u00fc\u00df\u00e7\u00f1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MimeText::partText(encoded(c.line, c.encoding), "plain", c.charset, encodingName(c.encoding)),
                  c.lineText);
        const std::string body = repeatedTo(c.line, 680 * 1000);
        const std::string text =
            MimeText::partText(encoded(body, c.encoding), "plain", c.charset, encodingName(c.encoding));
        const std::string expected = repeatedTo(c.lineText, body.size() / c.line.size() * c.lineText.size());
        ASSERT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected) << "first difference at byte "
                                      << std::mismatch(text.begin(), text.end(), expected.begin()).first - text.begin();
    }
}

// Multiparts nested `depth` deep around a text part, then a text part at the top level.
std::string nested(size_t depth, const std::string& deepText) {
    std::string message = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"top\"\r\n\r\n--top\r\n";
    for (size_t level = 2; level <= depth; ++level)
        message += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(level) + "\"\r\n\r\n--b" +
                   std::to_string(level) + "\r\n";
    message += "Content-Type: text/plain\r\n\r\n" + deepText + "\r\n";
    for (size_t level = depth; level >= 2; --level) message += "--b" + std::to_string(level) + "--\r\n";
    return message + "--top\r\nContent-Type: text/plain\r\n\r\nshallow\r\n--top--\r\n";
}

TEST(MimeTextTest, PartsNestedTooDeepAreAbsent) {
    EXPECT_EQ(MimeText::bodyText(nested(63, "deep")), "deep");
    EXPECT_EQ(MimeText::bodyText(nested(64, "deep")), "deep");
    EXPECT_EQ(MimeText::bodyText(nested(65, "deep")), "shallow");
    EXPECT_EQ(MimeText::bodyText(nested(50000, "deep")), "shallow");
    // Attached messages count as a level too.
    // Written outermost first: each level wraps the next.
    std::string messages;
    for (int level = 5000; level >= 1; --level)
        messages += "Subject: " + std::to_string(level) + "\r\nContent-Type: message/rfc822\r\n\r\n";
    messages += "Subject: 0\r\n\r\nzero";
    EXPECT_EQ(MimeText::bodyText(messages), "");
}

TEST(MimeTextTest, DatesThatCannotBeReadGiveNone) {
    struct Case {
        const char* text;
        std::optional<double> unix;
    };
    for (const auto& c : {
             Case{"Fri, 20 Apr 2001 19:35:02 -0400", 987809702},
             Case{"Fri, 4 May 2001 14:05:44 -0400", 988999544},
             Case{"Fri, 26 Nov 2004 19:41:44 -0800 (PST)", 1101526904},
             Case{"4 May 2001 14:05:44 EDT", 988999544},
             Case{"Fri,  4 May 2001 18:05:44 GMT", 988999544},
             Case{"4 may 01 18:05 +0000", 988999500},
             Case{"01 Jan 2001 00:01+0000", 978307260},  // the zone glued to the time
             Case{"Mon, 31 Dec 2001 23:59:60 +0000", 1009843200},
             Case{"Tue, 29 Feb 2000 12:00:00 +0000", 951825600},
             Case{"Tue, 06 Jun 2017 27:39:33 +0600", std::nullopt},  // hour 27
             Case{"Mon, 29 Feb 2100 12:00:00 +0000", std::nullopt},  // no leap year
             Case{"31 Apr 2001 10:00:00 +0000", std::nullopt},
             Case{"1 Jan 2001 10:60:00 +0000", std::nullopt},
             Case{"1 Jan 2001 10:00:00", std::nullopt},  // a time without a zone names no moment
             Case{"1 Jan 2001 10:00:00 +0000 and more", std::nullopt},
             Case{"1 Foo 2001 10:00:00 +0000", std::nullopt},
             Case{"2001-01-01T10:00:00Z", std::nullopt},
             Case{"no date", std::nullopt},
             Case{"", std::nullopt},
         }) {
        const auto parsed = MimeText::parseDate(c.text);
        if (c.unix) EXPECT_EQ(parsed, Date::fromUnix(*c.unix)) << c.text;
        else EXPECT_EQ(parsed, std::nullopt) << c.text;
    }
}

TEST(MimeTextTest, PlainPartFirstThenHTML) {
    auto alternative = [](const std::string& plain) {
        return "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\n" +
               plain +
               "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html <i>text</i></p>\r\n--b--\r\n";
    };
    EXPECT_EQ(MimeText::bodyText(alternative("  plain  ")), "  plain  ");
    EXPECT_EQ(MimeText::bodyText(alternative("")), "html text");
}

TEST(MimeTextTest, CharsetsHeadersAndDates) {
    const std::string latin1 =
        "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe aus K=F6ln\r\n";
    EXPECT_EQ(MimeText::bodyText(latin1), "Grüße aus Köln\r\n");
    const std::string htmlOnly =
        "Subject: x\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>you</b><br>\r\nthere"
        "<script>var x = 1;</script> &amp; more</p>\r\n";
    EXPECT_EQ(MimeText::bodyText(htmlOnly), "Hello you there &amp; more");
    EXPECT_EQ(MimeText::bodyText("Subject: x\r\nContent-Type: image/png\r\n\r\nxxxx"), "");
}

class HeaderDecodingTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderDecodingTest, DecodesTheWholeHeader) {
    EXPECT_EQ(MimeText::decodeHeader(GetParam().raw), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(MimeText, HeaderDecodingTest, testing::ValuesIn(headerDecodingCases()),
                         [](const auto& info) { return info.param.label; });

TEST(MimeTextTest, WordsPastTheCharsetBoundStayAsWritten) {
    // Names iconv cannot open count as well as those it can.
    std::vector<std::string> charsets{"x-none-1", "x-none-2"};
    for (int i = 1; i <= 10; ++i) charsets.push_back("iso-8859-" + std::to_string(i));
    for (int i = 1250; i <= 1258; ++i) charsets.push_back("windows-" + std::to_string(i));
    ASSERT_GT(charsets.size(), MimeText::maxHeaderCharsets);
    std::string raw, decoded;
    for (size_t i = 0; i < charsets.size(); ++i) {
        const std::string word = "=?" + charsets[i] + "?q?a?=";
        raw += word + " | ";
        decoded += (i < MimeText::maxHeaderCharsets ? std::string("a") : word) + " | ";
    }
    // UTF-8 takes no converter, and a charset the header already used still decodes.
    raw += "=?utf-8?q?b?= =?" + charsets[2] + "?q?c?=";
    decoded += "bc";
    EXPECT_EQ(MimeText::decodeHeader(raw), decoded);
    // The bound is per header.
    EXPECT_EQ(MimeText::decodeHeader("=?windows-1258?q?a?="), "a");
}

// Converters are kept between headers: more charsets than are kept, in turn, each header on its own.
TEST(MimeTextTest, HeadersInManyCharsetsInTurn) {
    std::vector<std::pair<std::string, std::string>> words{
        {"=?windows-1255?Q?=F9=EC=E5=ED?=", "שלום"},
        {"=?iso-2022-jp?b?GyRCJDMkcw==?=", "こん"},
        {"=?iso-2022-jp?q?abc?=", "abc"},
        {"=?windows-1258?q?Th=F4ng?=", "Thông"},
    };
    for (int i = 1; i <= 16; ++i) words.emplace_back("=?iso-8859-" + std::to_string(i) + "?q?abc?=", "abc");
    for (int i = 1250; i <= 1258; ++i) words.emplace_back("=?cp" + std::to_string(i) + "?q?abc?=", "abc");
    for (int i = 0; i < 40; ++i) words.emplace_back("=?x-none-" + std::to_string(i) + "?q?abc?=", "abc");
    for (int round = 0; round < 3; ++round)
        for (const auto& [raw, decoded] : words) EXPECT_EQ(MimeText::decodeHeader(raw), decoded) << raw;
}

bool moduleLoaded(const std::string& module) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/" + module + ".so") != std::string::npos;
}

// Charsets of a conversion module each, more than a thread keeps converters of by their names.
std::vector<std::string> manyCharsets() {
    std::vector<std::string> charsets;
    for (int i = 1; i <= 16; ++i)
        if (i != 12) charsets.push_back("iso-8859-" + std::to_string(i));
    for (int i = 1250; i <= 1258; ++i) charsets.push_back("windows-" + std::to_string(i));
    for (const char* name : {"koi8-r", "koi8-u", "koi8-t", "cp737", "ibm855", "ibm869", "armscii-8", "georgian-ps",
                             "georgian-academy", "hp-roman8", "macintosh", "viscii", "tcvn", "tis-620", "cp1125",
                             "cp850", "cp852", "cp866", "cp437", "cp857", "cp860", "cp861", "cp863", "cp865"})
        charsets.emplace_back(name);
    return charsets;
}

// However many charsets pass, a charset's conversion module stays loaded while the thread decodes:
// loading it again costs milliseconds a header.
TEST(MimeTextTest, ConversionModulesStayLoadedWhileMoreCharsetsPassThanAreRecent) {
    const std::vector<std::string> charsets = manyCharsets();
    ASSERT_GT(charsets.size(), 2 * MimeText::maxHeaderCharsets + 8);
    std::thread([&] {
        // EBCDIC, which nothing else here reads.
        EXPECT_EQ(MimeText::decodeHeader("=?ibm1047?q?=81?="), "a");
        for (const auto& charset : charsets) MimeText::decodeHeader("=?" + charset + "?q?a?=");
        EXPECT_TRUE(moduleLoaded("IBM1047"));
        EXPECT_EQ(MimeText::decodeHeader("=?IBM1047?q?=81=82?="), "ab");
    }).join();
}

// A converter kept under a name as written (one glibc rewrites before it looks it up) is closed
// when more recent names push it out, so that its module can be unloaded.
TEST(MimeTextTest, ConvertersPushedOutAreClosed) {
    const std::vector<std::string> charsets = manyCharsets();
    ASSERT_GT(charsets.size(), 2 * MimeText::maxHeaderCharsets + 8);
    std::thread([&] {
        // EBCDIC, which nothing else here reads.
        EXPECT_EQ(MimeText::decodeHeader("=?ebcdic-at-de//?q?=81?="), "a");
        EXPECT_TRUE(moduleLoaded("EBCDIC-AT-DE"));
        for (const auto& charset : charsets) EXPECT_EQ(MimeText::decodeHeader("=?" + charset + "//?q?a?="), "a");
        EXPECT_FALSE(moduleLoaded("EBCDIC-AT-DE"));
    }).join();
}

// Each thread keeps converters of its own.
TEST(MimeTextTest, ThreadsDecodeAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                for (const auto& c : headerDecodingCases())
                    if (MimeText::decodeHeader(c.raw) != c.decoded) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(MimeTextTest, HeaderPastItsBoundIsNotRead) {
    EXPECT_EQ(MimeText::maxHeaderLength, 65536u);
    // Words up to the bound, then one that crosses it: that word goes whole.
    const std::string word = "=?utf-8?q?=C3=A9?=";
    std::string raw, decoded;
    while (raw.size() + word.size() <= MimeText::maxHeaderLength) {
        raw += word;
        decoded += "é";
    }
    raw += word + "tail";
    EXPECT_EQ(MimeText::decodeHeader(raw), decoded);
}

// Wherever the bound falls inside a word, the header ends with the last whole word before it,
// decoded: never a piece of an encoded word as written. Words between blanks or butted together.
TEST(MimeTextTest, HeaderPastItsBoundEndsWithItsLastWholeWord) {
    const auto withoutTrailingBlanks = [](std::string text) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    };
    for (const std::string word : {"=?UTF-8?B?8J+RqeKAjfCfkafigI3wn5Gm?=", "=?utf-8?q?caf=C3=A9_=F0=9F=8E=89?="}) {
        for (const std::string separator : {" ", ""}) {
            for (size_t shift = 0; shift <= word.size() + separator.size(); ++shift) {
                SCOPED_TRACE(word + " separated by \"" + separator + "\", shifted by " + std::to_string(shift));
                std::string raw(shift, 'x');
                raw += ' ';
                while (raw.size() < MimeText::maxHeaderLength + word.size()) raw += word + separator;
                // Where the last word that ends by the bound ends.
                size_t wholeEnd = shift + 1;
                while (wholeEnd + separator.size() + word.size() <= MimeText::maxHeaderLength)
                    wholeEnd += (wholeEnd == shift + 1 ? 0 : separator.size()) + word.size();
                const std::string decoded = MimeText::decodeHeader(raw);
                EXPECT_EQ(decoded.find("=?"), std::string::npos) << decoded.substr(decoded.size() - 40);
                EXPECT_TRUE(withoutTrailingBlanks(decoded) ==
                            withoutTrailingBlanks(MimeText::decodeHeader(raw.substr(0, wholeEnd))))
                    << decoded.substr(decoded.size() - 40);
            }
        }
    }
    // A header of neither blanks nor encoded words is cut at the bound.
    const std::string letters(MimeText::maxHeaderLength + 10, 'x');
    EXPECT_TRUE(MimeText::decodeHeader(letters) == letters.substr(0, MimeText::maxHeaderLength));
}

}  // namespace
}  // namespace qh::test

namespace qh {
namespace {

TEST(ExpandUIDSetTest, BoundedByTheNumberOfMovedMessages) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        size_t limit;
        std::optional<std::vector<UID>> expected;
    };
    const std::vector<Case> cases = {
        {{{3, 5}, {9, 9}}, 4, std::vector<UID>{3, 4, 5, 9}},
        {{{3, 5}, {9, 9}}, 3, std::nullopt},
        {{{1, 4294967295u}}, 2, std::nullopt},
        {{{4294967295u, 4294967295u}}, 1, std::vector<UID>{4294967295u}},
        {{}, 0, std::vector<UID>{}},
    };
    for (const auto& c : cases) {
        mailimap_set* set = mailimap_set_new_empty();
        for (auto [first, last] : c.ranges) mailimap_set_add_interval(set, first, last);
        EXPECT_EQ(expandUIDSet(set, c.limit), c.expected) << c.limit;
        mailimap_set_free(set);
    }
}

TEST(PostlynIMAPClientTest, LoginTextsThatCannotGoOutQuotedAreRefusedBeforeSending) {
    // Never connected: a refusal must come before the connection is even looked at.
    PostlynIMAPClient client("127.0.0.1", 993);
    const std::string secret = "s3cret";
    struct Case {
        std::string user, password, phrase;
    };
    for (const auto& c : std::vector<Case>{{"alice\r\nA1 LOGOUT", secret, "user name contains a line break"},
                                           {"alice", secret + "\n", "password contains a line break"},
                                           {"alice", secret + std::string(1, '\0') + "x", "password contains a line break or NUL"},
                                           {"zo\xc3\xab", secret, "user name contains non-ASCII"},
                                           {"alice", secret + "\xc3\xa9", "password contains non-ASCII"}}) {
        try {
            client.login(c.user, c.password);
            ADD_FAILURE() << c.phrase;
        } catch (const IMAPLibraryError& e) {
            EXPECT_NE(e.description().find(c.phrase), std::string::npos) << e.description();
            EXPECT_EQ(e.description().find(secret), std::string::npos) << e.description();
        }
    }
    // A plain value gets past the check and fails only for want of a connection.
    try {
        client.login("alice", secret);
        ADD_FAILURE();
    } catch (const IMAPLibraryError& e) {
        EXPECT_NE(e.description().find("connection is closed"), std::string::npos) << e.description();
    }
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// A plaintext server on 127.0.0.1 that sends one greeting and records what it is sent.
class GreetingServer {
public:
    explicit GreetingServer(std::string greeting) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, greeting = std::move(greeting)] {
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            (void)!write(peer, greeting.data(), greeting.size());
            char buf[512];
            for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) {
                received.append(buf, static_cast<size_t>(n));
                // libetpan says goodbye on the way out and waits for the answer.
                if (const auto at = received.find(" LOGOUT\r\n"); at != std::string::npos) {
                    const auto start = received.rfind('\n', at);
                    const auto tag = received.substr(start == std::string::npos ? 0 : start + 1,
                                                     at - (start == std::string::npos ? 0 : start + 1));
                    const std::string bye = "* BYE\r\n" + tag + " OK\r\n";
                    (void)!write(peer, bye.data(), bye.size());
                    break;
                }
            }
            close(peer);
        });
    }
    ~GreetingServer() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    int port = 0;
    std::string received;  // read after the client is gone

    void join() { thread_.join(); }

private:
    int listener_ = -1;
    std::thread thread_;
};

TEST(PostlynIMAPClientTest, APlaintextPreauthGreetingFailsTheStartTLSConnection) {
    GreetingServer server("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] logged in already\r\n");
    {
        PostlynIMAPClient client("127.0.0.1", server.port, IMAPConnectionOptions{IMAPSecurity::startTLS, {}, 1});
        try {
            client.connect();
            ADD_FAILURE() << "connected";
        } catch (const IMAPLibraryError& e) {
            EXPECT_NE(e.description().find("PREAUTH"), std::string::npos) << e.description();
        }
        EXPECT_THROW(client.login("alice", "s3cret"), IMAPLibraryError);
    }
    server.join();
    EXPECT_EQ(server.received.find("LOGIN"), std::string::npos) << server.received;
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(ResponseMeterTest, CountsAllButAnnouncedLiteralsWhereverTheChunksEnd) {
    struct Case {
        std::string label;
        std::vector<std::string> chunks;
        uint64_t limit;
        bool withinLimit;
    };
    const std::string literal(100, 'x');
    for (const auto& c : std::vector<Case>{
             {"short lines", {"* OK hi\r\n", "a1 OK done\r\n"}, 64, true},
             {"a line that never ends", {std::string(40, 'a'), std::string(40, 'a')}, 64, false},
             {"a literal beyond the limit", {"* 1 FETCH (BODY[] {100}\r\n" + literal + ")\r\n"}, 64, true},
             {"the announcement cut in two", {"* 1 FETCH (BODY[] {1", "00}\r", "\n" + literal, ")\r\n"}, 64, true},
             {"a literal+ announcement", {"* 1 FETCH (BODY[] {100+}\r\n", literal, ")\r\n"}, 64, true},
             {"braces inside a line", {"* OK {100} not at the end\r\n" + literal}, 64, false},
         }) {
        ResponseMeter meter(c.limit);
        bool within = true;
        for (const auto& chunk : c.chunks) within = meter.consume(chunk) && within;
        EXPECT_EQ(within, c.withinLimit) << c.label;
    }
}

// The last tagged line tells a NO after data, which the library takes for success; nothing inside a
// literal or after one on the same line counts, wherever the chunks end.
TEST(ResponseMeterTest, KeepsTheStartOfTheLastTaggedLine) {
    struct Case {
        std::string label;
        std::vector<std::string> chunks;
        std::string tagged;
    };
    for (const auto& c : std::vector<Case>{
             {"an answer", {"* 1 FETCH (UID 5)\r\n", "7 NO [SERVERBUG] failed\r\n"}, "7 NO [SERVERBUG] failed"},
             {"the tag cut in two", {"* 1 FETCH (UID 5)\r\n7 N", "O gone\r\n"}, "7 NO gone"},
             {"a tagged line inside a literal", {"* 1 FETCH (BODY[] {9}\r\n", "7 NO x\r\n)", "\r\n"}, ""},
             {"a line going on after a literal", {"* 1 FETCH (BODY[] {1}\r\nx", "7 NO)\r\n"}, ""},
             {"untagged and continuation lines only", {"* OK hi\r\n+ go on\r\n"}, ""},
             {"a long line", {"8 OK " + std::string(100, 'x') + "\r\n"}, "8 OK " + std::string(27, 'x')},
         }) {
        ResponseMeter meter;
        for (const auto& chunk : c.chunks) EXPECT_TRUE(meter.consume(chunk)) << c.label;
        EXPECT_EQ(meter.lastTaggedLine(), c.tagged) << c.label;
    }
}

TEST(ResponseMeterTest, AServerLineThatNeverEndsFailsTheOperationClearly) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::atomic<uint64_t> sent{0};
    std::thread server([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        const std::string chunk = std::string(65536, 'a');
        ::send(peer, "* OK ", 5, MSG_NOSIGNAL);
        // The greeting goes on until the client stops reading (or 256 MiB, well past the limit).
        while (sent < (256u << 20)) {
            const auto n = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        ::close(peer);
    });
    PostlynIMAPClient client("127.0.0.1", ntohs(address.sin_port),
                             IMAPConnectionOptions{IMAPSecurity::startTLS, {}, 10, 1u << 20});
    try {
        client.connect();
        ADD_FAILURE() << "connected";
    } catch (const IMAPLibraryError& e) {
        EXPECT_NE(e.description().find("response exceeded"), std::string::npos) << e.description();
        EXPECT_FALSE(isReconnectableError(e)) << e.description();
    }
    client.disconnect();
    server.join();
    ::close(listener);
    EXPECT_LT(sent.load(), 64u << 20);  // the client stopped reading long before
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// A connect that fails says what kind of failure it is, and none of these is the server refusing
// what was asked: work they cut may go through later.
TEST(PostlynIMAPClientTest, AFailedConnectSaysItsKind) {
    struct Case {
        const char* name;
        std::string greeting;
        IMAPSecurity security;
        MailboxFailureKind kind;
    };
    for (const auto& c : std::vector<Case>{
             // What a server past its connections per user and address greets with.
             {"BYE greeting", "* BYE Maximum number of connections from user+IP exceeded\r\n", IMAPSecurity::startTLS,
              MailboxFailureKind::greeting},
             {"plain text where TLS was due", "* OK ready\r\n", IMAPSecurity::tls, MailboxFailureKind::tls},
             {"PREAUTH before TLS", "* PREAUTH logged in already\r\n", IMAPSecurity::startTLS,
              MailboxFailureKind::tls}}) {
        SCOPED_TRACE(c.name);
        GreetingServer server(c.greeting);
        {
            PostlynIMAPClient client("127.0.0.1", server.port, IMAPConnectionOptions{c.security, {}, 2});
            try {
                client.connect();
                ADD_FAILURE() << "connected";
            } catch (const IMAPLibraryError& e) {
                EXPECT_EQ(e.failureKind(), c.kind) << e.description();
                EXPECT_TRUE(mayPass(e.failureKind()));
            }
        }
        server.join();
    }

    // A port nobody listens on.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);
    PostlynIMAPClient client("127.0.0.1", ntohs(address.sin_port), IMAPConnectionOptions{IMAPSecurity::tls, {}, 2});
    try {
        client.connect();
        ADD_FAILURE() << "connected";
    } catch (const IMAPLibraryError& e) {
        EXPECT_EQ(e.failureKind(), MailboxFailureKind::connection) << e.description();
    }
}

}  // namespace
}  // namespace qh
