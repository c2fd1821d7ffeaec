// The IMAP provider and its client against a real Dovecot (started by the CTest fixture, or by
// this program when run alone). Every test works in a mailbox of its own user.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/time.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "CloudFake/ConnectProxy.h"
#include "Contracts/MailProviderContract.h"
#include "Core/Json.h"
#include "Core/Text.h"
#include "Dovecot/DovecotServer.h"
#include "Features/Local/LocalBackend.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "Features/Local/RuleApply.h"
#include "MailProviderIMAP/ForwardingIMAPClient.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/MimeText.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "Rules/RuleEngine.h"

namespace qh::test {
namespace {

// The subjects of the account's log entries, sorted.
std::vector<std::string> loggedSubjects(InMemoryStorageClient& storage, const UUID& accountID) {
    std::vector<std::string> logged;
    for (const auto& entry : storage.listLogEntries(accountID, 10)) logged.push_back(entry.messageSnapshot.subject);
    std::sort(logged.begin(), logged.end());
    return logged;
}

using testing::DovecotServer;
using testing::DovecotUser;

DovecotServer& server() { return DovecotServer::shared(); }

std::shared_ptr<PostlynIMAPClient> makeClient(const std::string& host = "127.0.0.1", std::string caFile = {},
                                              IMAPSecurity security = IMAPSecurity::tls, int port = 0) {
    return std::make_shared<PostlynIMAPClient>(
        host, port ? port : server().port(),
        IMAPConnectionOptions{security, caFile.empty() ? server().caFile() : caFile, 10});
}

Account imapAccount(const DovecotUser& user) {
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    account.emailAddress = user.name + "@localhost";
    account.displayName = user.name;
    return account;
}

std::unique_ptr<IMAPMailProvider> makeProvider(const DovecotUser& user, std::shared_ptr<IMAPClient> client = nullptr,
                                               std::shared_ptr<IMAPMoveJournal> journal = nullptr,
                                               std::optional<Account> account = std::nullopt) {
    if (!client) client = makeClient();
    return std::make_unique<IMAPMailProvider>(account ? *account : imapAccount(user),
                                              IMAPCredentials{"127.0.0.1", server().port(), user.name, user.password},
                                              std::move(client), 50, std::move(journal));
}

std::string rfc822(const TestMail& mail, const std::string& extraHeaders = {}) {
    std::string from = mail.fromName ? "\"" + *mail.fromName + "\" <" + mail.fromAddress + ">" : mail.fromAddress;
    std::string to;
    for (const auto& t : mail.to) to += (to.empty() ? "" : ", ") + t;
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + mail.subject +
           "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + UUID::random().uuidString() +
           "@test>\r\nMIME-Version: 1.0\r\n" + extraHeaders +
           (extraHeaders.find("Content-Type") == std::string::npos ? "Content-Type: text/plain; charset=utf-8\r\n"
                                                                    : "") +
           "\r\n" + mail.body + "\r\n";
}

TestMail mail(std::string subject, std::string from = "news@shop.example", std::string body = "Hello") {
    return TestMail{std::move(from), std::nullopt, {"me@home.example"}, std::move(subject), std::move(body)};
}

class DovecotHarness : public MailProviderHarness {
public:
    DovecotHarness() : user_(server().createUser("contract")), provider_(makeProvider(user_)) {}
    MailProvider& provider() override { return *provider_; }
    void deliver(const TestMail& m) override { server().save(user_.name, rfc822(m)); }

private:
    DovecotUser user_;
    std::unique_ptr<IMAPMailProvider> provider_;
};

INSTANTIATE_TEST_SUITE_P(Dovecot, MailProviderContract,
                         ::testing::Values(MailProviderFactory{
                             "Dovecot", [] { return std::make_unique<DovecotHarness>(); }}),
                         factoryName<MailProviderFactory>);

class DovecotIMAPTest : public ::testing::Test {
protected:
    DovecotIMAPTest() : user(server().createUser("imap")), provider(makeProvider(user)) {}

    void deliver(const std::string& message, const std::string& mailbox = "INBOX") {
        server().save(user.name, message, mailbox);
    }
    // Delivers after a baseline and fetches with the body texts, as the poll step does for a rule
    // that reads them.
    std::vector<Message> deliverAndFetch(const std::vector<std::string>& messages) {
        const auto baseline = provider->fetchNewMessages(std::nullopt);
        for (const auto& m : messages) deliver(m);
        auto fetched = provider->fetchNewMessages(baseline.newCursor).messages;
        provider->addBodyTexts(fetched);
        return fetched;
    }
    // The provider's account stored as a poll finds it: with the baseline cursor.
    Account storedWithBaseline(InMemoryStorageClient& storage) {
        Account account = provider->account();
        account.syncCursorRaw = provider->fetchNewMessages(std::nullopt).newCursor.raw;
        storage.insertAccount(account);
        return account;
    }
    PollSummary poll(InMemoryStorageClient& storage, const Account& account) {
        return pollAccount(account.id, storage, *provider, [](const ScannerEvent&) {}, &Date::now);
    }
    std::vector<std::string> subjectsIn(const std::string& mailbox) {
        auto values = server().headerValues(user.name, mailbox, "subject");
        std::sort(values.begin(), values.end());
        return values;
    }
    Rule rule(std::vector<RuleClause> clauses, RuleDestination destination = RuleDestination::spam(),
              Combinator combinator = Combinator::any) {
        return Rule::make(UUID::random(), provider->account().id, combinator, std::move(clauses), Date::now(),
                          std::nullopt, std::move(destination), 0);
    }

    DovecotUser user;
    std::unique_ptr<IMAPMailProvider> provider;
};

std::vector<std::string> sortedValues(std::vector<MessageID> ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.value);
    std::sort(out.begin(), out.end());
    return out;
}

// The UID in a cursor "UIDVALIDITY:UID:ARRIVAL".
std::string cursorUID(const SyncCursor& cursor) {
    std::smatch m;
    if (!std::regex_match(cursor.raw, m, std::regex(R"(\d+:(\d+)(:\d+)?)"))) return "malformed " + cursor.raw;
    return m[1];
}

TEST_F(DovecotIMAPTest, NewMailComesOnceAfterTheBaseline) {
    deliver(rfc822(mail("old")));
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    EXPECT_EQ(cursorUID(baseline.newCursor), "1");
    EXPECT_TRUE(baseline.messages.empty());
    deliver(rfc822(mail("new")));
    const auto batch = provider->fetchNewMessages(baseline.newCursor);
    ASSERT_EQ(batch.messages.size(), 1u);
    EXPECT_EQ(batch.messages[0].subject, "new");
    EXPECT_EQ(batch.messages[0].id.value, "2");
    EXPECT_EQ(cursorUID(batch.newCursor), "2");
    EXPECT_TRUE(provider->fetchNewMessages(batch.newCursor).messages.empty());
    // A cursor from another mailbox generation starts a new baseline instead of waiting for ever.
    const auto fresh = provider->fetchNewMessages(SyncCursor{"90000"});
    EXPECT_EQ(cursorUID(fresh.newCursor), "2");
    EXPECT_TRUE(fresh.messages.empty());
}

TEST_F(DovecotIMAPTest, NonASCIIAndEncodedHeadersAreDecoded) {
    const auto messages = deliverAndFetch({
        "From: =?iso-8859-1?Q?J=F6rg_M=FCller?= <Joerg@Example.DE>\r\n"
        "To: =?UTF-8?B?5bCP5p6X?= <kobayashi@example.jp>, plain@example.org\r\n"
        "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?= =?UTF-8?Q?_=E2=82=AC5?=\r\n"
        "Date: Tue, 08 Dec 2026 09:30:00 +0100\r\n\r\nbody\r\n",
        "From: \"Zoë Ünal\" <zoe@example.org>\r\nTo: me@home.example\r\nSubject: Grüße 8-bit\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nÄpfel und Birnen\r\n"});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].subject, "Grüße aus Köln €5");
    EXPECT_EQ(messages[0].from, (EmailAddress{"joerg@example.de", "Jörg Müller"}));
    ASSERT_EQ(messages[0].to.size(), 2u);
    EXPECT_EQ(messages[0].to[0], (EmailAddress{"kobayashi@example.jp", "小林"}));
    EXPECT_EQ(messages[0].to[1], (EmailAddress{"plain@example.org", std::nullopt}));
    EXPECT_EQ(messages[0].receivedAt, Date::fromUnix(1796718600));
    EXPECT_EQ(messages[1].subject, "Grüße 8-bit");
    EXPECT_EQ(messages[1].from.displayName, "Zoë Ünal");
    EXPECT_EQ(messages[1].bodyText, "Äpfel und Birnen\r\n");
}

// A text as a sending program splits it: base64 words of `bytesPerWord` bytes each, cut without
// regard for characters, on folded lines. A length that is not a multiple of three pads words.
std::string splitIntoEncodedWords(const std::string& text, size_t bytesPerWord) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += bytesPerWord) {
        const std::string chunk = text.substr(at, bytesPerWord);
        std::string encoded(4 * ((chunk.size() + 2) / 3) + 1, '\0');
        encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                           reinterpret_cast<const unsigned char*>(chunk.data()),
                                                           static_cast<int>(chunk.size()))));
        out += (out.empty() ? "" : "\r\n ") + std::string("=?utf-8?b?") + encoded + "?=";
    }
    return out;
}

TEST_F(DovecotIMAPTest, LongEncodedSubjectsAndNamesComeBackWhole) {
    const std::string subject =
        "Thông báo quan trọng về việc bảo trì hệ thống thư điện tử của công ty vào cuối tuần này. Trong thời "
        "gian bảo trì, quý khách sẽ không thể gửi hoặc nhận thư. Chúng tôi xin lỗi vì sự bất tiện này và cảm ơn "
        "sự kiên nhẫn của quý khách. Mọi thắc mắc xin vui lòng liên hệ bộ phận hỗ trợ khách hàng qua đường dây "
        "nóng. Xin cảm ơn. Thông báo HẾT";
    const std::string sender = "Nguyễn Văn An Bình";
    const std::string recipient = "Trần Thị Hoa";
    // The first 46-byte word ends inside "ệ", the first 5-byte one inside the "ễ" of the name. "HẾT"
    // stays in one word: the server decodes each word of a subject apart when it searches.
    const auto continues = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
    ASSERT_TRUE(continues(subject[46]) && continues(sender[5]));
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    deliver("From: " + splitIntoEncodedWords(sender, 5) + " <an.binh@example.vn>\r\n" +
            "To: " + splitIntoEncodedWords(recipient, 5) + " <hoa@example.vn>, \"" + splitIntoEncodedWords("Lê", 2) +
            "\" <le@example.vn>\r\nSubject: " + splitIntoEncodedWords(subject, 46) +
            "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nNội dung\r\n");
    const auto expectWhole = [&](const std::vector<Message>& messages, const std::string& path) {
        ASSERT_EQ(messages.size(), 1u) << path;
        EXPECT_EQ(messages[0].subject, subject) << path;
        EXPECT_EQ(messages[0].from, (EmailAddress{"an.binh@example.vn", sender})) << path;
        EXPECT_EQ(messages[0].to, (std::vector<EmailAddress>{{"hoa@example.vn", recipient}, {"le@example.vn", "Lê"}}))
            << path;
    };
    expectWhole(provider->listInbox(), "listing");
    expectWhole(provider->fetchNewMessages(baseline.newCursor).messages, "poll");
    expectWhole(provider->searchInbox(rule({RuleClause::subjectContains("HẾT")})), "search by subject");
    expectWhole(provider->searchInbox(rule({RuleClause::fromNameContains("An Bình")})), "search by name");
}

std::string sample(const std::string& name) {
    std::ifstream in(std::string(QH_TEST_DATA_DIR) + "/mime/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(DovecotIMAPTest, MultipartAndHTMLOnlyBodies) {
    const auto messages = deliverAndFetch(
        {sample("msg_07.txt"),
         rfc822(mail("html only", "a@b.example", "<html><body><p>Hi <b>there</b>,</p>\r\n<script>x()</script>"
                                                 "<p>see &amp; buy</p></body></html>"),
                "Content-Type: text/html; charset=utf-8\r\n"),
         rfc822(mail("latin1", "a@b.example", "Gr=FC=DFe"),
                "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n")});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].subject, "Here is your dingus fish");
    // IMAP delivers CRLF line ends; the text is passed on unchanged.
    EXPECT_EQ(messages[0].bodyText, "Hi there,\r\n\r\nThis is the dingus fish.\r\n");
    EXPECT_EQ(messages[1].bodyText, "Hi there, see &amp; buy");
    EXPECT_EQ(messages[2].bodyText, "Grüße\r\n");
    EXPECT_EQ(provider->fetchBody(messages[0].id), messages[0].bodyText);
    EXPECT_EQ(provider->fetchBody(messages[1].id), "Hi there, see &amp; buy");
    EXPECT_EQ(provider->fetchBody(MessageID{ProviderKind::imap, "999"}), "");
}

// A listing and a new-mail fetch take no body; the text, when a rule needs it, comes from the text
// part alone.
TEST_F(DovecotIMAPTest, ListingAndNewMailComeWithoutBodiesAndTheTextWithoutAttachments) {
    const std::string attachment(1 << 20, 'A');  // already base64: 768 KiB once decoded
    const std::string withReport =
        "From: boss@work.example\r\nTo: me@home.example\r\nSubject: report\r\n"
        "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        attachment +
        "\r\n--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n"
        "\r\nSee the report, Gr=FC=DFe\r\n--b--\r\n";
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    deliver(withReport);
    deliver(rfc822(mail("plain", "a@b.example", "Just text")));

    auto fetched = provider->fetchNewMessages(baseline.newCursor).messages;
    ASSERT_EQ(fetched.size(), 2u);
    for (const auto& m : fetched) EXPECT_EQ(m.bodyText, "") << m.subject;
    for (const auto& m : provider->listInbox()) EXPECT_EQ(m.bodyText, "") << m.subject;

    provider->addBodyTexts(fetched);
    EXPECT_EQ(fetched[0].subject, "report");
    EXPECT_EQ(fetched[0].bodyText, "See the report, Grüße");
    EXPECT_EQ(fetched[1].bodyText, "Just text\r\n");
}

