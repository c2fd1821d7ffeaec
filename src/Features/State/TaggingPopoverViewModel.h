#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Error.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "Features/Backend/Backend.h"

namespace qh {

// The tagging popover: turns one inbox message into a rule from the features the user picks,
// shows how many other inbox messages the rule would also move, offers the account's folders,
// and commits the rule: stores it, then applies it to the inbox at once. Setting a choice starts
// nothing; the popover decides when to preview, load folders, create a folder and commit.
// GUI thread only.
class TaggingPopoverViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool useFrom READ useFrom WRITE setUseFrom NOTIFY useFromChanged)
    Q_PROPERTY(bool useTo READ useTo WRITE setUseTo NOTIFY useToChanged)
    Q_PROPERTY(bool useSubject READ useSubject WRITE setUseSubject NOTIFY useSubjectChanged)
    Q_PROPERTY(bool useBody READ useBody WRITE setUseBody NOTIFY useBodyChanged)
    Q_PROPERTY(
        qh::RuleDestination destination READ destination WRITE setDestination NOTIFY destinationChanged)
    Q_PROPERTY(std::vector<std::string> availableFolders READ availableFolders WRITE setAvailableFolders
                   NOTIFY availableFoldersChanged)
    Q_PROPERTY(bool foldersLoading READ foldersLoading WRITE setFoldersLoading NOTIFY foldersLoadingChanged)
    Q_PROPERTY(std::string pendingNewFolderName READ pendingNewFolderName WRITE setPendingNewFolderName NOTIFY
                   pendingNewFolderNameChanged)
    Q_PROPERTY(Granularity fromGranularity READ fromGranularity WRITE setFromGranularity NOTIFY
                   fromGranularityChanged)
    Q_PROPERTY(
        Granularity toGranularity READ toGranularity WRITE setToGranularity NOTIFY toGranularityChanged)
    Q_PROPERTY(qh::Combinator combinator READ combinator WRITE setCombinator NOTIFY combinatorChanged)
    Q_PROPERTY(std::string subjectText READ subjectText WRITE setSubjectText NOTIFY subjectTextChanged)
    Q_PROPERTY(std::string bodyPhrase READ bodyPhrase WRITE setBodyPhrase NOTIFY bodyPhraseChanged)
    Q_PROPERTY(int64_t previewCount READ previewCount WRITE setPreviewCount NOTIFY previewCountChanged)
    Q_PROPERTY(bool isCommitting READ isCommitting WRITE setIsCommitting NOTIFY isCommittingChanged)
    Q_PROPERTY(std::optional<std::string> commitError READ commitError WRITE setCommitError NOTIFY
                   commitErrorChanged)
    Q_PROPERTY(std::optional<qh::RuleApplyResult> lastApplyResult READ lastApplyResult WRITE
                   setLastApplyResult NOTIFY lastApplyResultChanged)

