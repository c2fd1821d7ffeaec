#pragma once

#include <QString>
#include <string>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "Features/State/RulesListViewModel.h"
#include "Features/State/TaggingPopoverViewModel.h"

// The texts the triage pages derive from mail data and rules. Pure functions, so the pages and
// their tests agree on every character.
namespace qh::triage {

// The texts below that quote mail data are bounded as every shown text is (ShownText.h): a
// megabyte name costs no more to show than an ordinary one.

// "Spam", the folder's name as stored, or "Hidden"; never translated.
QString destinationLabel(const RuleDestination& destination);
// "Restored", "Hidden", or "In " and the destination's label.
QString statusText(const AutoMoveLogEntry& entry);
// The log offers a restore only for a moved message that is not back yet.
bool canRestore(const AutoMoveLogEntry& entry);

// One clause as the rules list shows it: a fixed prefix, then the stored value.
QString clauseLabel(const RuleClause& clause);
// Every clause's label in stored order, joined by ", ".
QString clauseSummary(const std::vector<RuleClause>& clauses);
// The rows whose destination label or some clause value contains the trimmed query, both sides
// lower-cased; every row for a blank query.
std::vector<RulesListViewModel::Row> filteredRows(const std::vector<RulesListViewModel::Row>& rows,
                                                  const std::string& query);

// The sender's display name when it has one (even an empty one), else the address.
QString senderText(const EmailAddress& sender);
// "Name <address>" for a non-empty display name, else the address alone.
QString addressLabel(const EmailAddress& address);

// The sender toggle's label of the tagging dialog, and the part of it to highlight.
struct HighlightedText {
    QString text;
    qsizetype highlightStart = -1;  // -1: nothing highlighted
    qsizetype highlightLength = 0;
    // Where the part that always shows starts (" <" and the address after a name); the text before
    // it may be cut.
    qsizetype keptStart = 0;
};
HighlightedText fromLabel(const Message& message, bool useFrom,
                          TaggingPopoverViewModel::Granularity granularity);

// "Will move this message." or "Will move this message + N other(s) matching."
QString previewLine(int64_t previewCount);

// The destination picker's entries are told apart by these tags.
std::string destinationTag(const RuleDestination& destination);
RuleDestination destinationForTag(const std::string& tag);
// Changes whenever one of the choices that the preview depends on changes.
std::string previewKey(const TaggingPopoverViewModel& viewModel);

}  // namespace qh::triage