// What the server says it sent in the logged-out session of `name` ("out=" of its logout line),
// waiting a little for the line; none when no such line came.
std::optional<size_t> bytesSentTo(const std::string& name) {
    const std::regex logout("imap\\(" + name + "\\).*Logged out .*out=([0-9]+)");
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream in(server().logFile());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, logout)) return std::stoul(m[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
}

// Opening a message reads its structure and the one text part the poll would read, never an
// attachment, and shows the text that the whole message gives.
TEST_F(DovecotIMAPTest, OpeningAMessageReadsOnlyItsTextPartAndShowsWhatTheWholeMessageGives) {
    const std::string attachment = [] {
        std::string lines;
        while (lines.size() < (2u << 20)) lines += std::string(76, 'Q') + "\r\n";
        return lines;
    }();
    auto headed = [](const std::string& subject, const std::string& rest) {
        return "From: boss@work.example\r\nTo: me@home.example\r\nSubject: " + subject +
               "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + rest;
    };
    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a document attached before the text",
         headed("report", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf\r\n"
                          "Content-Disposition: attachment; filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              attachment +
                              "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                              "quoted-printable\r\n\r\nSee the report, Gr=FC=DFe\r\n--b--\r\n")},
        {"HTML only, with a text file attached",
         headed("newsletter", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html; "
                              "charset=utf-8\r\n\r\n<p>Read <b>me</b></p>\r\n--b\r\nContent-Type: text/plain\r\n"
                              "Content-Disposition: attachment; filename=notes.txt\r\n\r\nthe attachment\r\n--b--\r\n")},
        {"an empty plain part beside HTML, nested",
         headed("nested", "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/alternative; "
                          "boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\n\r\n--i\r\nContent-Type: "
                          "text/html\r\n\r\n<div>html <i>text</i></div>\r\n--i--\r\n--o--\r\n")},
        {"a single part in Latin-1",
         headed("latin1", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                          "quoted-printable\r\n\r\nGr=FC=DFe\r\nline two\r\n")},
        {"only an attached message", headed("forward", "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner\r\n")},
        // The server reads no boundary from the parameter's extended form and lists one empty part.
        {"a boundary in the parameter's extended form",
         headed("extended", "Content-Type: multipart/alternative; boundary*=utf-8''b%2Dx\r\n\r\n--b-x\r\n"
                            "Content-Type: text/plain\r\n\r\nThe agenda, point by point\r\n--b-x--\r\n")},
        {"no header at all", "just a body\r\n"},
    };
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    for (const auto& c : cases) deliver(c.message);
    const auto fetched = provider->fetchNewMessages(baseline.newCursor).messages;
    ASSERT_EQ(fetched.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(provider->fetchBody(fetched[i].id), MimeText::bodyText(cases[i].message)) << cases[i].name;

    // The message with the document, opened on a session of its own: the server sent a fraction of it.
    auto client = makeClient();
    client->connect();
    client->login(user.name, user.password);
    client->selectMailbox("INBOX");
    EXPECT_EQ(client->fetchMessage(static_cast<UID>(std::stoul(fetched[0].id.value))), "See the report, Grüße");
    client->disconnect();
    const auto sent = bytesSentTo(user.name);
    ASSERT_TRUE(sent.has_value());
    EXPECT_LT(*sent, attachment.size() / 10);
}

// The baseline on a server whose SELECT reports no UIDNEXT: the last message's UID, none when
// the mailbox is empty (where "*" names no message).
TEST_F(DovecotIMAPTest, TheHighestUIDIsTheLastMessagesAndNoneInAnEmptyMailbox) {
    auto client = makeClient();
    client->connect();
    client->login(user.name, user.password);
    client->selectMailbox("INBOX");
    EXPECT_EQ(client->highestUID(), std::nullopt);
    for (int i = 0; i < 3; ++i) deliver(rfc822(mail("m" + std::to_string(i))));
    client->selectMailbox("INBOX");
    EXPECT_EQ(client->highestUID(), UID{3});
}

// Broken real-world mail as the server's ENVELOPE and body give it.
TEST_F(DovecotIMAPTest, RealBrokenMailKeepsItsTextDateAndAddresses) {
    const auto messages = deliverAndFetch({sample("msg_47.txt"), sample("msg_14.txt"), sample("msg_43.txt"),
                                           sample("msg_05.txt"), sample("msg_35.txt"), sample("msg_19.txt")});
    ASSERT_EQ(messages.size(), 6u);
    // The zone glued to the time still gives the minute.
    EXPECT_EQ(messages[0].receivedAt, Date::fromUnix(978307260));
    EXPECT_EQ(messages[0].bodyText, "bar\r\n");
    EXPECT_NE(messages[1].bodyText.find("This message has a Content-Type: header with no subtype."), std::string::npos);
    EXPECT_EQ(messages[1].from, (EmailAddress{"bbb@ddd.com", "John X. Doe"}));  // the server reads the comment
    // Placeholders for a null sender or a bare local part are no address.
    EXPECT_EQ(messages[2].from, (EmailAddress{"", "MAILER DAEMON"}));
    EXPECT_EQ(messages[3].from, (EmailAddress{"foo", std::nullopt}));
    EXPECT_EQ(messages[3].to, (std::vector<EmailAddress>{EmailAddress{"baz", std::nullopt}}));
    EXPECT_EQ(messages[4].bodyText, "counter to RFC 5322, there's no separating newline here\r\n");
    EXPECT_NE(messages[5].bodyText.find("Send Ppp mailing list submissions to"), std::string::npos);
    const auto domainRule = rule({RuleClause::from(AddressMatch::makeDomain("missing_domain")),
                                  RuleClause::to(AddressMatch::makeDomain("missing_domain"))});
    for (const auto& m : messages) EXPECT_FALSE(RuleEngine::firstMatch(m, {domainRule})) << m.id.value;
}

// Mail no reader takes as it was meant (NUL and control bytes in the header, a header line of
// 200,000 bytes, no header at all, nothing at all, 8-bit addresses, a broken multipart) never
// stops a poll: every message is handed out and the cursor moves past them all.
TEST_F(DovecotIMAPTest, HostileMailNeverStopsAPoll) {
    const std::vector<std::string> hostile{
        std::string("Subject: a\0b\r\nFrom: x\0y@z\r\n\r\nbody\r\n", 34),
        "Subject: \x01\x1b[31m\x7f\r\nFrom: \xff\xfe@\xfd.example\r\nTo: <\x80>\r\n\r\nbody\r\n",
        "Subject: " + std::string(200000, 'a') + "\r\n\r\nbody\r\n",
        "just a body\r\n",
        "",
        "Content-Type: multipart/mixed; boundary=\"\"\r\nSubject: {5}\r\n\r\n--\r\n{99999}\r\n--\r\n",
        rfc822(mail("after")),
    };
    InMemoryStorageClient storage;
    Account account = provider->account();
    account.syncCursorRaw = provider->fetchNewMessages(std::nullopt).newCursor.raw;
    storage.insertAccount(account);
    for (const auto& m : hostile) deliver(m);
    EXPECT_EQ(pollAccount(account.id, storage, *provider, [](const ScannerEvent&) {}, &Date::now),
              (PollSummary{static_cast<int64_t>(hostile.size()), 0}));
    EXPECT_EQ(cursorUID(SyncCursor{*findAccount(storage, account.id)->syncCursorRaw}), std::to_string(hostile.size()));
}

// What a body rule reads of new mail as the poll fetches it: the message's own text, never an
// attachment, and a text part up to its bound, its end included.
TEST_F(DovecotIMAPTest, ABodyRuleOfThePollReadsTheMessagesTextNotItsAttachments) {
    const auto htmlWithNotes = [](const std::string& subject) {
        return "From: shop@garden.example\r\nTo: me@home.example\r\nSubject: " + subject +
               "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n"
               "<html><body><p>Spring sale on garden tools</p></body></html>\r\n--b\r\n"
               "Content-Type: text/plain; charset=utf-8; name=notes.txt\r\n"
               "Content-Disposition: attachment; filename=notes.txt\r\n\r\n"
               "Meeting notes: quarterly figures\r\n--b--\r\n";
    };
    std::string letter;
    for (int line = 0; letter.size() < 300 * 1024; ++line)
        letter += "Line " + std::to_string(line) + " of this week's stories, offers and news from our shop.\r\n";
    letter += "To stop these letters, reply STOP-WEEKLY.\r\n";
    const std::string newsletter =
        "From: news@shop.example\r\nTo: me@home.example\r\nSubject: newsletter\r\n"
        "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
        letter + "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>This week</p>\r\n--a--\r\n";
    struct Case {
        const char* name;
        std::string message;
        std::string phrase;
        bool caught;
    };
    const std::vector<Case> cases{
        {"html text beside a .txt attachment", htmlWithNotes("html text"), "garden tools", true},
        {"a .txt attachment", htmlWithNotes("attachment"), "quarterly figures", false},
        {"the end of a 300 KiB text part", newsletter, "stop-weekly", true},
        {"a text whose boundary the server cannot read",
         "From: board@club.example\r\nTo: me@home.example\r\nSubject: agenda\r\n"
         "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary*=utf-8''b%2Dx\r\n\r\n--b-x\r\n"
         "Content-Type: text/plain\r\n\r\nThe agenda, point by point\r\n--b-x--\r\n",
         "point by point", true},
    };
    InMemoryStorageClient storage;
    const Account account = storedWithBaseline(storage);
    for (const auto& c : cases) {
        const auto r = rule({RuleClause::bodyContains(c.phrase)});
        storage.insertRule(r);
        deliver(c.message);
        EXPECT_EQ(poll(storage, account),
                  (PollSummary{1, c.caught ? 1 : 0}))
            << c.name;
        storage.deleteRule(r.id);
    }
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"agenda", "html text", "newsletter"}));
}

// Drops the connection as the texts of new mail come in, `drops` times.
class DroppedTexts : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    int drops = 0;

    std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID from,
                                                              const std::function<bool()>& textsWanted) override {
        return dropping(inner_->fetchNewMessageInfosWithTexts(from, textsWanted));
    }
    std::map<UID, std::string> fetchBodyTexts(const UIDSet& uids) override {
        return dropping(inner_->fetchBodyTexts(uids));
    }

private:
    template <class T>
    T dropping(T answer) {
        if (drops > 0) {
            --drops;
            throw std::runtime_error("connection reset while reading the answer");
        }
        return answer;
    }
};

// A poll whose body fetch fails, its retry on a new connection too, keeps its cursor: the next
// poll triages the same mail.
TEST_F(DovecotIMAPTest, APollWhoseBodiesDidNotComeTriagesItsMailNextTime) {
    auto client = std::make_shared<DroppedTexts>(makeClient());
    provider = makeProvider(user, client);
    InMemoryStorageClient storage;
    const Account account = storedWithBaseline(storage);
    storage.insertRule(rule({RuleClause::bodyContains("cheap pills")}));
    deliver(rfc822(mail("spam", "x@pills.example", "Buy cheap pills now")));
    client->drops = 2;

    EXPECT_ANY_THROW(poll(storage, account));
    EXPECT_EQ(findAccount(storage, account.id)->syncCursorRaw, account.syncCursorRaw);

    EXPECT_EQ(poll(storage, account),
              (PollSummary{1, 1}));
    EXPECT_EQ(subjectsIn("Junk"), std::vector<std::string>{"spam"});
    EXPECT_TRUE(subjectsIn("INBOX").empty());
}

// Counts what a poll asks of the client for new mail and the settling of its moves.
class CountingPollCommands : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    std::map<std::string, int> commands;

    std::vector<MessageSummary> fetchNewMessageInfos(UID from) override {
        ++commands["envelopes"];
        return inner_->fetchNewMessageInfos(from);
    }
    std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID from,
                                                              const std::function<bool()>& textsWanted) override {
        ++commands["envelopes with structures"];
        return inner_->fetchNewMessageInfosWithTexts(from, textsWanted);
    }
    std::map<UID, std::string> fetchBodyTexts(const UIDSet& uids) override {
        ++commands["structures"];
        return inner_->fetchBodyTexts(uids);
    }
    std::optional<SelectionStatus> statusOf(const std::string& mailbox) override {
        ++commands["STATUS " + mailbox];
        return inner_->statusOf(mailbox);
    }
};

// Where a rule reads bodies, the structures of new mail come with its envelopes; and the junk
// folder's STATUS, which settling a cut move needs, comes with the session, not inside a poll.
TEST_F(DovecotIMAPTest, APollForABodyRuleTakesTheStructuresWithTheEnvelopes) {
    auto client = std::make_shared<CountingPollCommands>(makeClient());
    provider = makeProvider(user, client);
    InMemoryStorageClient storage;
    const Account account = storedWithBaseline(storage);
    storage.insertRule(rule({RuleClause::bodyContains("cheap pills")}));
    deliver(rfc822(mail("spam", "x@pills.example", "Buy cheap pills now")));
    deliver(rfc822(mail("ham", "friend@home.example", "See you")));
    client->commands.clear();

    EXPECT_EQ(poll(storage, account),
              (PollSummary{2, 1}));

    EXPECT_EQ(client->commands, (std::map<std::string, int>{{"envelopes with structures", 1}}));
    EXPECT_EQ(subjectsIn("Junk"), std::vector<std::string>{"spam"});
}

TEST_F(DovecotIMAPTest, SearchByEveryClauseKind) {
    deliverAndFetch({rfc822(TestMail{"deals@shop.example", "Mega Shop", {"me@home.example"}, "Weekly deals", "cheap"}),
                     rfc822(TestMail{"friend@home.example", "Old Friend", {"list@lists.example"}, "Grüße aus Köln",
                                     "unsubscribe here"}),
                     rfc822(TestMail{"boss@work.example", std::nullopt, {"me@home.example"}, "Report \"Q3\"", "numbers"})});
    struct Case {
        RuleClause clause;
        std::vector<std::string> subjects;
    };
    const std::vector<Case> cases = {
        {RuleClause::from(AddressMatch::makeExact("deals@shop.example")), {"Weekly deals"}},
        {RuleClause::from(AddressMatch::makeDomain("home.example")), {"Grüße aus Köln"}},
        {RuleClause::to(AddressMatch::makeExact("list@lists.example")), {"Grüße aus Köln"}},
        {RuleClause::to(AddressMatch::makeDomain("home.example")), {"Report \"Q3\"", "Weekly deals"}},
        {RuleClause::fromNameContains("Mega"), {"Weekly deals"}},
        {RuleClause::subjectContains("grüße"), {"Grüße aus Köln"}},
        {RuleClause::subjectContains("\"Q3\""), {"Report \"Q3\""}},
        {RuleClause::bodyContains("unsubscribe"), {"Grüße aus Köln"}},
        {RuleClause::subjectContains("nothing like this"), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const auto& m : provider->searchInbox(rule({c.clause}))) found.push_back(m.subject);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.subjects) << toJson(c.clause, JsonStyle::local).dump();
    }
    // "all" needs every clause.
    const auto both = provider->searchInbox(rule({RuleClause::to(AddressMatch::makeDomain("home.example")),
                                                  RuleClause::bodyContains("numbers")},
                                                 RuleDestination::spam(), Combinator::all));
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].subject, "Report \"Q3\"");
}

TEST_F(DovecotIMAPTest, ADomainRuleFindsSubdomainSendersAsPollingWould) {
    deliverAndFetch({rfc822(mail("plain", "a@shop.example")), rfc822(mail("subdomain", "b@mail.shop.example")),
                     rfc822(mail("lookalike", "c@myshop.example")), rfc822(mail("other", "d@other.example"))});
    const auto r = rule({RuleClause::from(AddressMatch::makeDomain("shop.example"))});
    std::vector<std::string> found;
    for (const auto& m : provider->searchInbox(r)) {
        EXPECT_TRUE(RuleEngine::firstMatch(m, {r})) << m.subject;
        found.push_back(m.subject);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"plain", "subdomain"}));
}

// Counts which kind of move command goes out.
class CountingMoves : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    int saved = 0, listed = 0;
    std::optional<std::vector<UID>> searchSaving(const IMAPSearchCriteria& c) override { return inner_->searchSaving(c); }
    CopyUIDs moveSaved(const std::string& m) override {
        ++saved;
        return inner_->moveSaved(m);
    }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        ++listed;
        return inner_->moveMessages(u, m);
    }
};

TEST_F(DovecotIMAPTest, SearchResultsTheRuleEngineKeepsWholeMoveAsTheServersSavedResult) {
    deliverAndFetch({rfc822(mail("a", "a@shop.example")), rfc822(mail("keep", "x@home.example")),
                     rfc822(mail("b", "b@mail.shop.example")), rfc822(mail("lookalike", "c@myshop.example"))});
    auto counting = std::make_shared<CountingMoves>(makeClient());
    auto p = makeProvider(user, counting, nullptr, provider->account());
    struct Case {
        RuleClause clause;
        int saved, listed;
        std::vector<std::string> junk;
    };
    // The lookalike is found by the server and dropped by the rule engine: "$" is not the set.
    for (const auto& c : {Case{RuleClause::from(AddressMatch::makeDomain("shop.example")), 0, 1, {"a", "b"}},
                          Case{RuleClause::subjectContains("lookalike"), 1, 1, {"a", "b", "lookalike"}}}) {
        std::vector<MessageID> ids;
        for (const auto& m : p->searchInbox(rule({c.clause}))) ids.push_back(m.id);
        p->moveToSpam(ids);
        EXPECT_EQ(counting->saved, c.saved);
        EXPECT_EQ(counting->listed, c.listed);
        EXPECT_EQ(subjectsIn("Junk"), c.junk);
    }
    p->restoreFromSpam(MessageID{ProviderKind::imap, "4"});  // moved with "$": COPYUID still known
    EXPECT_EQ(subjectsIn("INBOX"), (std::vector<std::string>{"keep", "lookalike"}));
}

// Writes the messages straight into the user's maildir (a `doveadm save` each would take far
// longer); Dovecot takes them in at its next look at INBOX, in this order.
void fillInbox(const DovecotUser& user, const std::vector<std::string>& messages) {
    const auto maildir = server().makeMaildir(user.name);
    for (size_t i = 0; i < messages.size(); ++i) {
        server().putFile(maildir / "cur" / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.fill:2,"),
                         messages[i]);
    }
}

// With ten-digit UIDs, a few hundred scattered matches make a UID set longer than any command
// line the server takes; the rule is still previewed and applied whole.
TEST_F(DovecotIMAPTest, ARuleCatchingHundredsOfScatteredMessagesIsPreviewedAndAppliedWhole) {
    constexpr int count = 1600;
    server().doveadm({"mailbox", "update", "-u", user.name, "--min-next-uid", "3000000000", "INBOX"});
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(rfc822(mail("m" + std::to_string(i), i % 2 == 0 ? "deals@promo.example" : "friend@home.example")));
    fillInbox(user, messages);
    const auto account = provider->account();
    const auto promo = rule({RuleClause::from(AddressMatch::makeDomain("promo.example"))});
    auto storage = std::make_shared<InMemoryStorageClient>();
    storage->insertAccount(account);
    LocalBackend backend(storage, {{account.id, std::shared_ptr<IMAPMailProvider>(std::move(provider))}}, nullptr,
                         nullptr, 120);
    const auto caught = backend.persistRule(promo);
    ASSERT_GT(11 * count / 2, static_cast<int>(DovecotServer::maxLineLength));  // ", 3000000123" per match

    EXPECT_EQ(backend.previewRule(caught), count / 2);
    EXPECT_EQ(backend.applyRuleNow(caught).movedCount, count / 2);
    EXPECT_EQ(server().uids(user.name, "Junk").size(), static_cast<size_t>(count / 2));
    EXPECT_EQ(server().uids(user.name, "INBOX").size(), static_cast<size_t>(count / 2));
}

TEST_F(DovecotIMAPTest, MovesToJunkAndToAFolderCreatedOnDemand) {
    const auto messages = deliverAndFetch({rfc822(mail("spam one")), rfc822(mail("spam two")), rfc822(mail("keep")),
                                           rfc822(mail("receipt"))});
    ASSERT_EQ(messages.size(), 4u);
    provider->moveToSpam({messages[0].id, messages[1].id, MessageID{ProviderKind::imap, "junk-id"}});
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"spam one", "spam two"}));

    // The poll step's create-and-retry, on the server's real refusal.
    const std::string folder = "Büro & \"Belege\"";
    try {
        provider->moveToFolder({messages[3].id}, folder);
        FAIL() << "moved into a folder that does not exist";
    } catch (const std::exception& e) {
        EXPECT_TRUE(isMissingFolderError(e)) << describe(e);
        EXPECT_NE(describe(e).find("[TRYCREATE]"), std::string::npos) << describe(e);
    }
    provider->createFolder(folder);
    provider->createFolder(folder);  // already there: fine
    provider->moveToFolder({messages[3].id}, folder);
    EXPECT_EQ(subjectsIn(folder), std::vector<std::string>{"receipt"});
    EXPECT_EQ(subjectsIn("INBOX"), std::vector<std::string>{"keep"});
    const auto folders = provider->listFolders();
    EXPECT_EQ(folders, std::vector<std::string>{folder});
}

