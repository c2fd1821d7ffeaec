/*
 * Turns rules, auto-move log entries, messages and the tagging view model's choices into the exact
 * strings the triage pages show, plus two string encodings: the destination picker's tags and the
 * preview key. Every piece taken from mail or rules passes through shownText, so quoted names,
 * addresses and phrases are bounded the same way wherever they appear. destinationForTag reads
 * back what destinationTag writes for spam, hide and an unnamed folder, and previewKey ends with
 * destinationTag, so the key also changes when only the destination does.
 */
#include "App/Triage/TriageText.h"

#include <QStringList>

#include "App/Widgets/ShownText.h"
#include "Core/Text.h"

namespace qh::triage {
namespace {

// Picker tags for the entries that are not named folders; destinationForTag reads any tag that is
// none of these three as a folder name.
constexpr const char* spamTag = "__quillharbor_spam__";
constexpr const char* hideTag = "__quillharbor_hide__";
constexpr const char* createTag = "__quillharbor_create__";

// Wraps the shown form of a phrase in straight double quotes, so the label marks where a phrase
// with leading or trailing spaces begins and ends.
QString quoted(const std::string& phrase) {
    return u'"' + shownText(phrase) + u'"';
}

// The address, domain or phrase a clause compares with.
const std::string& clauseValue(const RuleClause& clause) {
    return clause.isAddressClause() ? clause.addressMatch().value : clause.phrase();
}

// Fixed words that go into the preview key; the last return covers a value outside the three
// enumerators.
std::string_view granularityName(TaggingPopoverViewModel::Granularity granularity) {
    switch (granularity) {
        case TaggingPopoverViewModel::Granularity::exact:
            return "exact";
        case TaggingPopoverViewModel::Granularity::domain:
            return "domain";
        case TaggingPopoverViewModel::Granularity::name:
            return "name";
    }
    return "exact";
}

// Spells a choice as "true" or "false" for the preview key.
std::string_view flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

QString destinationLabel(const RuleDestination& destination) {
    switch (destination.kind) {
        case RuleDestination::Kind::spam:
            return QStringLiteral("Spam");
        case RuleDestination::Kind::folder:
            return shownText(destination.name);
        case RuleDestination::Kind::hide:
            return QStringLiteral("Hidden");
    }
    // Reached only for a kind outside the enumerators, which gives an empty label.
    return {};
}

QString statusText(const AutoMoveLogEntry& entry) {
    // A restored entry says so whatever its destination; a hidden one has no folder to name, so it
    // never reads "In ...".
    if (entry.restored) return QStringLiteral("Restored");
    if (entry.destination.kind == RuleDestination::Kind::hide) return QStringLiteral("Hidden");
    return QStringLiteral("In ") + destinationLabel(entry.destination);
}

bool canRestore(const AutoMoveLogEntry& entry) {
    return !entry.restored && entry.destination.kind != RuleDestination::Kind::hide;
}

QString clauseLabel(const RuleClause& clause) {
    using Kind = RuleClause::Kind;
    switch (clause.kind()) {
        case Kind::from:
        case Kind::to: {
            const AddressMatch& match = clause.addressMatch();
            const QString side = clause.kind() == Kind::from ? QStringLiteral("from") : QStringLiteral("to");
            const QString sign =
                match.kind == AddressMatch::Kind::exact ? QStringLiteral(" = ") : QStringLiteral(" @ ");
            return side + sign + shownText(match.value);
        }
        case Kind::fromNameContains:
            return QStringLiteral("from name \u2287 ") + quoted(clause.phrase());
        case Kind::subjectContains:
            return QStringLiteral("subject \u2287 ") + quoted(clause.phrase());
        case Kind::bodyContains:
            return QStringLiteral("body \u2287 ") + quoted(clause.phrase());
    }
    return {};
}

QString clauseSummary(const std::vector<RuleClause>& clauses) {
    return shownJoined(clauses, [](const RuleClause& clause) { return clauseLabel(clause); });
}

std::vector<RulesListViewModel::Row> filteredRows(const std::vector<RulesListViewModel::Row>& rows,
                                                  const std::string& query) {
    // Blanks and line breaks at both ends are dropped first, so a query of only spaces keeps every
    // row unchanged.
    const std::string_view needle = trimmed(query, TrimSet::whiteSpaceAndLineBreaks);
    if (needle.empty()) return rows;
    const std::string lowerNeedle = lowercased(needle);
    // A plain substring test on lower-cased text, redone for each candidate: the query "ex" keeps
    // a rule whose folder is "Exports" or whose clause value is "example.org".
    auto contains = [&](std::string_view text) {
        return lowercased(text).find(lowerNeedle) != std::string::npos;
    };

    std::vector<RulesListViewModel::Row> kept;
    for (const auto& row : rows) {
        const RuleDestination& destination = row.rule.destination;
        // A folder's whole name, not the shown one, which may be cut.
        bool keep = contains(destination.kind == RuleDestination::Kind::folder
                                 ? destination.name
                                 : destinationLabel(destination).toStdString());
        // Once keep is true, the || skips lowercasing the remaining clause values.
        for (const RuleClause& clause : row.rule.clauses) keep = keep || contains(clauseValue(clause));
        if (keep) kept.push_back(row);
    }
    return kept;
}

QString senderText(const EmailAddress& sender) {
    return shownText(sender.displayName ? *sender.displayName : sender.address);
}

QString addressLabel(const EmailAddress& address) {
    if (!address.displayName || address.displayName->empty()) return shownText(address.address);
    return shownText(*address.displayName) + QStringLiteral(" <") + shownText(address.address) + u'>';
}

HighlightedText fromLabel(const Message& message, bool useFrom,
                          TaggingPopoverViewModel::Granularity granularity) {
    const EmailAddress& sender = message.from;
    const QString prefix = QStringLiteral("From: ");
    HighlightedText label{prefix + addressLabel(sender)};
    const bool named = sender.displayName && !sender.displayName->empty();
    label.keptStart = named ? prefix.size() + shownText(*sender.displayName).size() : label.text.size();
    // The label's text and keptStart do not depend on the granularity; only the highlight does.
    if (!useFrom) return label;

    QString needle;
    switch (granularity) {
        case TaggingPopoverViewModel::Granularity::exact:
            needle = shownText(sender.address);
            break;
        case TaggingPopoverViewModel::Granularity::domain:
            needle = shownText(sender.domain());
            break;
        case TaggingPopoverViewModel::Granularity::name:
            // With no display name, or an empty one, the needle stays empty and nothing is
            // highlighted.
            if (sender.displayName) needle = shownText(*sender.displayName);
            break;
    }
    if (needle.isEmpty()) return label;
    const qsizetype at = label.text.indexOf(needle, 0, Qt::CaseInsensitive);
    if (at >= 0) {
        label.highlightStart = at;
        label.highlightLength = needle.size();
    }
    return label;
}

QString previewLine(int64_t previewCount) {
    // Zero others gives the singular sentence; 1 gives "+ 1 other matching" and 3 gives "+ 3
    // others matching".
    if (previewCount == 0) return QStringLiteral("Will move this message.");
    return QStringLiteral("Will move this message + %1 other%2 matching.")
        .arg(previewCount)
        .arg(previewCount == 1 ? QString() : QStringLiteral("s"));
}

std::string destinationTag(const RuleDestination& destination) {
    switch (destination.kind) {
        case RuleDestination::Kind::spam:
            return spamTag;
        case RuleDestination::Kind::hide:
            return hideTag;
        case RuleDestination::Kind::folder:
            // A folder with no name yet gets the create tag, which destinationForTag turns back
            // into folder("").
            return destination.name.empty() ? createTag : destination.name;
    }
    // Reached only for a kind outside the enumerators.
    return spamTag;
}

RuleDestination destinationForTag(const std::string& tag) {
    if (tag == spamTag) return RuleDestination::spam();
    if (tag == hideTag) return RuleDestination::hide();
    if (tag == createTag) return RuleDestination::folder("");
    // Any tag that is not one of the three sentinels is taken as the folder's name.
    return RuleDestination::folder(tag);
}

std::string previewKey(const TaggingPopoverViewModel& viewModel) {
    // Nine parts, each followed by a separator, and then the destination's tag, so changing any
    // clause choice, typed text, the combinator or only the destination gives a different key.
    std::string key;
    for (std::string_view part :
         {flag(viewModel.useFrom()), granularityName(viewModel.fromGranularity()), flag(viewModel.useTo()),
          granularityName(viewModel.toGranularity()), flag(viewModel.useSubject()),
          std::string_view(viewModel.subjectText()), flag(viewModel.useBody()),
          std::string_view(viewModel.bodyPhrase()), toString(viewModel.combinator())}) {
        key += part;
        key += '\x1f';  // without a separator, typed text could shift into the next part unnoticed
    }
    return key + destinationTag(viewModel.destination());
}

}  // namespace qh::triage