public:
    // How the sender or the recipient is matched; `name` only exists for the sender.
    enum class Granularity { exact, domain, name };
    Q_ENUM(Granularity)

    // What the popover was opened for; only a folder tagging lets the user pick the destination.
    enum class Mode { spamLocked, folderUnlocked, hideLocked };
    Q_ENUM(Mode)

    // The failures the popover raises itself, without text of their own.
    class CommitError : public Error {
    public:
        enum class Case { noClauses, emptyFolderName, folderNotPicked };
        explicit CommitError(Case errorCase);
        Case errorCase() const { return case_; }
        bool operator==(const CommitError& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    TaggingPopoverViewModel(Message message, std::shared_ptr<RuleApplier> ruleApplier,
                            std::shared_ptr<FolderManager> folderManager,
                            std::optional<std::string> bodyPhrase, Mode mode, QObject* parent = nullptr);

    const Message& message() const { return message_; }
    Mode mode() const { return mode_; }

    bool useFrom() const { return useFrom_; }
    void setUseFrom(bool value);
    bool useTo() const { return useTo_; }
    void setUseTo(bool value);
    bool useSubject() const { return useSubject_; }
    void setUseSubject(bool value);
    bool useBody() const { return useBody_; }
    void setUseBody(bool value);
    const RuleDestination& destination() const { return destination_; }
    void setDestination(RuleDestination value);
    const std::vector<std::string>& availableFolders() const { return availableFolders_; }
    void setAvailableFolders(std::vector<std::string> value);
    bool foldersLoading() const { return foldersLoading_; }
    void setFoldersLoading(bool value);
    // The popover's new-folder field; only the popover reads it.
    const std::string& pendingNewFolderName() const { return pendingNewFolderName_; }
    void setPendingNewFolderName(std::string value);
    Granularity fromGranularity() const { return fromGranularity_; }
    void setFromGranularity(Granularity value);
    Granularity toGranularity() const { return toGranularity_; }
    void setToGranularity(Granularity value);
    Combinator combinator() const { return combinator_; }
    void setCombinator(Combinator value);
    const std::string& subjectText() const { return subjectText_; }
    void setSubjectText(std::string value);
    const std::string& bodyPhrase() const { return bodyPhrase_; }
    void setBodyPhrase(std::string value);
    // The other inbox messages, besides the tagged one, that the rule would move.
    int64_t previewCount() const { return previewCount_; }
    void setPreviewCount(int64_t value);
    bool isCommitting() const { return isCommitting_; }
    void setIsCommitting(bool value);
    const std::optional<std::string>& commitError() const { return commitError_; }
    void setCommitError(std::optional<std::string> value);
    const std::optional<RuleApplyResult>& lastApplyResult() const { return lastApplyResult_; }
    void setLastApplyResult(std::optional<RuleApplyResult> value);

    // The rule the current choices describe, with a new id and creation time on every call; none
    // without a clause or without a folder name for a folder destination.
    std::optional<Rule> buildRule() const;
    // Never fails: a failed count shows 0. Only the newest preview's answer is shown.
    QFuture<void> refreshPreview();
    // Folder tagging only; never fails: a failed listing offers no folders.
    QFuture<void> loadFolders();
    // Creates the folder on the server, offers it and picks it; gives the trimmed name.
    QFuture<std::string> createFolder(const std::string& name);
    // Stores the rule, then applies the stored rule to the inbox.
    QFuture<void> commit();

Q_SIGNALS:
    void useFromChanged();
    void useToChanged();
    void useSubjectChanged();
    void useBodyChanged();
    void destinationChanged();
    void availableFoldersChanged();
    void foldersLoadingChanged();
    void pendingNewFolderNameChanged();
    void fromGranularityChanged();
    void toGranularityChanged();
    void combinatorChanged();
    void subjectTextChanged();
    void bodyPhraseChanged();
    void previewCountChanged();
    void isCommittingChanged();
    void commitErrorChanged();
    void lastApplyResultChanged();

private:
    std::optional<RuleClause> senderClause() const;
    std::optional<RuleClause> recipientClause() const;
    int64_t othersCaught(int64_t count, const Rule& rule) const;
    void offerFolder(const std::string& name);

    const Message message_;
    bool useFrom_ = false;
    bool useTo_ = false;
    bool useSubject_ = false;
    bool useBody_;
    const Mode mode_;
    RuleDestination destination_;
    std::vector<std::string> availableFolders_;
    bool foldersLoading_ = false;
    std::string pendingNewFolderName_;
    Granularity fromGranularity_ = Granularity::exact;
    Granularity toGranularity_ = Granularity::exact;
    Combinator combinator_ = Combinator::all;
    std::string subjectText_;
    std::string bodyPhrase_;
    int64_t previewCount_ = 0;
    bool isCommitting_ = false;
    std::optional<std::string> commitError_;
    std::optional<RuleApplyResult> lastApplyResult_;
    const std::shared_ptr<RuleApplier> ruleApplier_;
    const std::shared_ptr<FolderManager> folderManager_;
    // Numbers of the latest preview and folder requests: an older request's answer is dropped.
    uint64_t latestPreview_ = 0;
    uint64_t latestFolderListing_ = 0;
};

}  // namespace qh

template <>
struct std::hash<qh::TaggingPopoverViewModel::CommitError> {
    size_t operator()(const qh::TaggingPopoverViewModel::CommitError& error) const noexcept {
        return static_cast<size_t>(error.errorCase());
    }
};