TEST_F(DovecotIMAPTest, ThePollStepCreatesAMissingFolderAndMovesIntoIt) {
    IMAPMailProvider& shared = *provider;
    const auto account = shared.account();
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    storage.insertRule(rule({RuleClause::subjectContains("Rechnung")}, RuleDestination::folder("Belege/2026 Büro")));
    const auto noEvents = [](const ScannerEvent&) {};
    const auto now = [] { return Date::now(); };
    EXPECT_EQ(pollAccount(account.id, storage, shared, noEvents, now).fetched, 0);  // baseline
    deliver(rfc822(mail("Ihre Rechnung")));
    deliver(rfc822(mail("Hallo")));
    const auto summary = pollAccount(account.id, storage, shared, noEvents, now);
    EXPECT_EQ(summary.fetched, 2);
    EXPECT_EQ(summary.autoMoved, 1);
    EXPECT_EQ(subjectsIn("Belege/2026 Büro"), std::vector<std::string>{"Ihre Rechnung"});
    EXPECT_EQ(subjectsIn("INBOX"), std::vector<std::string>{"Hallo"});
    const auto log = storage.listLogEntries(account.id, 10);
    ASSERT_EQ(log.size(), 1u);
    shared.restoreFromFolder(log[0].messageID, "Belege/2026 Büro");
    EXPECT_EQ(subjectsIn("INBOX"), (std::vector<std::string>{"Hallo", "Ihre Rechnung"}));
}

TEST_F(DovecotIMAPTest, RestoreMovesBackExactlyTheMovedMessageAlsoAfterARestart) {
    const auto messages = deliverAndFetch({rfc822(mail("first")), rfc822(mail("second")), rfc822(mail("third"))});
    ASSERT_EQ(messages.size(), 3u);
    const auto journalPath =
        std::filesystem::temp_directory_path() / ("qh-imap-journal-" + UUID::random().uuidString());
    provider = makeProvider(user, nullptr, std::make_shared<FileMoveJournal>(journalPath.string()));
    provider->moveToSpam({messages[0].id, messages[1].id});
    provider->createFolder("Projects");
    provider->moveToFolder({messages[2].id}, "Projects");
    // Junk UID 3 now belongs to a message that never was in this INBOX under UID 3.
    deliver(rfc822(mail("stranger")), "Junk");
    ASSERT_EQ(server().uids(user.name, "Junk"), (std::vector<unsigned>{1, 2, 3}));

    // A new process: new connection, journal read back from its file.
    auto restarted = makeProvider(user, nullptr, std::make_shared<FileMoveJournal>(journalPath.string()),
                                  provider->account());
    restarted->restoreFromSpam(messages[1].id);
    restarted->restoreFromFolder(messages[2].id, "Projects");
    EXPECT_EQ(subjectsIn("INBOX"), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"first", "stranger"}));
    EXPECT_TRUE(subjectsIn("Projects").empty());

    // Restored already (a row that still said "In Spam"): back in INBOX, nothing is moved again.
    for (const auto& id : {messages[1].id, messages[2].id}) EXPECT_NO_THROW(restarted->restoreFromSpam(id));
    EXPECT_EQ(subjectsIn("INBOX"), (std::vector<std::string>{"second", "third"}));
    // Never moved: no record says what to look for in Junk.
    try {
        restarted->restoreFromSpam(MessageID{ProviderKind::imap, "77"});
        ADD_FAILURE() << "restored 77";
    } catch (const IMAPProviderError& e) {
        EXPECT_EQ(e.description(), "unexpectedResponse(\"Cannot look for message 77 in Junk: no record of its move\")");
    }
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"first", "stranger"}));
    // The provider is back on INBOX and keeps working.
    EXPECT_EQ(restarted->listInbox().size(), 2u);
    restarted->restoreFromSpam(messages[0].id);
    EXPECT_EQ(subjectsIn("Junk"), std::vector<std::string>{"stranger"});
    std::filesystem::remove(journalPath);
}

TEST_F(DovecotIMAPTest, AKickedSessionIsReopenedAndTheOperationRunAgain) {
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    deliver(rfc822(mail("after the kick")));
    server().kick(user.name);
    const auto batch = provider->fetchNewMessages(baseline.newCursor);
    ASSERT_EQ(batch.messages.size(), 1u);
    server().kick(user.name);
    provider->moveToSpam({batch.messages[0].id});
    EXPECT_EQ(subjectsIn("Junk"), std::vector<std::string>{"after the kick"});
    server().kick(user.name);
    EXPECT_TRUE(provider->listInbox().empty());
}

// Forwards to a real client and counts its SELECTs.
class CountingSelects : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    int selects = 0;
    SelectionStatus selectMailbox(const std::string& name) override {
        ++selects;
        return inner_->selectMailbox(name);
    }
};

TEST_F(DovecotIMAPTest, PollsAskTheSelectedInboxWithNoopAndFollowAChangedUIDValidityAndAKick) {
    auto counting = std::make_shared<CountingSelects>(makeClient());
    provider = makeProvider(user, counting);
    const auto subjects = [](const FetchedBatch& batch) {
        std::vector<std::string> out;
        for (const auto& m : batch.messages) out.push_back(m.subject);
        return out;
    };
    const auto baseline = provider->fetchNewMessages(std::nullopt);
    deliver(rfc822(mail("first")));
    const auto first = provider->fetchNewMessages(baseline.newCursor);
    EXPECT_EQ(subjects(first), std::vector<std::string>{"first"});
    EXPECT_TRUE(provider->fetchNewMessages(first.newCursor).messages.empty());
    EXPECT_EQ(counting->selects, 1);  // the connection's own

    // INBOX gets a new UIDVALIDITY while this session has it selected.
    server().doveadm({"mailbox", "update", "-u", user.name, "--uid-validity", "12345", "INBOX"});
    deliver(rfc822(mail("second")));
    const auto second = provider->fetchNewMessages(first.newCursor);
    EXPECT_TRUE(second.newCursor.raw.starts_with("12345:")) << second.newCursor.raw;
    const auto after = subjects(second);
    EXPECT_NE(std::find(after.begin(), after.end(), "second"), after.end());
    EXPECT_GT(counting->selects, 1);

    // The server ends the session between polls.
    const int selectsBefore = counting->selects;
    server().kick(user.name);
    deliver(rfc822(mail("third")));
    const auto third = provider->fetchNewMessages(second.newCursor);
    EXPECT_EQ(subjects(third), std::vector<std::string>{"third"});
    EXPECT_TRUE(third.newCursor.raw.starts_with("12345:")) << third.newCursor.raw;
    EXPECT_EQ(counting->selects, selectsBefore + 1);
    EXPECT_TRUE(provider->fetchNewMessages(third.newCursor).messages.empty());
    EXPECT_EQ(counting->selects, selectsBefore + 1);
}

// The inbox page reloads on every visit: while INBOX stays selected a load asks with NOOP, and the
// page follows what another client expunged and delivered meanwhile.
TEST_F(DovecotIMAPTest, TheInboxPageReloadsWithoutSelectingAndFollowsAnotherClientsChanges) {
    const auto subject = [](int i) { return "<" + std::to_string(i) + ">"; };
    std::vector<std::string> inbox;  // subjects in INBOX order
    std::vector<std::string> messages;
    for (int i = 0; i < 60; ++i) {
        inbox.push_back(subject(i));
        messages.push_back(rfc822(mail(subject(i))));
    }
    fillInbox(user, messages);
    auto counting = std::make_shared<CountingSelects>(makeClient());
    provider = makeProvider(user, counting);
    const auto expunge = [&](int i) {
        server().doveadm({"expunge", "-u", user.name, "mailbox", "INBOX", "subject", subject(i)});
        inbox.erase(std::find(inbox.begin(), inbox.end(), subject(i)));
    };
    const auto deliverNew = [&](int i) {
        deliver(rfc822(mail(subject(i))));
        inbox.push_back(subject(i));
    };
    struct Case {
        std::string label;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"first load", [] {}},
        {"second load", [] {}},
        {"expunged at the top, in the page and below it",
         [&] {
             for (int i : {59, 30, 0}) expunge(i);
         }},
        {"delivered", [&] { deliverNew(100); }},
        {"expunged and delivered",
         [&] {
             expunge(58);
             expunge(12);
             deliverNew(101);
             deliverNew(102);
         }},
    };
    for (const auto& c : cases) {
        c.change();
        std::vector<std::string> page;
        for (const auto& m : provider->listInbox()) page.push_back(m.subject);
        std::vector<std::string> newest(inbox.end() - std::min<std::ptrdiff_t>(50, std::ssize(inbox)), inbox.end());
        std::sort(page.begin(), page.end());
        std::sort(newest.begin(), newest.end());
        EXPECT_EQ(page, newest) << c.label;
        EXPECT_EQ(counting->selects, 1) << c.label << ": only the connection's own SELECT";
    }
}

// Forwards to a real client and kicks the user's sessions right before the first move.
class KickBeforeMove : public test::ForwardingIMAPClient {
public:
    KickBeforeMove(std::shared_ptr<IMAPClient> inner, std::string user)
        : ForwardingIMAPClient(std::move(inner)), user_(std::move(user)) {}
    int kicks = 0;

    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        if (kicks++ == 0) server().kick(user_);
        return inner_->moveMessages(u, m);
    }

private:
    std::string user_;
};

TEST_F(DovecotIMAPTest, ASessionKickedInTheMiddleOfAMoveIsReopenedAndTheMoveDone) {
    const auto messages = deliverAndFetch({rfc822(mail("a")), rfc822(mail("b"))});
    ASSERT_EQ(messages.size(), 2u);
    auto kicking = std::make_shared<KickBeforeMove>(makeClient(), user.name);
    auto p = makeProvider(user, kicking);
    p->listFolders();  // connected; the kick hits the session inside moveToSpam
    p->moveToSpam({messages[0].id, messages[1].id});
    EXPECT_EQ(kicking->kicks, 2);
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"a", "b"}));
    p->restoreFromSpam(messages[1].id);
    EXPECT_EQ(subjectsIn("INBOX"), std::vector<std::string>{"b"});
}

// Kicks the user's sessions right before each of the next `kicks` moves, so that the provider's
// own reconnect meets a second loss.
class KicksBeforeMoves : public test::ForwardingIMAPClient {
public:
    KicksBeforeMoves(std::shared_ptr<IMAPClient> inner, std::string user)
        : ForwardingIMAPClient(std::move(inner)), user_(std::move(user)) {}
    int kicks = 0;

    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        if (kicks > 0) {
            --kicks;
            server().kick(user_);
        }
        return inner_->moveMessages(u, m);
    }

private:
    std::string user_;
};

// A rule apply an earlier run left unfinished, whose move loses the connection twice in the next
// run's first poll, fails that poll and is finished by the poll after it.
TEST_F(DovecotIMAPTest, AnUnfinishedApplyWhoseMoveLosesTheConnectionIsFinishedByTheNextPoll) {
    auto kicking = std::make_shared<KicksBeforeMoves>(makeClient(), user.name);
    provider = makeProvider(user, kicking);
    // In the inbox before the rule was made: only the apply moves them, not a poll's rules.
    for (int i = 0; i < 3; ++i) deliver(rfc822(mail("offer " + std::to_string(i), "deals@promo.example")));
    InMemoryStorageClient storage;
    const auto account = storedWithBaseline(storage);
    const auto promo = rule({RuleClause::from(AddressMatch::makeDomain("promo.example"))});
    storage.insertRule(promo);
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    FileMoveIntentLog(path.string()).beginApply(promo.id, account.id);  // the run that was killed
    FileMoveIntentLog intents(path.string());
    std::vector<ScannerEvent> events;
    const auto pollNext = [&] {
        return pollAccount(account.id, storage, *provider, [&](const ScannerEvent& e) { events.push_back(e); },
                           &Date::now, &intents);
    };

    kicking->kicks = 2;
    try {
        pollNext();
        ADD_FAILURE() << "the poll did not fail";
    } catch (const std::exception& e) {
        EXPECT_FALSE(refusedForGood(e)) << describe(e);
    }
    EXPECT_EQ(kicking->kicks, 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), 1u);
    EXPECT_EQ(server().uids(user.name, "INBOX").size(), 3u);

    EXPECT_EQ(pollNext().autoMoved, 3);
    EXPECT_EQ(server().uids(user.name, "Junk").size(), 3u);
    EXPECT_TRUE(server().uids(user.name, "INBOX").empty());
    EXPECT_TRUE(FileMoveIntentLog(path.string()).inheritedApplies(account.id).empty());
    std::filesystem::remove(path);
}

// Loses the answer of the first move and never connects again, as a process killed while the
// server moved; or counts the commands a provider sends.
class LostMoveAnswer : public test::ForwardingIMAPClient {
public:
    LostMoveAnswer(std::shared_ptr<IMAPClient> inner, bool losesAnswer)
        : ForwardingIMAPClient(std::move(inner)), losesAnswer_(losesAnswer) {}
    std::map<std::string, int> commands;

    void connect() override {
        if (gone_) throw std::runtime_error("the process is gone");
        inner_->connect();
    }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        auto copied = counted("move", [&] { return inner_->moveMessages(u, m); });
        if (losesAnswer_) {
            gone_ = true;
            throw std::runtime_error("connection reset while reading the answer");
        }
        return copied;
    }
    SelectionStatus selectMailbox(const std::string& n) override {
        return counted("select", [&] { return inner_->selectMailbox(n); });
    }
    std::optional<SelectionStatus> noop() override {
        return counted("noop", [&] { return inner_->noop(); });
    }
    std::vector<MessageSummary> fetchMessageInfos(const UIDSet& u, bool b) override {
        return counted("fetch", [&] { return inner_->fetchMessageInfos(u, b); });
    }
    std::vector<MessageKey> fetchMessageIDs(UIDRange r, bool a) override {
        lowestAsked = std::min(lowestAsked, r.lower);
        return counted("fetch Message-IDs", [&] { return inner_->fetchMessageIDs(r, a); });
    }
    UID lowestAsked = maxUID;
    std::vector<UID> searchMessageID(const std::string& m) override {
        return counted("search Message-ID", [&] { return inner_->searchMessageID(m); });
    }
    std::vector<UID> search(const IMAPSearchCriteria& c) override {
        return counted("search", [&] { return inner_->search(c); });
    }

private:
    template <class F>
    auto counted(const std::string& name, F&& f) -> decltype(f()) {
        ++commands[name];
        return f();
    }
    bool losesAnswer_;
    bool gone_ = false;
};

// Loses the answer of one move command (the `nth`), after the server carried it out.
class LosesOneMoveAnswer : public test::ForwardingIMAPClient {
public:
    LosesOneMoveAnswer(std::shared_ptr<IMAPClient> inner, int nth) : ForwardingIMAPClient(std::move(inner)), nth_(nth) {}
    int moves = 0;
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        auto copied = inner_->moveMessages(u, m);
        if (++moves == nth_) throw std::runtime_error("connection reset while reading the answer");
        return copied;
    }

private:
    int nth_;
};

TEST_F(DovecotIMAPTest, AMoveWhoseAnswerIsLostIsFoundRightAboveTheCopiesOfTheMoveBefore) {
    auto losing = std::make_shared<LosesOneMoveAnswer>(makeClient(), 2);
    provider = makeProvider(user, losing);
    const auto messages = deliverAndFetch({rfc822(mail("a")), rfc822(mail("b"))});
    ASSERT_EQ(messages.size(), 2u);
    auto& p = provider;
    std::vector<MessageID> reported;
    const auto report = [&](const std::vector<MessageID>& ids) { reported.insert(reported.end(), ids.begin(), ids.end()); };
    p->moveReporting({messages[0].id}, std::nullopt, report);
    // The first move's COPYUID says where the next copy will go; the second's answer is lost.
    p->moveReporting({messages[1].id}, std::nullopt, report);
    EXPECT_EQ(losing->moves, 2) << "moved again";
    EXPECT_EQ(sortedValues(reported), sortedValues({messages[0].id, messages[1].id}));
    EXPECT_EQ(subjectsIn("Junk"), (std::vector<std::string>{"a", "b"}));
    p->restoreFromSpam(messages[1].id);
    EXPECT_EQ(subjectsIn("INBOX"), std::vector<std::string>{"b"});
}

TEST_F(DovecotIMAPTest, SettlingAMoveWhoseAnswerWasLostTakesAsFewCommandsForManyMessagesAsForFew) {
    std::map<size_t, std::map<std::string, int>> commandsFor;
    for (size_t count : {size_t{3}, size_t{60}}) {
        const auto owner = server().createUser("settle");
        const auto journalPath =
            std::filesystem::temp_directory_path() / ("qh-settle-journal-" + UUID::random().uuidString());
        // Junk's older mail is not looked at: the copies lie above its UIDNEXT of before the move.
        for (const char* old : {"older", "oldest"}) server().save(owner.name, rfc822(mail(old)), "Junk");
        auto first = makeProvider(owner, std::make_shared<LostMoveAnswer>(makeClient(), true),
                                  std::make_shared<FileMoveJournal>(journalPath.string()));
        const auto baseline = first->fetchNewMessages(std::nullopt);
        for (size_t i = 0; i < count; ++i) server().save(owner.name, rfc822(mail("m" + std::to_string(i))));
        std::vector<MessageID> ids;
        for (const auto& m : first->fetchNewMessages(baseline.newCursor).messages) ids.push_back(m.id);
        ASSERT_EQ(ids.size(), count);
        EXPECT_ANY_THROW(first->moveToSpam(ids));
        ASSERT_EQ(server().uids(owner.name, "Junk").size(), count + 2) << "the server moved them";

        // After the restart, with nothing recorded of where they went.
        auto counting = std::make_shared<LostMoveAnswer>(makeClient(), false);
        auto restarted = makeProvider(
            owner, counting, std::make_shared<FileMoveJournal>(journalPath.string()), first->account());
        restarted->listFolders();
        counting->commands.clear();
        EXPECT_EQ(restarted->findMoved(ids, std::nullopt).size(), count);
        commandsFor[count] = counting->commands;
        EXPECT_EQ(counting->lowestAsked, 3u);
        // Found once: a restore brings back the message asked for.
        restarted->restoreFromSpam(ids.back());
        EXPECT_EQ(server().headerValues(owner.name, "INBOX", "subject"),
                  std::vector<std::string>{"m" + std::to_string(count - 1)});
        std::filesystem::remove(journalPath);
    }
    EXPECT_EQ(commandsFor[3], commandsFor[60]);
    EXPECT_EQ(commandsFor[60]["search Message-ID"], 0);
}

