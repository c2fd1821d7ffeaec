/*
 * Provides a loopback IMAP server over TLS for client tests. TLSServerEnd creates a self-signed
 * certificate, performs the server handshake on each socket and reads or writes raw lines and
 * bytes. ScriptedIMAPServer hands serve to a StallingServer, which calls it with a peer socket and
 * a stop flag. serve reads tagged commands with their literals folded in and answers them from an
 * in-memory INBOX, or replaces the answer with the refusal the test armed. The refusal, its
 * counter, the inbox and uidNext_ are shared between the test thread and connections, so every
 * access holds mutex_.
 */
#pragma once
// TLS servers on 127.0.0.1 for the IMAP client's tests: the server's end of a TLS connection with a
// certificate of its own, and a small IMAP server over it that can be told to refuse one command.
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Common/StallingServer.h"
#include "GmailFake/SelfSignedCertificate.h"

namespace qh::test {

// The server's end of TLS connections, with a fresh self-signed certificate for 127.0.0.1 written
// into `folder`; clients trust `certificate`.
class TLSServerEnd {
public:
    using Session = std::unique_ptr<SSL, decltype(&SSL_free)>;

    // certificate is declared before context_, so it is initialised first. The constructor then
    // reads the private key from `folder`/key.pem, which writeSelfSignedCertificate is expected to
    // have written there.
    explicit TLSServerEnd(const std::string& folder)
        : certificate(writeSelfSignedCertificate(folder, "IP:127.0.0.1")),
          context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
        SSL_CTX_use_certificate_file(context_.get(), certificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_.get(), (folder + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    }

    // The handshake on an accepted connection; none when it fails. Blocks until the peer answers
    // or the connection is shut down.
    Session accept(int peer) const {
        // Each connection gets its own SSL object from the shared context. The unique_ptr frees it
        // on every return path.
        Session tls(SSL_new(context_.get()), SSL_free);
        SSL_set_fd(tls.get(), peer);
        // SSL_accept returns 1 only for a completed handshake. Anything else gives a null Session,
        // which serve checks before writing.
        if (SSL_accept(tls.get()) != 1) return Session(nullptr, SSL_free);
        return tls;
    }

    static void write(SSL* tls, const std::string& text) { SSL_write(tls, text.data(), static_cast<int>(text.size())); }
    // The next line without its line end; empty once the peer is gone.
    static std::string readLine(SSL* tls) {
        std::string line;
        char byte = 0;
        // Reads one byte at a time, so nothing after the line end is taken from the TLS stream and
        // a literal that follows stays for readBytes. For example, "A1 NOOP\r\n" gives "A1 NOOP".
        // A blank line, or a final line without '\n', also comes back empty.
        while (SSL_read(tls, &byte, 1) == 1) {
            if (byte == '\n') return line;
            if (byte != '\r') line += byte;
        }
        return {};
    }
    static std::string readBytes(SSL* tls, size_t count) {
        std::string bytes(count, '\0');
        size_t got = 0;
        // SSL_read may return fewer bytes than asked, hence the loop. On close or error it stops
        // early, and resize leaves only the bytes that arrived.
        while (got < count) {
            const int n = SSL_read(tls, bytes.data() + got, static_cast<int>(count - got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    // The path clients must load as their trust anchor.
    const std::string certificate;

private:
    std::shared_ptr<SSL_CTX> context_;
};

// An IMAP server over TLS with an INBOX of plain-text messages, an empty Junk and Receipts: enough of
// the protocol for every call of the client. One chosen command at a time can be refused with NO
// or BAD, as real servers do with a message they cannot read or a line they do not take.
class ScriptedIMAPServer {
public:
    // `noAfterData`: what the command asks for, then NO in place of OK, as a server says that it
    // could not read some of the messages asked for.
    enum class Answer { no, bad, noAfterData };

    // Inbox order is delivery order, and sequence numbers come from that order, not from uid.
    struct Mail {
        uint32_t uid;
        std::string subject;
        std::string body;
    };

    // tls_ is declared before server_, so the TLS context exists before any connection can reach
    // serve.
    explicit ScriptedIMAPServer(const std::string& folder)
        : tls_(folder), server_([this](int peer, const std::atomic<bool>& stopping) { serve(peer, stopping); }) {}

    int port() const { return server_.port(); }
    const std::string& certificate() const { return tls_.certificate; }

    // Commands (without their tag) that match `pattern` are answered with `answer` and `text`.
    void refuse(const std::string& pattern, Answer answer, std::string text) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier refusal. regex_search matches anywhere in the untagged command,
        // ignoring case, so "^UID FETCH" refuses only UID FETCH while "FETCH" refuses both forms.
        refusal_ = Refusal{std::regex(pattern, std::regex::icase), answer, std::move(text)};
    }
    void answerEverything() {
        std::lock_guard lock(mutex_);
        refusal_.reset();
    }
    // Counts every matched command, noAfterData included. answerEverything does not reset it.
    int refusals() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    void deliver(Mail mail) {
        std::lock_guard lock(mutex_);
        // uidNext_ stays one past the highest uid seen: delivering uid 3 while it is 6 leaves 6,
        // and uid 9 makes it 10.
        uidNext_ = std::max(uidNext_, mail.uid + 1);
        inbox_.push_back(std::move(mail));
    }

    static std::string rawMessage(const Mail& mail) {
        // Five header fields, a blank line, then the body. BODY.PEEK[] and RFC822.SIZE both use
        // this, so the announced size equals the bytes sent.
        return headerOf(mail, {"DATE", "FROM", "TO", "SUBJECT", "MESSAGE-ID"}) + "\r\n" + mail.body;
    }

private:
    struct Refusal {
        std::regex pattern;
        Answer answer;
        std::string text;
    };

    static std::string upper(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
        return text;
    }
    static std::string messageID(const Mail& mail) { return "<m" + std::to_string(mail.uid) + "@example.com>"; }
    // Fields come out in the order asked for; names not listed here add nothing.
    static std::string headerOf(const Mail& mail, const std::vector<std::string>& fields) {
        std::string header;
        for (const auto& field : fields) {
            if (field == "DATE") header += "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n";
            if (field == "FROM") header += "From: Alice <alice@example.com>\r\n";
            if (field == "TO") header += "To: Bob <bob@example.com>\r\n";
            if (field == "SUBJECT") header += "Subject: " + mail.subject + "\r\n";
            if (field == "MESSAGE-ID") header += "Message-ID: " + messageID(mail) + "\r\n";
        }
        return header;
    }
    // For example, "abc" becomes "{3}\r\nabc".
    static std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

    // One command with its literals folded in; empty once the peer is gone.
    static std::string readCommand(SSL* tls) {
        std::string command;
        for (;;) {
            std::string line = TLSServerEnd::readLine(tls);
            // An empty line ends the command, including the line end the client sends after a
            // final literal.
            if (line.empty()) return command;
            command += line;
            // Matches "{n}" or the non-synchronising "{n+}" at the end of a line. The announcement
            // stays in the command: "A1 LOGIN {5}" followed by "alice" folds to "A1 LOGIN
            // {5}alice".
            static const std::regex announced(R"(\{(\d+)(\+?)\}$)");
            std::smatch m;
            if (!std::regex_search(line, m, announced)) return command;
            // Only a synchronising literal waits for this continuation before its bytes.
            if (m[2].length() == 0) TLSServerEnd::write(tls, "+ go on\r\n");
            command += TLSServerEnd::readBytes(tls, std::stoul(m[1].str()));
        }
    }

    // The numbers of an IMAP set ("1:4294967295", "5,7:9", "*"); `star` stands for "*".
    static bool inSet(const std::string& set, uint32_t number, uint32_t star) {
        size_t start = 0;
        // Walks the comma-separated items. Each item is a number or a range a:b, with "*" read as
        // `star` and reversed ranges swapped. Example: inSet("5,7:9", 8, 10) skips "5", then 8
        // lies in 7..9, giving true. "1:*" with star 6 covers 1 through 6.
        while (start <= set.size()) {
            const size_t comma = set.find(',', start);
            const std::string item = set.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const size_t colon = item.find(':');
            const auto value = [&](const std::string& text) {
                return text == "*" ? star : static_cast<uint32_t>(std::stoul(text));
            };
            uint32_t first = value(item.substr(0, colon));
            uint32_t last = colon == std::string::npos ? first : value(item.substr(colon + 1));
            if (first > last) std::swap(first, last);
            if (number >= first && number <= last) return true;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return false;
    }

    // Attributes are emitted in a fixed order (UID, ENVELOPE, INTERNALDATE, RFC822.SIZE,
    // BODYSTRUCTURE, then each body section), whatever order was asked. Each is chosen by
    // substring search on the already upper-cased items. UID FETCH always includes UID.
    std::string fetchItems(const Mail& mail, const std::string& items, bool byUID) const {
        std::vector<std::string> out;
        if (byUID || items.find("UID") != std::string::npos) out.push_back("UID " + std::to_string(mail.uid));
        if (items.find("ENVELOPE") != std::string::npos) {
            out.push_back("ENVELOPE (\"Mon, 01 Jan 2024 10:00:00 +0000\" \"" + mail.subject +
                          "\" ((\"Alice\" NIL \"alice\" \"example.com\")) ((\"Alice\" NIL \"alice\" \"example.com\")) "
                          "((\"Alice\" NIL \"alice\" \"example.com\")) ((\"Bob\" NIL \"bob\" \"example.com\")) NIL NIL "
                          "NIL \"" + messageID(mail) + "\")");
        }
        if (items.find("INTERNALDATE") != std::string::npos) out.push_back("INTERNALDATE \"01-Jan-2024 10:00:00 +0000\"");
        if (items.find("RFC822.SIZE") != std::string::npos)
            out.push_back("RFC822.SIZE " + std::to_string(rawMessage(mail).size()));
        if (items.find("BODYSTRUCTURE") != std::string::npos) {
            out.push_back("BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" " +
                          std::to_string(mail.body.size()) + " 1 NIL NIL NIL NIL)");
        }
        // Captures the section name and an optional partial "<start.len>". The reply echoes the
        // section as sent, labels a partial "<0>" and sends the whole content.
        static const std::regex section(R"(BODY\.PEEK\[([^\]]*)\](<\d+\.\d+>)?)", std::regex::icase);
        for (std::sregex_iterator it(items.begin(), items.end(), section), end; it != end; ++it) {
            const std::string name = upper((*it)[1].str());
            std::string bytes;
            if (name.empty()) {
                bytes = rawMessage(mail);
            } else if (name.starts_with("HEADER.FIELDS")) {
                std::vector<std::string> fields;
                static const std::regex word(R"([A-Z-]+)");
                // Only the parenthesised list is scanned, so "HEADER.FIELDS (SUBJECT DATE)" yields
                // SUBJECT then DATE, not the section name itself. The header ends with the blank
                // line a header section carries.
                const std::string list = name.substr(name.find('('));
                for (std::sregex_iterator w(list.begin(), list.end(), word), wend; w != wend; ++w) fields.push_back(w->str());
                bytes = headerOf(mail, fields) + "\r\n";
            } else {
                // Any other section name, such as TEXT, gets the body alone.
                bytes = mail.body;
            }
            out.push_back("BODY[" + (*it)[1].str() + "]" + ((*it)[2].matched ? "<0>" : "") + " " + literal(bytes));
        }
        std::string joined;
        for (const auto& item : out) joined += (joined.empty() ? "" : " ") + item;
        return joined;
    }

    // The answer to one command (without its tag) in the selected mailbox `selected`.
    std::string answer(const std::string& tag, const std::string& command, std::string& selected) {
        const std::string verb = upper(command.substr(0, command.find(' ')));
        // A command without a space has an empty rest.
        const std::string rest = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
        const std::string ok = tag + " OK done\r\n";
        static const std::string capabilities = "IMAP4rev1 AUTH=PLAIN UIDPLUS MOVE SPECIAL-USE SEARCHRES";
        if (verb == "CAPABILITY") return "* CAPABILITY " + capabilities + "\r\n" + ok;
        // Any credentials are accepted; the capabilities ride in the response code.
        if (verb == "LOGIN") return tag + " OK [CAPABILITY " + capabilities + "] logged in\r\n";
        // CREATE reports success without adding anything; LIST below always shows the same three
        // mailboxes.
        if (verb == "NOOP" || verb == "CREATE") return ok;
        if (verb == "LIST") {
            return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                   "* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n"
                   "* LIST (\\HasNoChildren) \"/\" Receipts\r\n" + ok;
        }
        // Only INBOX, compared ignoring case, holds messages, with UIDVALIDITY 7. Every other name
        // reports 0 EXISTS, UIDVALIDITY 9 and UIDNEXT 1.
        if (verb == "SELECT" || verb == "EXAMINE") {
            selected = rest;
            const bool inbox = upper(rest) == "INBOX";
            return "* FLAGS (\\Seen \\Deleted)\r\n* " + std::to_string(inbox ? inbox_.size() : 0) +
                   " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY " + std::string(inbox ? "7" : "9") +
                   "] valid\r\n* OK [UIDNEXT " + std::to_string(inbox ? uidNext_ : 1) + "] next\r\n" + tag +
                   " OK [READ-WRITE] selected\r\n";
        }
        // Every name is reported as an empty mailbox.
        if (verb == "STATUS") {
            const std::string name = rest.substr(0, rest.find(' '));
            return "* STATUS " + name + " (UIDNEXT 1 UIDVALIDITY 9 MESSAGES 0)\r\n" + ok;
        }
        const bool inInbox = upper(selected) == "INBOX";
        const bool byUID = verb == "UID";
        const std::string sub = byUID ? upper(rest.substr(0, rest.find(' '))) : verb;
        // The UID form peels off the subcommand: "UID FETCH 1:* (FLAGS)" gives sub FETCH and args
        // "1:* (FLAGS)".
        const std::string args = byUID ? rest.substr(std::min(rest.size(), rest.find(' ') + 1)) : rest;
        if (sub == "FETCH") {
            const std::string set = args.substr(0, args.find(' '));
            const std::string items = upper(args.substr(std::min(args.size(), args.find(' ') + 1)));
            std::string lines;
            const uint32_t count = inInbox ? static_cast<uint32_t>(inbox_.size()) : 0;
            for (uint32_t seq = 1; seq <= count; ++seq) {
                const Mail& mail = inbox_[seq - 1];
                // A UID set reads "*" as the last inbox message's uid, a sequence set as the
                // count. back() is reached only when count is at least 1. Example: uids 5 and 8
                // with "UID FETCH 6:*" gives range 6..8, which hits uid 8 at sequence 2.
                const bool hit = byUID ? inSet(set, mail.uid, inbox_.back().uid) : inSet(set, seq, count);
                if (hit) lines += "* " + std::to_string(seq) + " FETCH (" + fetchItems(mail, items, byUID) + ")\r\n";
            }
            return lines + ok;
        }
        if (sub == "SEARCH") {
            // RETURN (SAVE) keeps the result and answers nothing untagged.
            if (upper(args).starts_with("RETURN")) return ok;
            std::string hits = "* SEARCH";
            if (inInbox)
                for (const auto& mail : inbox_) hits += " " + std::to_string(byUID ? mail.uid : 1);
            return hits + "\r\n" + ok;
        }
        if (sub == "EXPUNGE") {
            std::string lines;
            const std::string set = args.substr(0, args.find(' '));
            // Walks backwards so that erasing does not shift the indexes still to visit. The
            // reported sequence numbers therefore stay valid as the client applies them in order.
            // The set is read as uids, and "*" is re-read from the current last message on each
            // step.
            for (size_t i = inbox_.size(); i-- > 0;) {
                if (!inSet(set, inbox_[i].uid, inbox_.back().uid)) continue;
                lines += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
                inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return lines + ok;
        }
        // These succeed without changing anything, so a moved message stays in the inbox.
        if (sub == "STORE" || sub == "COPY" || sub == "MOVE") return ok;
        return tag + " BAD unknown command\r\n";
    }

    // `stopping` is checked only between commands; readCommand blocks until the peer sends
    // something or goes away.
    void serve(int peer, const std::atomic<bool>& stopping) {
        auto tls = tls_.accept(peer);
        if (!tls) return;
        TLSServerEnd::write(tls.get(), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        std::string selected;
        while (!stopping) {
            const std::string line = readCommand(tls.get());
            if (line.empty()) return;
            const std::string tag = line.substr(0, line.find(' '));
            const std::string command = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            // Handled before the refusal check, so LOGOUT can never be refused.
            if (upper(command) == "LOGOUT") {
                TLSServerEnd::write(tls.get(), "* BYE\r\n" + tag + " OK bye\r\n");
                return;
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                // The match and the answer happen under one lock, so a concurrent refuse() cannot
                // split them. The reply is written after unlocking, so a slow client never holds
                // the lock.
                if (refusal_ && std::regex_search(command, refusal_->pattern)) {
                    ++refused_;
                    if (refusal_->answer == Answer::noAfterData) {
                        // Only noAfterData runs the real command, so its side effects happen, for
                        // example an EXPUNGE erases messages. NO and BAD leave everything,
                        // including `selected`, unchanged.
                        reply = answer(tag, command, selected);
                        // Cuts from the last "tag " to the end. "* 1 FETCH (...)\r\nA5 OK
                        // done\r\n" keeps the FETCH line, and "A5 NO text" is then appended.
                        reply.erase(reply.rfind(tag + " "));
                    }
                    reply += tag + (refusal_->answer == Answer::bad ? " BAD " : " NO ") + refusal_->text + "\r\n";
                } else {
                    reply = answer(tag, command, selected);
                }
            }
            TLSServerEnd::write(tls.get(), reply);
        }
    }

    TLSServerEnd tls_;
    mutable std::mutex mutex_;
    std::optional<Refusal> refusal_;
    int refused_ = 0;
    // Starts with one message, uid 5, matching uidNext_ 6.
    std::vector<Mail> inbox_{{5, "Hello", "Hello world\r\n"}};
    uint32_t uidNext_ = 6;
    // Last, so that its connections end before the rest goes.
    StallingServer server_;
};

}  // namespace qh::test
