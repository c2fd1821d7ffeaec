#include "Features/State/TaggingPopoverViewModel.h"

#include <algorithm>

#include "Core/Text.h"
#include "Features/State/Async.h"
#include "Features/State/Observed.h"
#include "Rules/RuleEngine.h"

namespace qh {
namespace {

using Mode = TaggingPopoverViewModel::Mode;
using Granularity = TaggingPopoverViewModel::Granularity;

// What the popover's fields trim: white space and line breaks at both ends.
std::string trim(std::string_view text) {
    return std::string(trimmed(text, TrimSet::whiteSpaceAndLineBreaks));
}

RuleDestination initialDestination(Mode mode) {
    switch (mode) {
        case Mode::spamLocked: return RuleDestination::spam();
        case Mode::folderUnlocked: return RuleDestination::folder("");
        case Mode::hideLocked: return RuleDestination::hide();
    }
    return RuleDestination::spam();
}

std::string_view caseName(TaggingPopoverViewModel::CommitError::Case errorCase) {
    using Case = TaggingPopoverViewModel::CommitError::Case;
    switch (errorCase) {
        case Case::noClauses: return "noClauses";
        case Case::emptyFolderName: return "emptyFolderName";
        case Case::folderNotPicked: return "folderNotPicked";
    }
    return "noClauses";
}

}  // namespace

TaggingPopoverViewModel::CommitError::CommitError(Case errorCase)
    : Error(std::string(caseName(errorCase))), case_(errorCase) {}

TaggingPopoverViewModel::TaggingPopoverViewModel(Message message, std::shared_ptr<RuleApplier> ruleApplier,
                                                 std::shared_ptr<FolderManager> folderManager,
                                                 std::optional<std::string> bodyPhrase, Mode mode,
                                                 QObject* parent)
    : QObject(parent),
      message_(std::move(message)),
      useBody_(bodyPhrase && !bodyPhrase->empty()),  // untrimmed: a phrase of blanks counts
      mode_(mode),
      destination_(initialDestination(mode)),
      subjectText_(message_.subject),
      bodyPhrase_(bodyPhrase.value_or("")),
      ruleApplier_(std::move(ruleApplier)),
      folderManager_(std::move(folderManager)) {}

// The popover binds its controls to these; each tells its observers only of a real change.
void TaggingPopoverViewModel::setUseFrom(bool value) {
    if (assignObserved(useFrom_, value)) Q_EMIT useFromChanged();
}
void TaggingPopoverViewModel::setUseTo(bool value) {
    if (assignObserved(useTo_, value)) Q_EMIT useToChanged();
}
void TaggingPopoverViewModel::setUseSubject(bool value) {
    if (assignObserved(useSubject_, value)) Q_EMIT useSubjectChanged();
}
void TaggingPopoverViewModel::setUseBody(bool value) {
    if (assignObserved(useBody_, value)) Q_EMIT useBodyChanged();
}
void TaggingPopoverViewModel::setDestination(RuleDestination value) {
    if (assignObserved(destination_, std::move(value))) Q_EMIT destinationChanged();
}
void TaggingPopoverViewModel::setAvailableFolders(std::vector<std::string> value) {
    if (assignObserved(availableFolders_, std::move(value))) Q_EMIT availableFoldersChanged();
}
void TaggingPopoverViewModel::setFoldersLoading(bool value) {
    if (assignObserved(foldersLoading_, value)) Q_EMIT foldersLoadingChanged();
}
void TaggingPopoverViewModel::setPendingNewFolderName(std::string value) {
    if (assignObserved(pendingNewFolderName_, std::move(value))) Q_EMIT pendingNewFolderNameChanged();
}
void TaggingPopoverViewModel::setFromGranularity(Granularity value) {
    if (assignObserved(fromGranularity_, value)) Q_EMIT fromGranularityChanged();
}
void TaggingPopoverViewModel::setToGranularity(Granularity value) {
    if (assignObserved(toGranularity_, value)) Q_EMIT toGranularityChanged();
}
void TaggingPopoverViewModel::setCombinator(Combinator value) {
    if (assignObserved(combinator_, value)) Q_EMIT combinatorChanged();
}
void TaggingPopoverViewModel::setSubjectText(std::string value) {
    if (assignObserved(subjectText_, std::move(value))) Q_EMIT subjectTextChanged();
}
void TaggingPopoverViewModel::setBodyPhrase(std::string value) {
    if (assignObserved(bodyPhrase_, std::move(value))) Q_EMIT bodyPhraseChanged();
}
void TaggingPopoverViewModel::setPreviewCount(int64_t value) {
    if (assignObserved(previewCount_, value)) Q_EMIT previewCountChanged();
}
void TaggingPopoverViewModel::setIsCommitting(bool value) {
    if (assignObserved(isCommitting_, value)) Q_EMIT isCommittingChanged();
}
void TaggingPopoverViewModel::setCommitError(std::optional<std::string> value) {
    if (assignObserved(commitError_, std::move(value))) Q_EMIT commitErrorChanged();
}
void TaggingPopoverViewModel::setLastApplyResult(std::optional<RuleApplyResult> value) {
    if (assignObserved(lastApplyResult_, std::move(value))) Q_EMIT lastApplyResultChanged();
}

std::optional<RuleClause> TaggingPopoverViewModel::senderClause() const {
    const EmailAddress& sender = message_.from;
    switch (fromGranularity_) {
        case Granularity::exact: return RuleClause::from(AddressMatch::exact(sender.address));
        case Granularity::domain: return RuleClause::from(AddressMatch::domain(std::string(sender.domain())));
        case Granularity::name:
            // The clause keeps the name as the message has it; only the test for blanks trims.
            if (!sender.displayName || trim(*sender.displayName).empty()) return std::nullopt;
            return RuleClause::fromNameContains(*sender.displayName);
    }
    return std::nullopt;
}

std::optional<RuleClause> TaggingPopoverViewModel::recipientClause() const {
    if (message_.to.empty()) return std::nullopt;
    const EmailAddress& recipient = message_.to.front();
    switch (toGranularity_) {
        case Granularity::exact: return RuleClause::to(AddressMatch::exact(recipient.address));
        case Granularity::domain:
            return RuleClause::to(AddressMatch::domain(std::string(recipient.domain())));
        case Granularity::name: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Rule> TaggingPopoverViewModel::buildRule() const {
    std::vector<RuleClause> clauses;
    auto add = [&](std::optional<RuleClause> clause) {
        if (clause) clauses.push_back(std::move(*clause));
    };
    if (useFrom_) add(senderClause());
    if (useTo_) add(recipientClause());
    if (useSubject_ && !trim(subjectText_).empty()) add(RuleClause::subjectContains(trim(subjectText_)));
    if (useBody_ && !trim(bodyPhrase_).empty()) add(RuleClause::bodyContains(trim(bodyPhrase_)));
    if (clauses.empty()) return std::nullopt;

    RuleDestination destination = destination_;
    if (destination.kind == RuleDestination::Kind::folder) {
        destination.name = trim(destination.name);
        if (destination.name.empty()) return std::nullopt;
    }
    return Rule::make(UUID::random(), message_.accountID, combinator_, std::move(clauses), Date::now(),
                      message_.id, std::move(destination), 0);
}

// The backend counts the tagged message too when the rule catches it; the popover shows the others.
int64_t TaggingPopoverViewModel::othersCaught(int64_t count, const Rule& rule) const {
    const bool catchesTaggedMessage = RuleEngine::firstMatch(message_, {rule}).has_value();
    return std::max<int64_t>(0, catchesTaggedMessage ? count - 1 : count);
}

QFuture<void> TaggingPopoverViewModel::refreshPreview() {
    const uint64_t request = ++latestPreview_;
    std::optional<Rule> rule = buildRule();
    if (!rule) {
        setPreviewCount(0);
        return succeededFuture();
    }
    Promise<void> done;
    auto count = runBlocking([applier = ruleApplier_, rule = *rule] { return applier->previewRule(rule); });
    whenDone(this, count, [this, done, request, rule = *rule](Outcome<int64_t> counted) {
        if (request == latestPreview_)
            setPreviewCount(counted.failed() ? 0 : othersCaught(counted.value(), rule));
        done.succeed();
    });
    return done.future();
}

QFuture<void> TaggingPopoverViewModel::loadFolders() {
    if (mode_ != Mode::folderUnlocked) return succeededFuture();
    const uint64_t request = ++latestFolderListing_;
    setFoldersLoading(true);
    Promise<void> done;
    auto listing = runBlocking([manager = folderManager_, accountID = message_.accountID] {
        return manager->listFolders(accountID);
    });
    whenDone(this, listing, [this, done, request](Outcome<std::vector<std::string>> listed) {
        if (request == latestFolderListing_) {
            setAvailableFolders(listed.failed() ? std::vector<std::string>{} : std::move(listed.value()));
            setFoldersLoading(false);
        }
        done.succeed();
    });
    return done.future();
}

// Offered folders are told apart as Unicode text, and sorted by code point: upper case first.
void TaggingPopoverViewModel::offerFolder(const std::string& name) {
    const bool offered =
        std::any_of(availableFolders_.begin(), availableFolders_.end(),
                    [&](const std::string& folder) { return canonicallyEqual(folder, name); });
    if (offered) return;
    std::vector<std::string> folders = availableFolders_;
    folders.push_back(name);
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
    setAvailableFolders(std::move(folders));
}

QFuture<std::string> TaggingPopoverViewModel::createFolder(const std::string& requestedName) {
    const std::string name = trim(requestedName);
    if (name.empty()) return failedFuture<std::string>(CommitError(CommitError::Case::emptyFolderName));
    Promise<std::string> done;
    auto creation = runBlocking([manager = folderManager_, accountID = message_.accountID, name] {
        manager->createFolder(accountID, name);
    });
    whenDone(this, creation, [this, done, name](const Outcome<void>& created) {
        if (created.failed()) {
            done.fail(created.error());
            return;
        }
        offerFolder(name);
        setDestination(RuleDestination::folder(name));
        done.succeed(name);
    });
    return done.future();
}

QFuture<void> TaggingPopoverViewModel::commit() {
    std::optional<Rule> rule = buildRule();
    if (!rule) return failedFuture(CommitError(CommitError::Case::noClauses));
    setIsCommitting(true);
    setCommitError(std::nullopt);
    Promise<void> done;
    auto persistThenApply = [applier = ruleApplier_, rule = *rule] {
        const Rule stored = applier->persistRule(rule);
        return applier->applyRuleNow(stored);
    };
    whenDone(this, runBlocking(persistThenApply), [this, done](Outcome<RuleApplyResult> applied) {
        if (applied.failed()) {
            setCommitError(describe(applied.error()));
            setIsCommitting(false);
            done.fail(applied.error());
            return;
        }
        setLastApplyResult(std::move(applied.value()));
        setIsCommitting(false);
        done.succeed();
    });
    return done.future();
}

}  // namespace qh