// Loses the answer of the first move after the server carried it out; `meanwhile` runs before
// the loss shows. Once lost, it can refuse to connect again, as a process that died.
class LosesMoveAnswerMeanwhile : public test::ForwardingIMAPClient {
public:
    LosesMoveAnswerMeanwhile(std::shared_ptr<IMAPClient> inner, bool staysDown, std::function<void()> meanwhile)
        : ForwardingIMAPClient(std::move(inner)), staysDown_(staysDown), meanwhile_(std::move(meanwhile)) {}
    int moves = 0;

    void connect() override {
        if (lost_ && staysDown_) throw std::runtime_error("the process is gone");
        inner_->connect();
    }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        ++moves;
        auto copied = inner_->moveMessages(u, m);
        if (lost_) return copied;
        lost_ = true;
        if (meanwhile_) meanwhile_();
        throw std::runtime_error("connection reset while reading the answer");
    }

private:
    bool staysDown_;
    std::function<void()> meanwhile_;
    bool lost_ = false;
};

// With MOVE, mail without a Message-ID whose move answer was lost is found in Junk by what the move
// kept of it and reported once. Twins (mail of the same arrival second and size, told apart only by
// its envelope) stay where they are, unreported: in INBOX, in Junk from before, and in Junk from
// right after the move, above its copies.
TEST_F(DovecotIMAPTest, MailWithoutAMessageIDWhoseMoveAnswerIsLostIsFoundOnceAndTwinsStay) {
    struct Case {
        std::string label;
        bool restart;
    };
    for (const Case& c : {Case{"answer lost, reconnected", false}, Case{"answer lost, restarted", true}}) {
        SCOPED_TRACE(c.label);
        const auto owner = server().createUser("moveid");
        const auto journalPath =
            std::filesystem::temp_directory_path() / ("qh-moveid-journal-" + UUID::random().uuidString());
        const auto maildir = server().makeMaildir(owner.name);
        const time_t second = ::time(nullptr) - 3600;
        int files = 0;
        // Subjects of one length: the same size, and the same arrival second.
        const auto put = [&](const std::string& subject) {
            ASSERT_EQ(subject.size(), 6u);
            const auto path = maildir / "cur" / (std::to_string(second) + ".M" + std::to_string(files++) + "P1.twin:2,");
            server().putFile(path, "From: Sender <someone@shop.example>\r\nTo: me@home.example\r\nSubject: " +
                                       subject + "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nsame body\r\n");
            const timeval times[2] = {{second, 0}, {second, 0}};
            ASSERT_EQ(::utimes(path.c_str(), times), 0);
        };
        const auto toJunk = [&](const std::string& subject) {
            server().doveadm({"move", "-u", owner.name, "Junk", "mailbox", "INBOX", "subject", subject});
        };
        const auto subjects = [&](const std::string& mailbox) {
            auto values = server().headerValues(owner.name, mailbox, "subject");
            std::sort(values.begin(), values.end());
            return values;
        };
        for (const char* s : {"jold-0", "jold-1"}) put(s);
        toJunk("jold-");
        auto losing = std::make_shared<LosesMoveAnswerMeanwhile>(makeClient(), c.restart, [&] {
            for (const char* s : {"late-0", "late-1", "late-2"}) put(s);
            toJunk("late-");
        });
        auto first = makeProvider(owner, losing, std::make_shared<FileMoveJournal>(journalPath.string()));
        const auto baseline = first->fetchNewMessages(std::nullopt);
        for (const char* s : {"spam-0", "keep-0", "spam-1", "jnew-0", "spam-2", "keep-1"}) put(s);
        toJunk("jnew-");
        std::vector<MessageID> moving;
        std::map<std::string, std::string> subjectOf;
        for (const auto& m : first->fetchNewMessages(baseline.newCursor).messages) {
            subjectOf[m.id.value] = m.subject;
            if (m.subject.starts_with("spam")) moving.push_back(m.id);
        }
        ASSERT_EQ(moving.size(), 3u);

        std::vector<MessageID> reported;
        const auto report = [&](const std::vector<MessageID>& ids) {
            reported.insert(reported.end(), ids.begin(), ids.end());
        };
        auto settled = std::move(first);
        if (c.restart) {
            EXPECT_ANY_THROW(settled->moveReporting(moving, std::nullopt, report));
            EXPECT_TRUE(reported.empty());
            auto counting = std::make_shared<LosesMoveAnswerMeanwhile>(makeClient(), false, nullptr);
            settled = makeProvider(owner, counting, std::make_shared<FileMoveJournal>(journalPath.string()),
                                   settled->account());
            reported = settled->findMoved(moving, std::nullopt);
            // A tagging that runs again after the restart moves nothing twice.
            settled->moveReporting(moving, std::nullopt, [](const std::vector<MessageID>&) {});
            EXPECT_EQ(counting->moves, 0);
        } else {
            settled->moveReporting(moving, std::nullopt, report);
        }
        EXPECT_EQ(losing->moves, 1) << "moved again";
        EXPECT_EQ(sortedValues(reported), sortedValues(moving)) << "each moved message reported once";
        EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"keep-0", "keep-1"}));
        EXPECT_EQ(subjects("Junk"), (std::vector<std::string>{"jnew-0", "jold-0", "jold-1", "late-0", "late-1",
                                                               "late-2", "spam-0", "spam-1", "spam-2"}));
        // Each record names the moved message's own copy: a restore brings back exactly it.
        std::vector<std::string> inbox = {"keep-0", "keep-1"};
        for (const auto& id : moving) {
            settled->restoreFromSpam(id);
            inbox.push_back(subjectOf.at(id.value));
            std::sort(inbox.begin(), inbox.end());
            EXPECT_EQ(subjects("INBOX"), inbox);
        }
        EXPECT_EQ(subjects("Junk"),
                  (std::vector<std::string>{"jnew-0", "jold-0", "jold-1", "late-0", "late-1", "late-2"}));
        std::filesystem::remove(journalPath);
    }
}

TEST_F(DovecotIMAPTest, TheClientsOwnFailureOnALostSessionSaysSo) {
    auto client = makeClient();
    client->connect();
    client->login(user.name, user.password);
    client->selectMailbox("INBOX");
    server().kick(user.name);
    try {
        client->selectMailbox("INBOX");
        FAIL() << "a kicked session still answered";
    } catch (const std::exception& e) {
        EXPECT_TRUE(isReconnectableError(e)) << describe(e);
    }
}

TEST_F(DovecotIMAPTest, WritingToADroppedSessionNeverEndsTheProcess) {
    // GMime's start-up (through gpgme) ignores SIGPIPE for the whole process; the client must not
    // depend on that, so this test puts the default back for its own duration.
    MimeText::decodeHeader("start GMime first");
    struct sigaction byDefault {}, previous {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &previous);
    struct Restore {
        struct sigaction& previous;
        ~Restore() { sigaction(SIGPIPE, &previous, nullptr); }
    } restore{previous};
    auto client = makeClient();
    client->connect();
    client->login(user.name, user.password);
    client->selectMailbox("INBOX");
    server().kick(user.name);
    // Every write now meets a closed socket, the TLS close after the failure included.
    for (int i = 0; i < 3; ++i) {
        try {
            client->selectMailbox("INBOX");
            ADD_FAILURE() << "a kicked session still answered";
        } catch (const std::exception& e) {
            EXPECT_TRUE(isReconnectableError(e)) << describe(e);
        }
    }
    client->disconnect();
    // The provider reconnects over the same kind of loss.
    provider->listInbox();
    server().kick(user.name);
    EXPECT_TRUE(provider->listInbox().empty());
}

std::string capabilitiesWithoutMove(bool uidplus = true) {
    return DovecotServer::capabilitiesWithout(uidplus ? std::vector<std::string>{"MOVE"}
                                                      : std::vector<std::string>{"MOVE", "UIDPLUS"});
}

TEST(DovecotWithoutMove, MovesAndRestoresWithCopyStoreAndExpunge) {
    // A server of its own that names every capability Dovecot has but MOVE.
    auto plain = DovecotServer::start(capabilitiesWithoutMove());
    const auto user = plain->createUser("nomove");
    auto client = std::make_shared<PostlynIMAPClient>(
        "127.0.0.1", plain->port(), IMAPConnectionOptions{IMAPSecurity::tls, plain->caFile(), 10});
    IMAPMailProvider p(imapAccount(user), IMAPCredentials{"127.0.0.1", plain->port(), user.name, user.password}, client);
    {
        // The server names SEARCHRES but not MOVE: the client sees no MOVE, so it saves no result.
        PostlynIMAPClient probe("127.0.0.1", plain->port(), IMAPConnectionOptions{IMAPSecurity::tls, plain->caFile(), 10});
        probe.connect();
        probe.login(user.name, user.password);
        probe.selectMailbox("INBOX");
        EXPECT_FALSE(probe.searchSaving(IMAPSearchCriteria::subject("one")).has_value());
        probe.disconnect();
    }
    const auto baseline = p.fetchNewMessages(std::nullopt);
    for (const char* subject : {"one", "two", "three"}) plain->save(user.name, rfc822(mail(subject)));
    const auto batch = p.fetchNewMessages(baseline.newCursor);
    ASSERT_EQ(batch.messages.size(), 3u);
    p.moveToSpam({batch.messages[0].id, batch.messages[2].id});
    auto sorted = [&](const std::string& mailbox) {
        auto values = plain->headerValues(user.name, mailbox, "subject");
        std::sort(values.begin(), values.end());
        return values;
    };
    EXPECT_EQ(sorted("Junk"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(sorted("INBOX"), std::vector<std::string>{"two"});
    p.restoreFromSpam(batch.messages[2].id);  // found through COPYUID of the copy
    EXPECT_EQ(sorted("INBOX"), (std::vector<std::string>{"three", "two"}));
    EXPECT_TRUE(p.fetchNewMessages(batch.newCursor).messages.empty());
    plain->stop();
}

// The tests' server without MOVE, started once for this program.
DovecotServer& withoutMove() {
    static const auto server = DovecotServer::start(capabilitiesWithoutMove());
    return *server;
}

// Cuts a move on a server without MOVE between its copy and its expunge, once: the session is
// kicked, either after the copy with its answer lost or right before the expunge. Once cut, it
// can refuse to connect again, as a process that died would never reconnect.
class CutBetweenCopyAndExpunge : public test::ForwardingIMAPClient {
public:
    // `expungeRefused`: the server answers every expunge with NO while armed, and the session
    // stays. `beforeCopy`: kicked before the copy is sent. `afterMark`: kicked once the expunge
    // has marked the messages \Deleted.
    enum class Cut { copyAnswerLost, beforeExpunge, expungeRefused, beforeCopy, afterMark };
    CutBetweenCopyAndExpunge(std::shared_ptr<IMAPClient> inner, DovecotServer& server, std::string user,
                             Cut cut, bool staysDown)
        : ForwardingIMAPClient(std::move(inner)),
          server_(server),
          user_(std::move(user)),
          cut_(cut),
          staysDown_(staysDown) {}
    int copies = 0, moves = 0, refused = 0;
    bool armed = true;  // cuts only while armed
    int refusesAtMost = -1;  // how many expunges `expungeRefused` refuses; -1: every one while armed
    // `expungeRefused` lets all but the lowest UID of an expunge go, answering as the client does
    // an OK that left some; one of a single message it refuses whole.
    bool keepsPart = false;

    void connect() override {
        if (cutDone_ && staysDown_) throw std::runtime_error("the process is gone");
        inner_->connect();
    }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        ++moves;
        if (!armed || cutDone_ || inner_->canMove()) return inner_->moveMessages(u, m);
        // What the client's own move does without MOVE, cut in the same place.
        auto copied = copyMessages(u, m);
        expungeMessages(u, {});
        return copied;
    }
    CopyUIDs copyMessages(const UIDSet& u, const std::string& m) override {
        if (cut_ == Cut::beforeCopy && armed && !cutDone_) {
            cutNow();
            throw std::runtime_error("connection reset while sending the command");
        }
        ++copies;
        auto copied = inner_->copyMessages(u, m);
        if (cut_ == Cut::copyAnswerLost && armed && !cutDone_) {
            cutNow();
            throw std::runtime_error("connection reset while reading the answer");
        }
        return copied;
    }
    void expungeMessages(const UIDSet& u, const UnmarkingHook& h) override {
        if (cut_ == Cut::beforeExpunge && armed && !cutDone_) cutNow();
        if (cut_ == Cut::expungeRefused && armed && (refusesAtMost < 0 || refused < refusesAtMost)) {
            ++refused;
            if (keepsPart && u.size() > 1) {
                inner_->expungeMessages(UIDSet(std::next(u.begin()), u.end()), h);
                throw ExpungeKeptError("expunge", "OK, yet 1 of " + std::to_string(u.size()) + " messages are still there",
                                       {}, 1);
            }
            throw IMAPLibraryError("expunge", "NO", "NOPERM", "Permission denied");
        }
        if (cut_ == Cut::afterMark && armed && !cutDone_) {
            inner_->markDeleted(u, true);
            cutNow();
            throw std::runtime_error("connection reset while reading the answer");
        }
        inner_->expungeMessages(u, h);
    }

private:
    void cutNow() {
        cutDone_ = true;
        server_.kick(user_);
    }
    DovecotServer& server_;
    std::string user_;
    Cut cut_;
    bool staysDown_;
    bool cutDone_ = false;
};

TEST(DovecotWithoutMove, AMoveCutBetweenCopyAndExpungeIsFinishedWithOneCopyInTheDestination) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    struct Case {
        std::string label;
        Cut cut;
        bool restart;  // the provider never reconnects; a new one over the same journal settles
        bool plainMove = false;  // moveToSpam, which reports nothing
    };
    for (const Case& c :
         {Case{"answer of the copy lost, reconnected", Cut::copyAnswerLost, false},
          Case{"cut before the expunge, reconnected", Cut::beforeExpunge, false},
          Case{"answer of the copy lost, reconnected, plain move", Cut::copyAnswerLost, false, true},
          Case{"cut before the expunge, reconnected, plain move", Cut::beforeExpunge, false, true},
          Case{"answer of the copy lost, restarted", Cut::copyAnswerLost, true},
          Case{"cut before the expunge, restarted", Cut::beforeExpunge, true}}) {
        SCOPED_TRACE(c.label);
        auto& srv = withoutMove();
        const auto user = srv.createUser("cutcopy");
        const auto journalPath =
            std::filesystem::temp_directory_path() / ("qh-cut-journal-" + UUID::random().uuidString());
        const IMAPCredentials credentials{"127.0.0.1", srv.port(), user.name, user.password};
        const auto client = [&] {
            return std::make_shared<PostlynIMAPClient>(
                "127.0.0.1", srv.port(), IMAPConnectionOptions{IMAPSecurity::tls, srv.caFile(), 10});
        };
        auto cutting = std::make_shared<CutBetweenCopyAndExpunge>(client(), srv, user.name, c.cut, c.restart);
        IMAPMailProvider first(imapAccount(user), credentials, cutting, 50,
                               std::make_shared<FileMoveJournal>(journalPath.string()));
        const auto baseline = first.fetchNewMessages(std::nullopt);
        for (const char* subject : {"a", "b", "c"}) srv.save(user.name, rfc822(mail(subject)));
        const auto messages = first.fetchNewMessages(baseline.newCursor).messages;
        ASSERT_EQ(messages.size(), 3u);
        const std::vector<MessageID> moving{messages[0].id, messages[1].id};
        std::vector<MessageID> reported;
        const auto report = [&](const std::vector<MessageID>& ids) {
            reported.insert(reported.end(), ids.begin(), ids.end());
        };
        std::unique_ptr<IMAPMailProvider> second;
        std::shared_ptr<CutBetweenCopyAndExpunge> secondClient;
        if (c.plainMove) {
            first.moveToSpam(moving);
            reported = first.findMoved(moving, std::nullopt);
        } else if (!c.restart) {
            first.moveReporting(moving, std::nullopt, report);
        } else {
            EXPECT_ANY_THROW(first.moveReporting(moving, std::nullopt, report));
            EXPECT_TRUE(reported.empty());
            secondClient = std::make_shared<CutBetweenCopyAndExpunge>(client(), srv, user.name, c.cut, false);
            second =
                std::make_unique<IMAPMailProvider>(first.account(), credentials, secondClient, 50,
                                                   std::make_shared<FileMoveJournal>(journalPath.string()));
            reported = second->findMoved(moving, std::nullopt);
            // A tagging that runs again after the restart moves nothing twice.
            second->moveReporting(moving, std::nullopt, [](const std::vector<MessageID>&) {});
            EXPECT_EQ(secondClient->copies + secondClient->moves, 0);
        }
        IMAPMailProvider& settled = second ? *second : first;
        auto sorted = [&](const std::string& mailbox) {
            auto values = srv.headerValues(user.name, mailbox, "subject");
            std::sort(values.begin(), values.end());
            return values;
        };
        EXPECT_EQ(cutting->copies, 1) << "copied again";
        EXPECT_EQ(sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(sorted("INBOX"), std::vector<std::string>{"c"});
        std::vector<std::string> reportedUIDs;
        for (const auto& id : reported) reportedUIDs.push_back(id.value);
        std::sort(reportedUIDs.begin(), reportedUIDs.end());
        EXPECT_EQ(reportedUIDs, (std::vector<std::string>{moving[0].value, moving[1].value}));
        // The copies are the moved messages: a restore brings back exactly the one asked for.
        settled.restoreFromSpam(messages[1].id);
        EXPECT_EQ(sorted("INBOX"), (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(sorted("Junk"), std::vector<std::string>{"a"});
        std::filesystem::remove(journalPath);
    }
}

// The tests' server without MOVE and UIDPLUS (so without COPYUID), started once for this program.
DovecotServer& withoutUIDPlus() {
    static const auto server = DovecotServer::start(capabilitiesWithoutMove(false));
    return *server;
}

std::string withMessageID(const std::string& message, const std::string& messageID) {
    return std::regex_replace(message, std::regex("Message-ID: [^\r]*\r\n"),
                              messageID.empty() ? std::string() : "Message-ID: " + messageID + "\r\n");
}

// A user of its own on `srv`, a provider over a cutting client and a journal file, and messages
// delivered after its baseline and fetched.
struct CutMove {
    CutMove(DovecotServer& on, CutBetweenCopyAndExpunge::Cut cut, bool staysDown,
            const std::vector<std::string>& delivered)
        : srv(on),
          user(srv.createUser("cut")),
          journalPath(std::filesystem::temp_directory_path() / ("qh-cut-journal-" + UUID::random().uuidString())),
          account(imapAccount(user)),
          credentials{"127.0.0.1", srv.port(), user.name, user.password},
          cutting(std::make_shared<CutBetweenCopyAndExpunge>(client(), srv, user.name, cut, staysDown)),
          first(restarted(cutting)) {
        const auto baseline = first->fetchNewMessages(std::nullopt);
        for (const auto& message : delivered) srv.save(user.name, message);
        auto batch = first->fetchNewMessages(baseline.newCursor);
        cursor = batch.newCursor;
        messages = std::move(batch.messages);
    }
    ~CutMove() { std::filesystem::remove(journalPath); }

    std::shared_ptr<PostlynIMAPClient> client() {
        return std::make_shared<PostlynIMAPClient>("127.0.0.1", srv.port(),
                                                   IMAPConnectionOptions{IMAPSecurity::tls, srv.caFile(), 10});
    }
    // A connection to the same server that refuses every EXPUNGE until it is disarmed.
    std::shared_ptr<CutBetweenCopyAndExpunge> refusingExpunge() {
        return std::make_shared<CutBetweenCopyAndExpunge>(client(), srv, user.name,
                                                          CutBetweenCopyAndExpunge::Cut::expungeRefused, false);
    }
    // A provider over the same journal, as after a restart.
    std::unique_ptr<IMAPMailProvider> restarted(std::shared_ptr<IMAPClient> over = nullptr) {
        return std::make_unique<IMAPMailProvider>(account, credentials,
                                                  over ? std::move(over) : client(), 50,
                                                  std::make_shared<FileMoveJournal>(journalPath.string()));
    }
    std::vector<std::string> sorted(const std::string& mailbox) {
        auto values = srv.headerValues(user.name, mailbox, "subject");
        std::sort(values.begin(), values.end());
        return values;
    }
    std::vector<MessageID> ids(std::initializer_list<size_t> indices) {
        std::vector<MessageID> out;
        for (size_t i : indices) out.push_back(messages.at(i).id);
        return out;
    }
    std::string deletedIn(const std::string& mailbox) {
        return srv.doveadm({"search", "-u", user.name, "mailbox", mailbox, "deleted"});
    }

    DovecotServer& srv;
    DovecotUser user;
    std::filesystem::path journalPath;
    Account account;
    IMAPCredentials credentials;
    std::shared_ptr<CutBetweenCopyAndExpunge> cutting;
    std::unique_ptr<IMAPMailProvider> first;
    SyncCursor cursor;
    std::vector<Message> messages;
};

// A cut move or restore: which server, where the cut falls, and whether the application starts
// again after it.
struct CutCase {
    std::string label;
    DovecotServer& (*server)();
    CutBetweenCopyAndExpunge::Cut cut;
    bool restart;
    // The restart reads the open move as a version from before envelope digests wrote it.
    bool journalWithoutEnvelopes = false;
};

// Takes the envelope digests out of a journal's lines, as versions before them wrote it.
void dropEnvelopeDigests(const std::filesystem::path& journal) {
    std::ifstream in(journal);
    std::string text;
    size_t dropped = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto j = parseJson(line);
        dropped += j.erase("envelopes");
        text += j.dump() + "\n";
    }
    in.close();
    ASSERT_GT(dropped, 0u) << "no envelope digest to drop";
    std::ofstream(journal, std::ios::trunc) << text;
}

// A server that refuses every EXPUNGE, with COPYUID and without it.
const CutCase expungeRefused[] = {
    {"COPYUID", withoutMove, CutBetweenCopyAndExpunge::Cut::expungeRefused, false},
    {"no COPYUID", withoutUIDPlus, CutBetweenCopyAndExpunge::Cut::expungeRefused, false},
};

TEST(DovecotWithoutMove, MailWithoutAMessageIDCutBetweenCopyAndExpungeEndsOnceInJunkAndReported) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    using Case = CutCase;
    for (const Case& c : {Case{"answer of the copy lost, reconnected", withoutMove, Cut::copyAnswerLost, false},
                          Case{"answer of the copy lost, restarted", withoutMove, Cut::copyAnswerLost, true},
                          Case{"cut before the expunge, restarted", withoutMove, Cut::beforeExpunge, true},
                          Case{"no COPYUID, answer of the copy lost, reconnected", withoutUIDPlus,
                               Cut::copyAnswerLost, false},
                          Case{"no COPYUID, answer of the copy lost, restarted", withoutUIDPlus, Cut::copyAnswerLost,
                               true},
                          Case{"no COPYUID, cut before the expunge, restarted", withoutUIDPlus, Cut::beforeExpunge,
                               true},
                          Case{"answer of the copy lost, restarted by the next version", withoutMove,
                               Cut::copyAnswerLost, true, true},
                          Case{"no COPYUID, answer of the copy lost, restarted by the next version", withoutUIDPlus,
                               Cut::copyAnswerLost, true, true}}) {
        SCOPED_TRACE(c.label);
        // Alike in size and arrival second: only their order tells the copies apart.
        CutMove move(c.server(), c.cut, c.restart,
                     {withMessageID(rfc822(mail("a")), ""), withMessageID(rfc822(mail("b")), ""),
                      withMessageID(rfc822(mail("c")), "")});
        ASSERT_EQ(move.messages.size(), 3u);
        const auto moving = move.ids({0, 1});
        std::vector<MessageID> reported;
        const auto report = [&](const std::vector<MessageID>& ids) {
            reported.insert(reported.end(), ids.begin(), ids.end());
        };
        auto settled = std::move(move.first);
        if (c.restart) {
            EXPECT_ANY_THROW(settled->moveReporting(moving, std::nullopt, report));
            if (c.journalWithoutEnvelopes) dropEnvelopeDigests(move.journalPath);
            settled = move.restarted();
            reported = settled->findMoved(moving, std::nullopt);
            // A tagging that runs again after the restart moves nothing twice.
            settled->moveReporting(moving, std::nullopt, [](const std::vector<MessageID>&) {});
        } else {
            settled->moveReporting(moving, std::nullopt, report);
        }
        EXPECT_EQ(move.cutting->copies, 1) << "copied again";
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"c"});
        EXPECT_EQ(sortedValues(reported), sortedValues(moving));
        settled->restoreFromSpam(move.messages[1].id);
        EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"a"});
    }
}

