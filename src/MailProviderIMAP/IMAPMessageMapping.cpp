/*
 * Turns IMAP fetch results into core Message values, parses sender and recipient strings and
 * decimal UIDs, and translates a rule's clauses into an IMAPSearchCriteria tree for a server-side
 * search. makeMessage keys each message by its UID and runs every sender and recipient string
 * through parseAddress, which also reads back the text envelopeAddressText builds from ENVELOPE
 * parts. makeCriteria maps each clause to one leaf and joins the leaves by the rule's combinator.
 * The criteria factories set only the member their kind uses.
 */
#include "MailProviderIMAP/IMAPMessageMapping.h"

#include "Core/Rule.h"
#include "Core/Text.h"

namespace qh {
namespace {

// Strips every leading and trailing double quote, not just one matching pair: `""Ann"` gives Ann.
// A string of quotes only has no other character, so npos comes back and an empty view is returned
// before substr is reached.
std::string_view trimQuotes(std::string_view text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// Dovecot's stand-ins in an ENVELOPE for what the header left out.
constexpr std::string_view missingMailbox = "MISSING_MAILBOX";
constexpr std::string_view missingDomain = "MISSING_DOMAIN";

}  // namespace

// A sign with nothing after it, any non-digit, and a minus before anything but zero all give
// nullopt; "-0" gives 0 and "+7" gives 7.
std::optional<UID> parseUID(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so a long run of digits never wraps the 64-bit value: for
        // "4294967296" the last step passes the limit and nullopt is returned.
        if (value > maxUID) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<UID>(value);
}

namespace IMAPMessageMapping {

std::pair<std::string, std::optional<std::string>> parseAddress(const std::string& text) {
    const auto t = trimmed(text, TrimSet::blanks);
    const auto open = t.rfind('<');
    const auto close = t.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        auto address = lowercased(t.substr(open + 1, close - open - 1));
        const auto name =
            trimmed(trimQuotes(trimmed(t.substr(0, open), TrimSet::whiteSpaceAndLineBreaks)), TrimSet::blanks);
        std::optional<std::string> displayName;
        // A name that trims to nothing, as in "<a@b>", gives no display name rather than an empty
        // one.
        if (!name.empty()) displayName = std::string(name);
        return {std::move(address), std::move(displayName)};
    }
    return {lowercased(t), std::nullopt};
}

std::optional<std::string> envelopeAddressText(const std::optional<std::string>& name, const char* mailbox,
                                               const char* host) {
    if (!mailbox || !host) return std::nullopt;
    // The address as the header gave it: empty for a null sender ("<>"), a bare local part without
    // a domain, so that no domain rule can catch a domain the server made up.
    std::string address = mailbox == missingMailbox ? std::string() : std::string(mailbox);
    if (host != missingDomain) address += "@" + std::string(host);
    if (name && !name->empty()) return *name + " <" + address + ">";
    // "<>" is read back by parseAddress as an empty address with no name; a name with an empty
    // address gives "Name <>".
    return address.empty() ? "<>" : address;
}

std::optional<Message> makeMessage(MessageSummary summary, const UUID& accountID) {
    // Ids are UIDs; a sequence number in their place would later move some other message.
    if (!summary.uid) return std::nullopt;
    Message message;
    // The id holds only the UID in decimal, not the INBOX UIDVALIDITY.
    message.id = MessageID{ProviderKind::imap, std::to_string(*summary.uid)};
    message.accountID = accountID;
    // A missing sender parses as an empty string, giving an empty address with no name, so from is
    // always set.
    auto [address, name] = parseAddress(summary.sender.value_or(""));
    message.from = EmailAddress{std::move(address), std::move(name)};
    for (const auto& recipient : summary.recipients) {
        auto [a, n] = parseAddress(recipient);
        message.to.push_back(EmailAddress{std::move(a), std::move(n)});
    }
    if (summary.subject) message.subject = std::move(*summary.subject);
    if (summary.bodyText) message.bodyText = std::move(*summary.bodyText);
    // The header date comes first, then the server's internal date; with neither, receivedAt is
    // the Unix epoch.
    message.receivedAt = summary.date ? *summary.date : summary.internalDate ? *summary.internalDate : Date::fromUnix(0);
    return message;
}

}  // namespace IMAPMessageMapping

namespace IMAPSearchQuery {

// Each clause adds exactly one leaf in clause order; a name phrase is searched in the From header,
// which holds the display name. A rule with no clauses gives an all or any node with no children.
IMAPSearchCriteria makeCriteria(const Rule& rule) {
    std::vector<IMAPSearchCriteria> items;
    for (const auto& clause : rule.clauses) {
        switch (clause.kind()) {
            case RuleClause::Kind::from:
            case RuleClause::Kind::to: {
                // A domain also catches its subdomains ("a@mail.d"), which "@d" would miss: the
                // server is asked for every address holding the domain, and the rule engine keeps
                // the ones it matches.
                auto value = clause.addressMatch().value;
                items.push_back(clause.kind() == RuleClause::Kind::from ? IMAPSearchCriteria::from(std::move(value))
                                                                        : IMAPSearchCriteria::to(std::move(value)));
                break;
            }
            case RuleClause::Kind::fromNameContains: items.push_back(IMAPSearchCriteria::from(clause.phrase())); break;
            case RuleClause::Kind::subjectContains: items.push_back(IMAPSearchCriteria::subject(clause.phrase())); break;
            case RuleClause::Kind::bodyContains: items.push_back(IMAPSearchCriteria::body(clause.phrase())); break;
        }
    }
    return rule.combinator == Combinator::all ? IMAPSearchCriteria::all(std::move(items))
                                              : IMAPSearchCriteria::any(std::move(items));
}

}  // namespace IMAPSearchQuery

IMAPSearchCriteria IMAPSearchCriteria::uidGreaterThan(UID uid) {
    // Built with no text; only uid_ is set, and operator== compares it along with the empty text
    // and children.
    IMAPSearchCriteria c(Kind::uidGreaterThan, {});
    c.uid_ = uid;
    return c;
}

IMAPSearchCriteria IMAPSearchCriteria::all(std::vector<IMAPSearchCriteria> items) {
    IMAPSearchCriteria c(Kind::all, {});
    // Children keep clause order, and operator== compares them in order, so the same clauses in
    // another order give unequal criteria.
    c.items_ = std::move(items);
    return c;
}

IMAPSearchCriteria IMAPSearchCriteria::any(std::vector<IMAPSearchCriteria> items) {
    IMAPSearchCriteria c(Kind::any, {});
    c.items_ = std::move(items);
    return c;
}

bool IMAPSearchCriteria::operator==(const IMAPSearchCriteria& other) const {
    // Text goes through canonicallyEqual rather than ==, while kind, UID and children must match
    // exactly.
    return kind_ == other.kind_ && uid_ == other.uid_ && canonicallyEqual(text_, other.text_) &&
           items_ == other.items_;
}

}  // namespace qh