TEST(DovecotWithoutMove, ARestoreCutBetweenCopyAndExpungeBringsTheMessageBackOnce) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    using Case = CutCase;
    for (const Case& c : {Case{"answer of the copy lost, reconnected", withoutMove, Cut::copyAnswerLost, false},
                          Case{"cut before the expunge, reconnected", withoutMove, Cut::beforeExpunge, false},
                          Case{"answer of the copy lost, restarted", withoutMove, Cut::copyAnswerLost, true},
                          Case{"cut before the expunge, restarted", withoutMove, Cut::beforeExpunge, true},
                          Case{"no COPYUID, cut before the expunge, restarted", withoutUIDPlus, Cut::beforeExpunge,
                               true}}) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), c.cut, c.restart, {rfc822(mail("a")), rfc822(mail("b"))});
        ASSERT_EQ(move.messages.size(), 2u);
        move.cutting->armed = false;
        move.first->moveToSpam(move.ids({0, 1}));
        ASSERT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        move.cutting->armed = true;
        auto restoring = std::move(move.first);
        if (c.restart) {
            EXPECT_ANY_THROW(restoring->restoreFromSpam(move.messages[1].id));
            restoring = move.restarted();
        }
        // The row still says "In Spam": restoring it finishes what was cut, and once more does nothing.
        restoring->restoreFromSpam(move.messages[1].id);
        restoring->restoreFromSpam(move.messages[1].id);
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"b"});
        EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"a"});
        EXPECT_TRUE(restoring->fetchNewMessages(move.cursor).messages.empty()) << "restored mail taken for new";
    }
}

// Cut before its copy, a restore did nothing: the message stays in Junk, and its row's restore
// still brings it back.
TEST(DovecotWithoutMove, ARestoreCutBeforeItsCopyLeavesTheMessageInJunkToBeRestored) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    for (const CutCase& c : {CutCase{"COPYUID", withoutMove, Cut::beforeCopy, true},
                             CutCase{"no COPYUID", withoutUIDPlus, Cut::beforeCopy, true}}) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), c.cut, c.restart, {rfc822(mail("a")), rfc822(mail("b"))});
        ASSERT_EQ(move.messages.size(), 2u);
        move.cutting->armed = false;
        move.first->moveToSpam(move.ids({0, 1}));
        move.cutting->armed = true;
        EXPECT_ANY_THROW(move.first->restoreFromSpam(move.messages[1].id));
        auto settled = move.restarted();
        EXPECT_TRUE(settled->fetchNewMessages(move.cursor).messages.empty());
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(move.sorted("INBOX").empty());
        settled->restoreFromSpam(move.messages[1].id);
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"b"});
        EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"a"});
    }
}

// Another client empties Junk before the next start settles a cut move. An original whose copy
// was on record is moved anew (the person asked for it to move); one whose copy nothing recorded
// cannot be told from one never copied and stays, free to be moved again. Marked \Deleted by the
// cut expunge, an original kept with its mark would go with the next expunge of any client.
TEST(DovecotWithoutMove, ACopyGoneBeforeSettlingIsMadeAgainWhenItWasRecorded) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    struct Case {
        CutCase cut;
        bool recorded;
    };
    for (const Case& c : {Case{{"copy recorded", withoutMove, Cut::beforeExpunge, true}, true},
                          Case{{"copy not recorded", withoutMove, Cut::copyAnswerLost, true}, false},
                          Case{{"copy recorded, originals marked", withoutMove, Cut::afterMark, true}, true},
                          Case{{"no COPYUID, originals marked", withoutUIDPlus, Cut::afterMark, true}, true}}) {
        SCOPED_TRACE(c.cut.label);
        CutMove move(c.cut.server(), c.cut.cut, c.cut.restart, {rfc822(mail("a")), rfc822(mail("b")), rfc822(mail("c"))});
        const auto moving = move.ids({0, 1});
        EXPECT_ANY_THROW(move.first->moveReporting(moving, std::nullopt, [](const std::vector<MessageID>&) {}));
        move.srv.doveadm({"expunge", "-u", move.user.name, "mailbox", "Junk", "all"});
        auto settled = move.restarted();
        if (c.recorded) {
            EXPECT_EQ(sortedValues(settled->findMoved(moving, std::nullopt)), sortedValues(moving));
            EXPECT_EQ(settled->fetchNewMessages(move.cursor).leftUnmoved, std::nullopt);
        } else {
            EXPECT_TRUE(settled->findMoved(moving, std::nullopt).empty());
            EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_EQ(move.deletedIn("INBOX"), "");
            settled->moveToSpam(moving);
        }
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"c"});
        EXPECT_EQ(move.deletedIn("INBOX"), "");
    }
}

TEST(DovecotWithoutMove, AnExpungeTheServerRefusesLeavesTheOriginalsNotMovedOnRecord) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    for (const bool whenSettling : {false, true}) {
        SCOPED_TRACE(whenSettling ? "refused when settling a cut move" : "refused in the move");
        CutMove move(withoutMove(), whenSettling ? Cut::beforeExpunge : Cut::expungeRefused, whenSettling,
                     {rfc822(mail("a")), rfc822(mail("b")), rfc822(mail("c"))});
        const auto moving = move.ids({0, 1});
        std::vector<MessageID> reported;
        EXPECT_ANY_THROW(move.first->moveReporting(moving, std::nullopt, [&](const std::vector<MessageID>& ids) {
            reported.insert(reported.end(), ids.begin(), ids.end());
        }));
        auto settled = std::move(move.first);
        auto refusing = move.cutting;
        if (whenSettling) {
            refusing = move.refusingExpunge();
            settled = move.restarted(refusing);
        }
        EXPECT_TRUE(reported.empty());
        // While the server refuses, nothing is reported moved, however often it is asked.
        for (int i = 0; i < 2; ++i) EXPECT_ANY_THROW(settled->findMoved(moving, std::nullopt)) << "logged as moved";
        // Nor when the same messages are moved again: their copies are made already.
        const int copied = refusing->copies + refusing->moves;
        for (const bool reporting : {true, false}) {
            SCOPED_TRACE(reporting ? "moved again, reporting" : "marked as spam again");
            if (reporting)
                EXPECT_THROW(settled->moveReporting(moving, std::nullopt,
                                                    [&](const std::vector<MessageID>& ids) {
                                                        reported.insert(reported.end(), ids.begin(), ids.end());
                                                    }),
                             UnsettledMovesError);
            else
                EXPECT_THROW(settled->moveToSpam(moving), UnsettledMovesError);
        }
        EXPECT_TRUE(reported.empty()) << "shown as moved";
        EXPECT_EQ(refusing->copies + refusing->moves, copied) << "copied again";
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(move.deletedIn("INBOX"), "");
    }
}

// The popover's error invites the same move again: the copies the refused expunge left are
// settled first (the originals expunged, each logged once), never made a second time.
TEST(DovecotWithoutMove, AMoveWhoseExpungeWasRefusedIsSettledByWhatComesNextNotCopiedAgain) {
    struct Next {
        std::string label;
        // What the user does next, over the backend's parts.
        std::function<void(IMAPMailProvider&, InMemoryStorageClient&, MoveIntentLog&, const Rule&,
                           const std::vector<MessageID>&)>
            act;
        std::vector<std::string> inbox, junk;
    };
    const auto now = [] { return Date::now(); };
    const std::vector<Next> nexts = {
        {"the rule applied again",
         [&](IMAPMailProvider& p, InMemoryStorageClient& storage, MoveIntentLog& intents, const Rule& rule,
             const std::vector<MessageID>&) {
             // As "Move + remember" does: settles what is open, then applies.
             reconcileMoves(rule.accountID, storage, p, intents, now);
             applyRuleToInbox(rule, p, storage, intents, now, false);
         },
         {"keep"},
         {"earlier", "offer a", "offer b"}},
        {"a poll",
         [&](IMAPMailProvider& p, InMemoryStorageClient& storage, MoveIntentLog& intents, const Rule& rule,
             const std::vector<MessageID>&) {
             pollAccount(rule.accountID, storage, p, [](const ScannerEvent&) {}, now, &intents);
         },
         {"keep"},
         {"earlier", "offer a", "offer b"}},
        {"a restore",
         [&](IMAPMailProvider& p, InMemoryStorageClient& storage, MoveIntentLog& intents, const Rule& rule,
             const std::vector<MessageID>& earlier) {
             p.restoreFromSpam(earlier.front());
             reconcileMoves(rule.accountID, storage, p, intents, now);
         },
         {"earlier", "keep"},
         {"offer a", "offer b"}},
    };
    for (const CutCase& c : expungeRefused) {
        for (const Next& next : nexts) {
            SCOPED_TRACE(c.label + ", then " + next.label);
            CutMove move(c.server(), c.cut, false,
                         {rfc822(mail("earlier")), rfc822(mail("offer a")), rfc822(mail("keep")),
                          rfc822(mail("offer b"))});
            ASSERT_EQ(move.messages.size(), 4u);
            move.cutting->armed = false;
            move.first->moveToSpam(move.ids({0}));
            InMemoryStorageClient storage;
            Account account = move.account;
            account.syncCursorRaw = move.cursor.raw;
            storage.insertAccount(account);
            const auto rule = Rule::make(UUID::random(), account.id, Combinator::any,
                                         {RuleClause::subjectContains("offer")}, Date::now(), std::nullopt,
                                         RuleDestination::spam(), 0);
            storage.insertRule(rule);
            MoveIntentLog intents;
            move.cutting->armed = true;
            EXPECT_ANY_THROW(applyRuleToInbox(rule, *move.first, storage, intents, now, false));
            EXPECT_TRUE(storage.listLogEntries(account.id, 10).empty());
            move.cutting->armed = false;  // the server expunges again
            next.act(*move.first, storage, intents, rule, move.ids({0}));
            EXPECT_EQ(move.sorted("INBOX"), next.inbox);
            EXPECT_EQ(move.sorted("Junk"), next.junk) << "copied again";
            EXPECT_EQ(loggedSubjects(storage, account.id), (std::vector<std::string>{"offer a", "offer b"}));
            EXPECT_EQ(move.deletedIn("INBOX"), "");
        }
    }
}

// A server that refuses every EXPUNGE (the user may set \Deleted but not expunge) never stops the
// account: each poll lists and triages its new mail, each caught message is copied once, each open
// move is tried again once a poll, a restart included, and the refusal is the poll's error, naming
// what is left. Once the server lets them, the next poll finishes and logs them all.
TEST(DovecotWithoutMove, PollsGoOnWhileTheServerRefusesEveryExpunge) {
    // One message caught a poll, or two: the error counts messages, not moves. A server that lets
    // part of each expunge go (all but one message): it counts the messages still there.
    struct Case {
        CutCase c;
        int perPoll;
        bool keepsPart = false;
    };
    for (const auto& [c, perPoll, keepsPart] :
         {Case{expungeRefused[0], 1}, Case{expungeRefused[1], 1}, Case{expungeRefused[0], 2},
          Case{expungeRefused[0], 2, true}, Case{expungeRefused[1], 2, true}}) {
        SCOPED_TRACE(c.label + ", " + std::to_string(perPoll) + " caught a poll" + (keepsPart ? ", part kept" : ""));
        CutMove move(c.server(), c.cut, c.restart, {});
        move.cutting->keepsPart = keepsPart;
        const std::string intentsPath = move.journalPath.string() + ".intents";
        struct RemoveFile {
            std::string path;
            ~RemoveFile() { std::filesystem::remove(path); }
        } removeIntents{intentsPath};
        InMemoryStorageClient storage;
        Account account = move.account;
        account.syncCursorRaw = move.cursor.raw;
        storage.insertAccount(account);
        storage.insertRule(Rule::make(UUID::random(), account.id, Combinator::any,
                                      {RuleClause::subjectContains("offer")}, Date::now(), std::nullopt,
                                      RuleDestination::spam(), 0));
        auto intents = std::make_unique<FileMoveIntentLog>(intentsPath);
        auto cutting = move.cutting;
        auto provider = std::move(move.first);
        const auto poll = [&](std::vector<ScannerEvent>& events) {
            pollAccount(account.id, storage, *provider, [&](const ScannerEvent& e) { events.push_back(e); },
                        [] { return Date::now(); }, intents.get());
        };
        std::vector<std::string> offers, kept;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("poll " + std::to_string(round + 1));
            if (round == 2) {
                // A restart: a new provider and intent log over the same files.
                cutting = move.refusingExpunge();
                cutting->keepsPart = keepsPart;
                provider = move.restarted(cutting);
                intents = std::make_unique<FileMoveIntentLog>(intentsPath);
            }
            for (int i = 0; i < perPoll; ++i) {
                offers.push_back("offer " + std::to_string(round) + (i == 0 ? "" : " more"));
                move.srv.save(move.user.name, rfc822(mail(offers.back())));
            }
            kept.push_back("keep " + std::to_string(round));
            move.srv.save(move.user.name, rfc822(mail(kept.back())));
            const int refusedBefore = cutting->refused;
            std::vector<ScannerEvent> events;
            try {
                poll(events);
                ADD_FAILURE() << "the refusal went unshown";
            } catch (const UnsettledMovesError& e) {
                // Kept in part, each open move keeps one message.
                const int left = keepsPart ? round + 1 : perPoll * (round + 1);
                const std::string counted = std::to_string(left) + (left == 1 ? " moved message" : " moved messages") +
                                            " could not be removed from the inbox: expunge failed: ";
                if (keepsPart)
                    EXPECT_TRUE(e.description().starts_with(counted)) << e.description();
                else
                    EXPECT_EQ(e.description(), counted + "NO [NOPERM] Permission denied");
            }
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().kind, ScannerEvent::Kind::syncCompleted);
            EXPECT_EQ(events.back().fetched, perPoll + 1);
            // Every open move once, the new one included.
            EXPECT_EQ(cutting->refused - refusedBefore, round + 1);
            EXPECT_EQ(move.sorted("Junk"), offers) << "copied twice, or not moved";
        }
        EXPECT_TRUE(storage.listLogEntries(account.id, 10).empty()) << "logged while the originals stay";
        cutting->armed = false;
        std::vector<ScannerEvent> events;
        EXPECT_NO_THROW(poll(events));
        EXPECT_EQ(move.sorted("INBOX"), kept);
        EXPECT_EQ(move.sorted("Junk"), offers);
        EXPECT_EQ(loggedSubjects(storage, account.id), offers);
        EXPECT_EQ(move.deletedIn("INBOX"), "");
    }
}

// A restore whose EXPUNGE is refused leaves the message back in INBOX and still in Junk: it fails,
// however often it is asked, stays open over a restart, and the first poll once the server lets it
// finishes it, leaving one copy, in INBOX.
TEST(DovecotWithoutMove, ARestoreWhoseExpungeIsRefusedFailsUntilThePollAfterTheServerLetsItFinish) {
    for (const CutCase& c : expungeRefused) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), c.cut, c.restart, {rfc822(mail("a")), rfc822(mail("b"))});
        ASSERT_EQ(move.messages.size(), 2u);
        move.cutting->armed = false;
        move.first->moveToSpam(move.ids({0, 1}));
        move.cutting->armed = true;
        for (int i = 0; i < 2; ++i)
            EXPECT_THROW(move.first->restoreFromSpam(move.messages[1].id), UnsettledMovesError) << "shown as restored";
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"b"});
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"a", "b"}));
        auto refusing = move.refusingExpunge();
        auto restarted = move.restarted(refusing);
        auto batch = restarted->fetchNewMessages(move.cursor);
        EXPECT_TRUE(batch.messages.empty()) << "restored mail taken for new";
        EXPECT_EQ(batch.unsettledMoves, std::optional<std::string>("1 restored message could not be removed from "
                                                                   "Junk: expunge failed: NO [NOPERM] Permission denied"));
        EXPECT_THROW(restarted->restoreFromSpam(move.messages[1].id), UnsettledMovesError);
        refusing->armed = false;
        batch = restarted->fetchNewMessages(batch.newCursor);
        EXPECT_TRUE(batch.messages.empty());
        EXPECT_EQ(batch.unsettledMoves, std::nullopt);
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"b"});
        EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"a"});
        // The row still says "In Spam": its restore now finds the message back.
        restarted->restoreFromSpam(move.messages[1].id);
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"b"});
        EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"a"});
    }
}

// Servers without MOVE whose access rights the tests set for each mailbox: with UIDPLUS, and
// without it (so without COPYUID and UID EXPUNGE). Started once for this program.
DovecotServer& withRightsWithoutMove() {
    static const auto server = DovecotServer::start(DovecotServer::withAccessRightsAndWithout({"MOVE"}));
    return *server;
}
DovecotServer& withRightsWithoutUIDPlus() {
    static const auto server = DovecotServer::start(DovecotServer::withAccessRightsAndWithout({"MOVE", "UIDPLUS"}));
    return *server;
}

// Without the expunge right the server answers the expunge OK and removes nothing; without the
// right to mark \Deleted it takes the mark without setting it too. No move or restore is done while
// its messages are in the source: none is logged, none copied twice, nothing of ours left marked.
// Once the rights are granted the next poll finishes them all: one copy each, where it was sent.
TEST(DovecotWithoutMove, AnExpungeAnsweredOKThatRemovesNothingKeepsMovesAndRestoresOpenUntilTheRightIsGranted) {
    constexpr const char* allRights = "lrwstipekxa";
    struct Case {
        std::string label;
        DovecotServer& (*server)();
        std::string rights;
        std::string expunge;  // the command the refusal names
    };
    for (const Case& c : {Case{"UIDPLUS, no expunge right", withRightsWithoutMove, "lrwstipkxa", "uid expunge"},
                          Case{"UIDPLUS, no expunge or deletion right", withRightsWithoutMove, "lrwsipkxa", "uid expunge"},
                          Case{"no UIDPLUS, no expunge right", withRightsWithoutUIDPlus, "lrwstipkxa", "expunge"},
                          Case{"no UIDPLUS, no expunge or deletion right", withRightsWithoutUIDPlus, "lrwsipkxa",
                               "expunge"}}) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), CutBetweenCopyAndExpunge::Cut::expungeRefused, false,
                     {rfc822(mail("earlier")), rfc822(mail("offer a")), rfc822(mail("keep")), rfc822(mail("offer b"))});
        ASSERT_EQ(move.messages.size(), 4u);
        move.cutting->armed = false;  // only the server's rights stand in the way
        move.first->moveToSpam(move.ids({0}));
        InMemoryStorageClient storage;
        Account account = move.account;
        account.syncCursorRaw = move.cursor.raw;
        storage.insertAccount(account);
        const auto rule = Rule::make(UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("offer")},
                                     Date::now(), std::nullopt, RuleDestination::spam(), 0);
        storage.insertRule(rule);
        MoveIntentLog intents;
        const auto now = [] { return Date::now(); };
        const auto poll = [&] {
            pollAccount(account.id, storage, *move.first, [](const ScannerEvent&) {}, now, &intents);
        };
        for (const char* mailbox : {"INBOX", "Junk"}) move.srv.setRights(move.user.name, mailbox, c.rights);
        move.srv.kick(move.user.name);  // rights count from a mailbox's SELECT

        EXPECT_THROW(applyRuleToInbox(rule, *move.first, storage, intents, now, false), UnsettledMovesError)
            << "shown as moved";
        EXPECT_THROW(move.first->restoreFromSpam(move.messages[0].id), UnsettledMovesError) << "shown as restored";
        try {
            poll();
            ADD_FAILURE() << "the refusal went unshown";
        } catch (const UnsettledMovesError& e) {
            // Each with the server's own words ("Expunge ignored: ..." or "Expunge completed ...").
            for (const std::string& part :
                 {"2 moved messages could not be removed from the inbox: " + c.expunge +
                      " failed: OK, yet 2 of 2 messages are still there (Expunge ",
                  "1 restored message could not be removed from Junk: " + c.expunge +
                      " failed: OK, yet 1 of 1 messages are still there (Expunge "})
                EXPECT_NE(e.description().find(part), std::string::npos) << e.description();
        }
        EXPECT_TRUE(storage.listLogEntries(account.id, 10).empty()) << "logged while the originals stay";
        EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"earlier", "keep", "offer a", "offer b"}));
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"earlier", "offer a", "offer b"})) << "copied twice";
        EXPECT_EQ(move.deletedIn("INBOX"), "");
        EXPECT_EQ(move.deletedIn("Junk"), "");

        for (const char* mailbox : {"INBOX", "Junk"}) move.srv.setRights(move.user.name, mailbox, allRights);
        EXPECT_NO_THROW(poll());
        EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"earlier", "keep"}));
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"offer a", "offer b"}));
        EXPECT_EQ(loggedSubjects(storage, account.id), (std::vector<std::string>{"offer a", "offer b"}));
        EXPECT_EQ(move.deletedIn("INBOX"), "");
        EXPECT_EQ(move.deletedIn("Junk"), "");
        EXPECT_TRUE(move.first->fetchNewMessages(move.cursor).messages.empty()) << "restored mail taken for new";
    }
}

// A refusal met by what the user did (and met again when the user tried again) is tried by the
// very next poll: once the server lets it, that poll finishes the move.
TEST(DovecotWithoutMove, TheNextPollTriesAgainAMoveRefusedWhenTheUserMadeIt) {
    struct Action {
        std::string label;
        std::optional<std::string> folder;
        std::function<void(IMAPMailProvider&, const std::vector<MessageID>&)> move;
    };
    const std::vector<Action> actions = {
        {"marked as spam", std::nullopt, [](IMAPMailProvider& p, const std::vector<MessageID>& ids) { p.moveToSpam(ids); }},
        {"moved reporting, as a rule's apply", std::nullopt,
         [](IMAPMailProvider& p, const std::vector<MessageID>& ids) {
             p.moveReporting(ids, std::nullopt, [](const std::vector<MessageID>&) {});
         }},
        {"moved to a folder", "Receipts",
         [](IMAPMailProvider& p, const std::vector<MessageID>& ids) { p.moveToFolder(ids, "Receipts"); }},
    };
    for (const CutCase& c : expungeRefused) {
        for (const Action& a : actions) {
            SCOPED_TRACE(c.label + ", " + a.label);
            CutMove move(c.server(), c.cut, false, {rfc822(mail("a")), rfc822(mail("b")), rfc822(mail("keep"))});
            ASSERT_EQ(move.messages.size(), 3u);
            if (a.folder) move.first->createFolder(*a.folder);
            const auto moving = move.ids({0, 1});
            // Refused, then asked after and tried again by the user's side, refused again.
            EXPECT_THROW(a.move(*move.first, moving), UnsettledMovesError);
            EXPECT_THROW(move.first->findMoved(moving, a.folder), UnsettledMovesError);
            EXPECT_THROW(a.move(*move.first, moving), UnsettledMovesError);
            EXPECT_EQ(move.cutting->refused, 2);
            move.cutting->armed = false;
            const auto batch = move.first->fetchNewMessages(move.cursor);
            EXPECT_EQ(batch.unsettledMoves, std::nullopt) << "the old refusal shown";
            EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"keep"});
            EXPECT_EQ(move.sorted(a.folder.value_or("Junk")), (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(sortedValues(move.first->findMoved(moving, a.folder)), sortedValues(moving));
        }
    }
}

// Counts what the server sent back for the provider's fetches and searches of messages.
class AnswerCounter : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    size_t described = 0;  // messages whose envelope, keys or Message-ID came back
    size_t uids = 0;       // UIDs alone

    std::vector<MessageSummary> fetchMessageInfosInUIDRange(UIDRange r) override {
        return counted(inner_->fetchMessageInfosInUIDRange(r));
    }
    std::vector<MessageSummary> fetchMessageInfos(const UIDSet& u, bool b) override {
        return counted(inner_->fetchMessageInfos(u, b));
    }
    std::vector<MessageKey> fetchMessageIDs(UIDRange r, bool a) override { return counted(inner_->fetchMessageIDs(r, a)); }
    std::vector<MessageKey> fetchMessageKeys(const UIDSet& u) override { return counted(inner_->fetchMessageKeys(u)); }
    std::vector<UID> presentUIDs(const UIDSet& u) override {
        auto present = inner_->presentUIDs(u);
        uids += present.size();
        return present;
    }

private:
    template <class T>
    std::vector<T> counted(std::vector<T> answer) {
        described += answer.size();
        return answer;
    }
};

// While the server refuses to expunge, a poll settles the open move by the UIDs on record: it asks
// whether the originals and their copies are there, and nothing of the other mail that keeps
// arriving in Junk, nor the envelopes of the move's own messages again.
TEST(DovecotWithoutMove, WhileTheServerRefusesAPollAsksOnlyForTheMovesOwnMessages) {
    constexpr int moved = 20, arrived = 60;
    for (const CutCase& c : expungeRefused) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> offers;
        for (int i = 0; i < moved; ++i) offers.push_back(rfc822(mail("offer " + std::to_string(i))));
        CutMove move(c.server(), c.cut, false, offers);
        ASSERT_EQ(move.messages.size(), static_cast<size_t>(moved));
        std::vector<MessageID> all;
        for (const auto& m : move.messages) all.push_back(m.id);
        EXPECT_THROW(move.first->moveToSpam(all), UnsettledMovesError);
        auto counter = std::make_shared<AnswerCounter>(move.refusingExpunge());
        auto provider = move.restarted(counter);
        SyncCursor cursor = move.cursor;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("poll " + std::to_string(round + 1));
            // Other mail reaches Junk meanwhile, written straight into its folder.
            for (int i = 0; i < arrived / 2; ++i) {
                const auto name = std::to_string(1765000000 + round * arrived + i) + ".M" + std::to_string(i) + "P1.junk:2,";
                move.srv.putFile(move.srv.makeMaildir(move.user.name) / ".Junk" / "cur" / name, rfc822(mail("junk")));
            }
            counter->described = counter->uids = 0;
            const auto batch = provider->fetchNewMessages(cursor);
            cursor = batch.newCursor;
            EXPECT_TRUE(batch.unsettledMoves.has_value());
            EXPECT_EQ(counter->described, 0u) << "envelopes or Message-IDs fetched again";
            EXPECT_LE(counter->uids, 2u * moved) << "more than the originals and their copies";
        }
        auto refusing = std::dynamic_pointer_cast<CutBetweenCopyAndExpunge>(counter->inner());
        ASSERT_TRUE(refusing);
        refusing->armed = false;
        EXPECT_EQ(provider->fetchNewMessages(cursor).unsettledMoves, std::nullopt);
        EXPECT_TRUE(move.sorted("INBOX").empty());
        EXPECT_EQ(move.sorted("Junk").size(), static_cast<size_t>(moved + arrived));
        EXPECT_EQ(sortedValues(provider->findMoved(all, std::nullopt)), sortedValues(all));
    }
}

// The intent log beside a cut move's journal, removed with it, and a store holding the move's
// account with the cursor of its fetch.
struct MoveRecords {
    explicit MoveRecords(const CutMove& move)
        : intentsPath(move.journalPath.string() + ".intents"), account(move.account) {
        account.syncCursorRaw = move.cursor.raw;
        storage->insertAccount(account);
    }
    ~MoveRecords() { std::filesystem::remove(intentsPath); }
    // A rule moving the offers to spam.
    Rule offers() const {
        return Rule::make(UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("offer")},
                          Date::now(), std::nullopt, RuleDestination::spam(), 0);
    }

    std::string intentsPath;
    Account account;
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
};

// The subjects of every log entry of the account, sorted.
std::vector<std::string> allLoggedSubjects(InMemoryStorageClient& storage, const UUID& accountID) {
    std::vector<std::string> logged;
    for (const auto& entry : storage.listLogEntries(accountID, 100000)) logged.push_back(entry.messageSnapshot.subject);
    std::sort(logged.begin(), logged.end());
    return logged;
}

// "Move + remember" of many, held by a server without the expunge right (the copies in Junk, the
// originals kept); another client then deletes some of the copies from Junk. Once the right is
// granted, one poll moves those originals anew and finishes the rest: every message the rule caught
// leaves INBOX and is logged once. Where the new copy cannot be made (no right to insert into
// Junk), the poll says how many stayed, once, and they stay unlogged.
TEST(DovecotWithoutMove, AHeldMoveWhoseCopiesAnotherClientDeletedIsFinishedNotDropped) {
    constexpr const char* allRights = "lrwstipekxa";
    constexpr int caught = 30;
    struct Case {
        std::string label;
        DovecotServer& (*server)();
        bool junkTakesCopies;
    };
    for (const Case& c : {Case{"UIDPLUS", withRightsWithoutMove, true}, Case{"no UIDPLUS", withRightsWithoutUIDPlus, true},
                          Case{"UIDPLUS, Junk refusing new copies", withRightsWithoutMove, false},
                          Case{"no UIDPLUS, Junk refusing new copies", withRightsWithoutUIDPlus, false}}) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> mails{rfc822(mail("keep"))};
        std::vector<std::string> offers;
        for (int i = 0; i < caught; ++i) {
            offers.push_back("offer " + std::to_string(100 + i));
            mails.push_back(rfc822(mail(offers.back())));
        }
        std::sort(offers.begin(), offers.end());
        CutMove move(c.server(), CutBetweenCopyAndExpunge::Cut::expungeRefused, false, mails);
        ASSERT_EQ(move.messages.size(), mails.size());
        move.cutting->armed = false;  // only the server's rights stand in the way
        MoveRecords records(move);
        const Rule rule = records.offers();
        records.storage->insertRule(rule);
        MoveIntentLog intents;
        const auto now = [] { return Date::now(); };
        const auto poll = [&] {
            pollAccount(records.account.id, *records.storage, *move.first, [](const ScannerEvent&) {}, now, &intents);
        };
        move.srv.setRights(move.user.name, "INBOX", "lrwstipkxa");
        move.srv.kick(move.user.name);
        EXPECT_THROW(applyRuleToInbox(rule, *move.first, *records.storage, intents, now, false), UnsettledMovesError);
        ASSERT_EQ(move.sorted("Junk"), offers);

        // Another client deletes three of the copies.
        move.srv.doveadm({"expunge", "-u", move.user.name, "mailbox", "Junk", "uid", "4,11,27"});
        std::vector<std::string> deleted;
        const auto junk = move.sorted("Junk");
        std::set_difference(offers.begin(), offers.end(), junk.begin(), junk.end(), std::back_inserter(deleted));
        ASSERT_EQ(deleted.size(), 3u);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("refused poll " + std::to_string(round + 1));
            try {
                poll();
                ADD_FAILURE() << "the refusal went unshown";
            } catch (const UnsettledMovesError& e) {
                EXPECT_TRUE(e.description().starts_with("27 moved messages could not be removed from the inbox"))
                    << e.description();
            }
            EXPECT_TRUE(records.storage->listLogEntries(records.account.id, 10).empty());
            EXPECT_EQ(move.sorted("INBOX").size(), mails.size());
            EXPECT_EQ(move.sorted("Junk").size(), 27u) << "copied anew while the others are held";
        }

        if (!c.junkTakesCopies) move.srv.setRights(move.user.name, "Junk", "lrwstpekxa");
        move.srv.setRights(move.user.name, "INBOX", allRights);
        std::vector<std::string> stayed{"keep"};
        if (c.junkTakesCopies) {
            EXPECT_NO_THROW(poll());
            EXPECT_EQ(move.sorted("Junk"), offers);
            EXPECT_EQ(allLoggedSubjects(*records.storage, records.account.id), offers);
        } else {
            try {
                poll();
                ADD_FAILURE() << "the messages left in the inbox went unsaid";
            } catch (const MovesLeftUndoneError& e) {
                EXPECT_TRUE(e.description().starts_with("3 messages stay in the inbox: their copies in Junk went, "
                                                        "and moving them again failed: "))
                    << e.description();
            }
            stayed.insert(stayed.end(), deleted.begin(), deleted.end());
            std::sort(stayed.begin(), stayed.end());
            std::vector<std::string> moved;
            std::set_difference(offers.begin(), offers.end(), deleted.begin(), deleted.end(), std::back_inserter(moved));
            EXPECT_EQ(move.sorted("Junk"), moved);
            EXPECT_EQ(allLoggedSubjects(*records.storage, records.account.id), moved);
        }
        EXPECT_EQ(move.sorted("INBOX"), stayed);
        EXPECT_EQ(move.deletedIn("INBOX"), "");
        // Said once: the next poll finds nothing left to do or to say.
        const auto loggedBefore = allLoggedSubjects(*records.storage, records.account.id);
        EXPECT_NO_THROW(poll());
        EXPECT_EQ(move.sorted("INBOX"), stayed);
        EXPECT_EQ(allLoggedSubjects(*records.storage, records.account.id), loggedBefore);
        EXPECT_TRUE(intents.pending(records.account.id).empty());
    }
}

// While the server refuses to expunge 5,000 held messages, a poll reads about what asking after
// those messages by UID takes, also once another client has deleted some of their copies: never the
// whole destination again. Counted in bytes the server sent, through a relay.
TEST(DovecotWithoutMove, ARefusedPollReadsOnlyWhatTheHeldMessagesCostAlsoOnceCopiesWent) {
    constexpr int held = 5000;
    for (DovecotServer& (*server)() : {withRightsWithoutMove, withRightsWithoutUIDPlus}) {
        auto& srv = server();
        SCOPED_TRACE(server == withRightsWithoutMove ? "UIDPLUS" : "no UIDPLUS");
        const auto user = srv.createUser("held");
        const auto maildir = srv.makeMaildir(user.name);
        for (int i = 0; i < held; ++i)
            srv.putFile(maildir / "cur" / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.held:2,"),
                        rfc822(mail("offer " + std::to_string(i))));
        ConnectProxy relay;
        relay.startRelay(srv.port(), INADDR_LOOPBACK);
        auto client = std::make_shared<PostlynIMAPClient>(
            "127.0.0.1", relay.port(), IMAPConnectionOptions{IMAPSecurity::tls, srv.caFile(), 30});
        IMAPMailProvider provider(imapAccount(user), IMAPCredentials{"127.0.0.1", relay.port(), user.name, user.password},
                                  client, 50);
        auto cursor = provider.fetchNewMessages(std::nullopt).newCursor;
        std::vector<MessageID> all;
        for (unsigned uid : srv.uids(user.name, "INBOX")) all.push_back(MessageID{ProviderKind::imap, std::to_string(uid)});
        ASSERT_EQ(all.size(), static_cast<size_t>(held));
        srv.setRights(user.name, "INBOX", "lrwstipkxa");
        srv.kick(user.name);
        EXPECT_THROW(provider.moveToSpam(all), UnsettledMovesError);
        const auto refusedPoll = [&] {
            const size_t before = relay.downstreamBytes();
            const auto batch = provider.fetchNewMessages(cursor);
            cursor = batch.newCursor;
            EXPECT_TRUE(batch.unsettledMoves.has_value());
            return relay.downstreamBytes() - before;
        };
        const size_t beforeDeletion = refusedPoll();
        // Well below what reading every copy's Message-ID would take (about 70 bytes each).
        EXPECT_LT(beforeDeletion, static_cast<size_t>(held) * 40);
        srv.doveadm({"expunge", "-u", user.name, "mailbox", "Junk", "uid", "1:10"});
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("poll " + std::to_string(round + 1) + " after the deletion");
            EXPECT_LT(refusedPoll(), beforeDeletion + beforeDeletion / 2) << "the destination read again";
        }
        srv.setRights(user.name, "INBOX", "lrwstipekxa");
        EXPECT_EQ(provider.fetchNewMessages(cursor).unsettledMoves, std::nullopt);
        EXPECT_TRUE(srv.uids(user.name, "INBOX").empty());
        EXPECT_EQ(srv.uids(user.name, "Junk").size(), static_cast<size_t>(held));
        EXPECT_EQ(sortedValues(provider.findMoved(all, std::nullopt)), sortedValues(all));
        relay.stop();
    }
}

// A move too long for one command line goes in several commands; one whose expunge the server
// refuses does not stop the ones after it: they are moved and reported, and the refused one is
// finished by the next poll.
TEST(DovecotWithoutMove, ARefusedCommandDoesNotStopTheLaterCommandsOfTheMove) {
    constexpr int count = 1400;
    for (const CutCase& c : expungeRefused) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), c.cut, false, {});
        // Ten-digit UIDs: every other message's set is longer than one command line.
        move.srv.doveadm({"mailbox", "update", "-u", move.user.name, "--min-next-uid", "3000000000", "INBOX"});
        const auto maildir = move.srv.makeMaildir(move.user.name);
        for (int i = 0; i < count; ++i)
            move.srv.putFile(maildir / "cur" / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.fill:2,"),
                             rfc822(mail((i % 2 == 0 ? "offer " : "keep ") + std::to_string(i))));
        const auto batch = move.first->fetchNewMessages(move.cursor);
        ASSERT_EQ(batch.messages.size(), static_cast<size_t>(count));
        std::vector<MessageID> offers;
        for (const auto& m : batch.messages)
            if (m.subject.starts_with("offer")) offers.push_back(m.id);
        move.cutting->refusesAtMost = 1;
        std::vector<MessageID> reported;
        EXPECT_THROW(move.first->moveReporting(offers, std::nullopt,
                                               [&](const std::vector<MessageID>& ids) {
                                                   reported.insert(reported.end(), ids.begin(), ids.end());
                                               }),
                     UnsettledMovesError);
        EXPECT_EQ(move.cutting->refused, 1);
        EXPECT_GT(move.cutting->copies, 1) << "one command";
        EXPECT_FALSE(reported.empty()) << "the later commands stopped";
        EXPECT_LT(reported.size(), offers.size());
        EXPECT_EQ(move.srv.uids(move.user.name, "Junk").size(), offers.size());
        EXPECT_EQ(move.srv.uids(move.user.name, "INBOX").size(), count / 2 + offers.size() - reported.size());
        EXPECT_EQ(move.first->fetchNewMessages(batch.newCursor).unsettledMoves, std::nullopt);
        EXPECT_EQ(move.srv.uids(move.user.name, "INBOX").size(), static_cast<size_t>(count / 2));
        EXPECT_EQ(move.srv.uids(move.user.name, "Junk").size(), offers.size());
        EXPECT_EQ(sortedValues(move.first->findMoved(offers, std::nullopt)), sortedValues(offers));
    }
}


// While the server refuses EXPUNGE, whatever covers the held messages again (an apply a quit cut
// short, tried at every poll, and the user's "Move + remember" once more) neither copies them again
// nor writes another intent for them, and is not shown done. Once the server lets them, each
// message has one log entry and the intent log is back to its size.
TEST(DovecotWithoutMove, AMessageWhoseMoveIsHeldIsLoggedOnceWhateverTriesItAgain) {
    for (const CutCase& c : expungeRefused) {
        SCOPED_TRACE(c.label);
        CutMove move(c.server(), c.cut, c.restart, {rfc822(mail("offer a")), rfc822(mail("keep")),
                                                    rfc822(mail("offer b"))});
        ASSERT_EQ(move.messages.size(), 3u);
        MoveRecords records(move);
        const std::string& intentsPath = records.intentsPath;
        const Account& account = records.account;
        const auto& storage = records.storage;
        const Rule inherited = records.offers();
        storage->insertRule(inherited);
        FileMoveIntentLog(intentsPath).beginApply(inherited.id, account.id);  // the run that quit before applying
        auto intents = std::make_shared<FileMoveIntentLog>(intentsPath);
        const auto sizeBefore = std::filesystem::file_size(intentsPath);
        std::shared_ptr<IMAPMailProvider> provider = std::move(move.first);
        LocalBackend backend(storage, {{account.id, provider}}, nullptr, nullptr, 3600, nullptr, intents);
        const auto poll = [&] {
            pollAccount(account.id, *storage, *provider, [](const ScannerEvent&) {}, [] { return Date::now(); },
                        intents.get());
        };

        std::uintmax_t sizeAfterFirst = 0;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("poll " + std::to_string(round + 1));
            EXPECT_THROW(poll(), UnsettledMovesError);
            if (round == 0) sizeAfterFirst = std::filesystem::file_size(intentsPath);
            EXPECT_EQ(std::filesystem::file_size(intentsPath), sizeAfterFirst) << "another intent for the same move";
        }
        const Rule again = backend.persistRule(records.offers());
        EXPECT_THROW(backend.applyRuleNow(again), UnsettledMovesError) << "shown done";
        EXPECT_EQ(FileMoveIntentLog(intentsPath).pending(account.id).size(), 1u) << "another intent for the same move";
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"offer a", "offer b"})) << "copied twice";
        EXPECT_TRUE(storage->listLogEntries(account.id, 10).empty());

        move.cutting->armed = false;
        EXPECT_NO_THROW(poll());
        EXPECT_EQ(loggedSubjects(*storage, account.id), (std::vector<std::string>{"offer a", "offer b"}));
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"keep"});
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"offer a", "offer b"}));
        EXPECT_EQ(move.deletedIn("INBOX"), "");
        EXPECT_TRUE(intents->inheritedApplies(account.id).empty());
        EXPECT_TRUE(FileMoveIntentLog(intentsPath).pending(account.id).empty());
        EXPECT_LE(std::filesystem::file_size(intentsPath), sizeBefore);
    }
}

// A restore the server holds (the message back in INBOX and still in Junk) is finished by the
// first poll once the server lets it, a restart between included: its entry reads restored and
// the rule that caught it goes when the user asked so. One begun before such restores were written
// down still gets its entry marked.
TEST(DovecotWithoutMove, ARestoreTheServerHeldIsMarkedRestoredWhenAPollFinishesIt) {
    struct Case {
        std::string label;
        bool writtenDown;  // as the auto-moved page does when the restore fails so
        bool deleteRule;
        bool restart;
        // Another client deletes the copy back in INBOX while the server holds the restore: the
        // message sits only in Junk until the next poll brings it back anew.
        bool copyDeleted = false;
    };
    for (const CutCase& server : expungeRefused) {
        for (const Case& c : {Case{"restore only", true, false, false}, Case{"restore + delete the rule", true, true, false},
                              Case{"restore + delete the rule, restarted", true, true, true},
                              Case{"not written down, restarted", false, false, true},
                              Case{"restore + delete the rule, its copy deleted", true, true, false, true},
                              Case{"restore + delete the rule, its copy deleted, restarted", true, true, true, true}}) {
            SCOPED_TRACE(server.label + ", " + c.label);
            CutMove move(server.server(), server.cut, false, {rfc822(mail("offer a")), rfc822(mail("offer b"))});
            ASSERT_EQ(move.messages.size(), 2u);
            MoveRecords records(move);
            const std::string& intentsPath = records.intentsPath;
            const Account& account = records.account;
            const auto& storage = records.storage;
            const Rule rule = records.offers();
            storage->insertRule(rule);
            auto intents = std::make_shared<FileMoveIntentLog>(intentsPath);
            std::shared_ptr<IMAPMailProvider> provider = std::move(move.first);
            auto cutting = move.cutting;
            cutting->armed = false;
            applyRuleToInbox(rule, *provider, *storage, *intents, [] { return Date::now(); }, false);
            AutoMoveLogEntry restored;
            for (const auto& entry : storage->listLogEntries(account.id, 10))
                if (entry.messageSnapshot.subject == "offer b") restored = entry;
            cutting->armed = true;
            EXPECT_THROW(provider->restoreFromSpam(restored.messageID), UnsettledMovesError);
            if (c.writtenDown) {
                LocalBackend backend(storage, {{account.id, provider}}, nullptr, nullptr, 3600, nullptr, intents);
                backend.holdRestore(restored, c.deleteRule);
            }
            const auto poll = [&] {
                pollAccount(account.id, *storage, *provider, [](const ScannerEvent&) {}, [] { return Date::now(); },
                            intents.get());
            };
            const auto isRestored = [&] {
                for (const auto& entry : storage->listLogEntries(account.id, 10))
                    if (entry.id == restored.id) return entry.restored;
                return false;
            };
            if (c.copyDeleted) {
                move.srv.doveadm({"expunge", "-u", move.user.name, "mailbox", "INBOX", "subject", "offer b"});
                ASSERT_TRUE(move.sorted("INBOX").empty());
            }
            EXPECT_THROW(poll(), UnsettledMovesError);
            EXPECT_FALSE(isRestored()) << "marked while the original stays";
            EXPECT_FALSE(storage->listRules(account.id).empty()) << "the rule went while the message is held";
            EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"offer b"}) << "not brought back anew";
            EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"offer a", "offer b"}));
            if (c.restart) {
                cutting = move.refusingExpunge();
                provider = move.restarted(cutting);
                intents = std::make_shared<FileMoveIntentLog>(intentsPath);
            }
            cutting->armed = false;
            std::vector<ScannerEvent> events;
            EXPECT_NO_THROW(pollAccount(account.id, *storage, *provider,
                                        [&](const ScannerEvent& e) { events.push_back(e); },
                                        [] { return Date::now(); }, intents.get()));
            EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"offer b"});
            EXPECT_EQ(move.sorted("Junk"), std::vector<std::string>{"offer a"});
            EXPECT_TRUE(isRestored()) << "still \"In Spam\"";
            ASSERT_FALSE(events.empty());
            EXPECT_TRUE(events.back().logChanged) << "the page is not told";
            EXPECT_EQ(storage->listRules(account.id).empty(), c.deleteRule);
            EXPECT_TRUE(FileMoveIntentLog(intentsPath).heldRestores(account.id).empty());
        }
    }
}

// Two deliveries of one mail: the same Message-ID, told apart here by their subjects.
TEST(DovecotWithoutUIDPlus, SettlingWithoutCOPYUIDTakesThisMovesCopiesNotAnOlderOneOfTheSameMail) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    struct Case {
        std::string label;
        bool oneMove;
        Cut cut;  // of the (second) move
    };
    for (const Case& c : {Case{"one move after the other", false, Cut::copyAnswerLost},
                          Case{"both in one move", true, Cut::copyAnswerLost},
                          // Nothing of its own to find: the first move's copy is not taken for it.
                          Case{"one move after the other, the second cut before its copy", false, Cut::beforeCopy}}) {
        SCOPED_TRACE(c.label);
        const bool oneMove = c.oneMove;
        const std::string id = "<" + UUID::random().uuidString() + "@twice.test>";
        CutMove move(withoutUIDPlus(), c.cut, false,
                     {withMessageID(rfc822(mail("first")), id), withMessageID(rfc822(mail("second")), id)});
        ASSERT_EQ(move.messages.size(), 2u);
        if (oneMove) {
            move.first->moveToSpam(move.ids({0, 1}));
        } else {
            move.cutting->armed = false;
            move.first->moveToSpam(move.ids({0}));
            move.cutting->armed = true;
            move.first->moveToSpam(move.ids({1}));
        }
        EXPECT_EQ(move.sorted("Junk"), (std::vector<std::string>{"first", "second"}));
        move.first->restoreFromSpam(move.messages[1].id);
        EXPECT_EQ(move.sorted("INBOX"), std::vector<std::string>{"second"});
        move.first->restoreFromSpam(move.messages[0].id);
        EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(move.sorted("Junk").empty());
    }
}

// Another delivery of the restored mail arrives between a restore's copy and its settling: it is
// new mail, and the restored copy is not.
TEST(DovecotWithoutUIDPlus, ASettledRestoreTakesItsOwnCopyNotALaterDeliveryOfTheSameMail) {
    using Cut = CutBetweenCopyAndExpunge::Cut;
    const std::string id = "<" + UUID::random().uuidString() + "@twice.test>";
    CutMove move(withoutUIDPlus(), Cut::copyAnswerLost, true, {withMessageID(rfc822(mail("first")), id)});
    ASSERT_EQ(move.messages.size(), 1u);
    move.cutting->armed = false;
    move.first->moveToSpam(move.ids({0}));
    move.cutting->armed = true;
    EXPECT_ANY_THROW(move.first->restoreFromSpam(move.messages[0].id));
    move.srv.save(move.user.name, withMessageID(rfc822(mail("second")), id));
    auto settled = move.restarted();
    std::vector<std::string> fresh;
    for (const auto& message : settled->fetchNewMessages(move.cursor).messages) fresh.push_back(message.subject);
    EXPECT_EQ(fresh, std::vector<std::string>{"second"});
    EXPECT_EQ(move.sorted("INBOX"), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(move.sorted("Junk").empty());
}

// With MOVE, a restore of mail without a Message-ID whose answer is lost finds the message back in
// INBOX by what the move kept of it: it is not handed out again as new mail, and not brought back twice.
TEST_F(DovecotIMAPTest, ARestoreWithoutAMessageIDWhoseAnswerIsLostIsNotNewMailAfterwards) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted" : "reconnected");
        const auto owner = server().createUser("restoreid");
        const auto journal = std::make_shared<InMemoryMoveJournal>();
        auto mover = makeProvider(owner, nullptr, journal);
        const auto baseline = mover->fetchNewMessages(std::nullopt);
        server().save(owner.name, withMessageID(rfc822(mail("a")), ""));
        server().save(owner.name, rfc822(mail("b")));
        const auto batch = mover->fetchNewMessages(baseline.newCursor);
        ASSERT_EQ(batch.messages.size(), 2u);
        const auto& a = batch.messages[0];
        ASSERT_EQ(a.subject, "a");
        mover->moveToSpam({a.id});
        auto losing = std::make_shared<LosesMoveAnswerMeanwhile>(makeClient(), restart, nullptr);
        auto settled = makeProvider(owner, losing, journal, mover->account());
        if (restart) {
            EXPECT_ANY_THROW(settled->restoreFromSpam(a.id));
            settled = makeProvider(owner, nullptr, journal, mover->account());
        } else {
            settled->restoreFromSpam(a.id);
        }
        EXPECT_EQ(losing->moves, 1) << "brought back twice";
        EXPECT_TRUE(settled->fetchNewMessages(batch.newCursor).messages.empty()) << "the restored message came as new";
        settled->restoreFromSpam(a.id);  // back already: nothing more to do
        auto inbox = server().headerValues(owner.name, "INBOX", "subject");
        std::sort(inbox.begin(), inbox.end());
        EXPECT_EQ(inbox, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(server().headerValues(owner.name, "Junk", "subject").empty());
    }
}

// Counts the copy commands a move sends.
class CountingCopies : public test::ForwardingIMAPClient {
public:
    using ForwardingIMAPClient::ForwardingIMAPClient;
    int copies = 0;
    CopyUIDs copyMessages(const UIDSet& u, const std::string& m) override {
        ++copies;
        return inner_->copyMessages(u, m);
    }
};

// A poll whose catch takes more than one command: without COPYUID each command's copies are found
// above the one before, and every message moved is logged once, a few of them without a Message-ID.
TEST(DovecotWithoutUIDPlus, AMoveOfSeveralBatchesLogsEveryMessageOnce) {
    auto& srv = withoutUIDPlus();
    const auto user = srv.createUser("batches");
    auto counting = std::make_shared<CountingCopies>(std::make_shared<PostlynIMAPClient>(
        "127.0.0.1", srv.port(), IMAPConnectionOptions{IMAPSecurity::tls, srv.caFile(), 10}));
    IMAPMailProvider p(imapAccount(user), IMAPCredentials{"127.0.0.1", srv.port(), user.name, user.password}, counting);
    InMemoryStorageClient storage;
    Account account = p.account();
    account.syncCursorRaw = p.fetchNewMessages(std::nullopt).newCursor.raw;
    storage.insertAccount(account);
    storage.insertRule(Rule::make(UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("spam")},
                                  Date::now(), std::nullopt, RuleDestination::spam(), 0));
    // Spam and ham in turn: the spam's UIDs are no range, and their set needs two command lines.
    constexpr int spam = 2400;
    const auto maildir = srv.makeMaildir(user.name);
    for (int i = 0; i < 2 * spam; ++i) {
        const std::string subject = (i % 2 == 0 ? "spam " : "ham ") + std::to_string(i / 2);
        std::string message = rfc822(mail(subject));
        if (i % 20 == 0) message = withMessageID(message, "");
        srv.putFile(maildir / "cur" / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.fill:2,"), message);
    }
    const auto summary = pollAccount(account.id, storage, p, [](const ScannerEvent&) {}, &Date::now);
    EXPECT_EQ(summary.fetched, 2 * spam);
    EXPECT_EQ(summary.autoMoved, spam);
    EXPECT_GE(counting->copies, 2) << "one command moved them all";
    std::vector<std::string> logged;
    std::set<std::string> loggedIDs;
    for (const auto& entry : storage.listLogEntries(account.id, 10 * spam)) {
        logged.push_back(entry.messageSnapshot.subject);
        loggedIDs.insert(entry.messageID.value);
    }
    std::sort(logged.begin(), logged.end());
    auto junk = srv.headerValues(user.name, "Junk", "subject");
    std::sort(junk.begin(), junk.end());
    EXPECT_EQ(junk.size(), static_cast<size_t>(spam));
    EXPECT_EQ(logged, junk) << "log and Junk differ";
    EXPECT_EQ(loggedIDs.size(), static_cast<size_t>(spam)) << "a message logged twice";
    for (const auto& subject : srv.headerValues(user.name, "INBOX", "subject"))
        EXPECT_TRUE(subject.starts_with("ham")) << subject;
}

TEST(DovecotWithoutUIDPlus, AMoveExpungesOnlyItsOwnMessagesAndKeepsOtherDeletionMarks) {
    auto plain = DovecotServer::start(capabilitiesWithoutMove(false));
    const auto user = plain->createUser("nouidplus");
    IMAPMailProvider p(
        imapAccount(user), IMAPCredentials{"127.0.0.1", plain->port(), user.name, user.password},
        std::make_shared<PostlynIMAPClient>("127.0.0.1", plain->port(),
                                            IMAPConnectionOptions{IMAPSecurity::tls, plain->caFile(), 10}));
    const auto baseline = p.fetchNewMessages(std::nullopt);
    for (const char* subject : {"moved", "marked by another client", "kept"})
        plain->save(user.name, rfc822(mail(subject)));
    const auto messages = p.fetchNewMessages(baseline.newCursor).messages;
    ASSERT_EQ(messages.size(), 3u);
    plain->doveadm(
        {"flags", "add", "-u", user.name, "\\Deleted", "mailbox", "INBOX", "uid", messages[1].id.value});
    p.moveToSpam({messages[0].id});
    auto sorted = [&](const std::string& mailbox) {
        auto values = plain->headerValues(user.name, mailbox, "subject");
        std::sort(values.begin(), values.end());
        return values;
    };
    EXPECT_EQ(sorted("Junk"), std::vector<std::string>{"moved"});
    EXPECT_EQ(sorted("INBOX"), (std::vector<std::string>{"kept", "marked by another client"}));
    const auto flags =
        plain->doveadm({"fetch", "-u", user.name, "flags", "mailbox", "INBOX", "uid", messages[1].id.value});
    EXPECT_NE(flags.find("\\Deleted"), std::string::npos) << flags;
    plain->stop();
}

bool loggedIn(const std::string& name) {
    std::ifstream in(server().logFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("Login: user=<" + name + ">") != std::string::npos;
}

// A Dovecot that answers a FETCH it cannot finish with NO (imap_fetch_failure = no-after), as
// servers do with mail they cannot read: here a message file its mail user may not open. Dovecot
// sends what it could read and then NO, which the library alone would take for success. The poll
// and the body fail with the server's NO (the body's FETCH, the same message's second in that
// session, meets BYE first and is tried again on a new one), and once the file can be read the
// next poll and the body work.
TEST(DovecotRefusingFetch, AnUnreadableMessageFailsThePollAndItsBodyUntilItCanBeRead) {
    auto refusing = DovecotServer::start("imap_fetch_failure = no-after\n");
    const auto user = refusing->createUser("unreadable");
    auto client = std::make_shared<PostlynIMAPClient>(
        "127.0.0.1", refusing->port(), IMAPConnectionOptions{IMAPSecurity::tls, refusing->caFile(), 10});
    IMAPMailProvider p(imapAccount(user), IMAPCredentials{"127.0.0.1", refusing->port(), user.name, user.password},
                       client);
    InMemoryStorageClient storage;
    Account account = p.account();
    account.syncCursorRaw = p.fetchNewMessages(std::nullopt).newCursor.raw;
    storage.insertAccount(account);
    refusing->save(user.name, rfc822(mail("Locked", "news@shop.example", "Locked text")));
    const auto uid = refusing->uids(user.name, "INBOX").at(0);
    const auto maildir = refusing->makeMaildir(user.name);
    const auto setReadable = [&](bool readable) {
        for (const char* sub : {"cur", "new"})
            for (const auto& file : std::filesystem::directory_iterator(maildir / sub))
                std::filesystem::permissions(file.path(), readable ? std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write
                                                                   : std::filesystem::perms::none);
    };
    const auto poll = [&] { return pollAccount(account.id, storage, p, [](const ScannerEvent&) {}, &Date::now); };
    const MessageID id{ProviderKind::imap, std::to_string(uid)};

    setReadable(false);
    for (const auto& attempt : std::vector<std::function<void()>>{[&] { poll(); }, [&] { p.fetchBody(id); }}) {
        try {
            attempt();
            ADD_FAILURE() << "no failure";
        } catch (const IMAPLibraryError& e) {
            EXPECT_NE(e.description().find("uid fetch failed: NO"), std::string::npos) << e.description();
        }
    }
    setReadable(true);
    EXPECT_EQ(poll().fetched, 1);
    const std::string body = p.fetchBody(id);
    EXPECT_EQ(trimmed(body, TrimSet::whiteSpaceAndLineBreaks), "Locked text");
}

TEST_F(DovecotIMAPTest, UntrustedCertificatesAreRefusedBeforeLogin) {
    struct Case {
        std::string label;
        std::string host;
        std::string caFile;
        std::string reason;
    };
    for (const Case& c : {Case{"wrong CA", "127.0.0.1", server().wrongCaFile(), "unable to get local issuer"},
                          Case{"wrong host name", "localhost", "", "hostname mismatch"}}) {
        auto refused = makeProvider(user, makeClient(c.host, c.caFile));
        try {
            refused->listInbox();
            ADD_FAILURE() << c.label << ": connected";
        } catch (const IMAPLibraryError& e) {
            EXPECT_NE(e.description().find("certificate verification failed"), std::string::npos) << e.description();
            EXPECT_NE(e.description().find(c.reason), std::string::npos) << e.description();
            EXPECT_FALSE(isReconnectableError(e));
        }
    }
    EXPECT_FALSE(loggedIn(user.name));
    provider->listInbox();
    EXPECT_TRUE(loggedIn(user.name));
}

// The server's own certificate in DER, as it comes over the wire.
std::string serverCertificateDER() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file((server().dir() + "/server.pem").c_str(), "r"), BIO_free);
    if (!bio) throw std::runtime_error("cannot read server.pem");
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) throw std::runtime_error("cannot parse server.pem");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

TEST(CertificateChainTest, EveryEntryMustReadWholeAndTheHostMustBeCheckable) {
    const auto leaf = serverCertificateDER();
    const std::string host = "127.0.0.1";
    EXPECT_NO_THROW(verifyCertificateChain({leaf}, host, server().caFile()));
    struct Case {
        std::string label;
        std::vector<std::string> chain;
        std::string host;
        std::string reason;
    };
    for (const Case& c : {
             // An unreadable first entry must not let the real certificate behind it stand in as the leaf.
             Case{"garbage before the leaf", {"not a certificate", leaf}, host, "cannot be read"},
             Case{"empty entry", {"", leaf}, host, "cannot be read"},
             Case{"trailing bytes", {leaf + std::string(1, '\0')}, host, "cannot be read"},
             Case{"no certificate", {}, host, "cannot be read"},
             Case{"NUL in the host name", {leaf}, host + std::string(1, '\0') + ".evil.example", "host name cannot be checked"},
             Case{"other host name", {leaf}, "localhost", "hostname mismatch"},
         }) {
        try {
            verifyCertificateChain(c.chain, c.host, server().caFile());
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const IMAPLibraryError& e) {
            EXPECT_NE(e.description().find(c.reason), std::string::npos) << c.label << ": " << e.description();
        }
    }
}

TEST_F(DovecotIMAPTest, StartTLSIsRequiredOnThePlainPort) {
    auto viaStartTLS = makeProvider(user, makeClient("127.0.0.1", {}, IMAPSecurity::startTLS, server().plainPort()));
    EXPECT_NO_THROW(viaStartTLS->listFolders());

    auto wrongCA = makeProvider(
        user, makeClient("127.0.0.1", server().wrongCaFile(), IMAPSecurity::startTLS, server().plainPort()));
    EXPECT_THROW(wrongCA->listFolders(), IMAPLibraryError);

    // A port that is neither 993 nor 143 needs an explicit choice.
    auto automatic = makeProvider(user, makeClient("127.0.0.1", {}, IMAPSecurity::automatic));
    try {
        automatic->listFolders();
        ADD_FAILURE() << "connected";
    } catch (const IMAPLibraryError& e) {
        EXPECT_NE(e.description().find("explicit choice"), std::string::npos);
    }
}

TEST_F(DovecotIMAPTest, AWrongPasswordIsLoginFailedWithoutThePassword) {
    const std::string password = "Wrong-" + user.password;
    IMAPMailProvider wrong(imapAccount(user), IMAPCredentials{"127.0.0.1", server().port(), user.name, password},
                           makeClient());
    try {
        wrong.listInbox();
        FAIL() << "logged in";
    } catch (const IMAPProviderError& e) {
        EXPECT_EQ(e.kind(), IMAPProviderError::Kind::loginFailed);
        EXPECT_NE(e.description().find("AUTHENTICATIONFAILED"), std::string::npos) << e.description();
        EXPECT_EQ(e.description().find(password), std::string::npos);
    }
}

TEST_F(DovecotIMAPTest, SpecialUseAndMailboxNamesOnTheWire) {
    auto client = makeClient();
    client->connect();
    client->login(user.name, user.password);
    client->login(user.name, user.password);  // already authenticated counts as success
    const auto special = client->listSpecialUseMailboxes();
    const auto junk = std::find_if(special.begin(), special.end(), [](auto& e) { return e.name == "Junk"; });
    ASSERT_NE(junk, special.end());
    EXPECT_TRUE(junk->hasAttribute("\\Junk"));
    client->createMailbox("台北/日本語");
    const auto all = client->listAllMailboxes();
    EXPECT_NE(std::find_if(all.begin(), all.end(), [](auto& e) { return e.name == "台北/日本語"; }), all.end());
    const auto mailboxes = server().doveadm({"mailbox", "list", "-u", user.name});
    EXPECT_NE(mailboxes.find("台北/日本語"), std::string::npos) << mailboxes;
    EXPECT_EQ(client->selectMailbox("台北/日本語").messageCount, 0u);
    client->disconnect();
    client->connect();  // the same adapter connects again
    client->login(user.name, user.password);
    EXPECT_EQ(client->selectMailbox("INBOX").messageCount, 0u);
    EXPECT_EQ(client->fetchNewMessageInfos(42).size(), 0u);
}

}  // namespace
}  // namespace qh::test
