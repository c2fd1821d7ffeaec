#pragma once

#include <QDialog>
#include <QFuture>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/Rule.h"
#include "Core/UUID.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qh {

class LinesLabel;
class ScrollingText;

namespace triage {
class SegmentedPicker;
}

// One clause of the editor's draft: what it tests and the text as typed.
struct DraftClause {
    enum class Kind { fromAddress, fromDomain, fromName, toAddress, toDomain, subject, body };
    static constexpr Kind allKinds[] = {Kind::fromAddress, Kind::fromDomain, Kind::fromName, Kind::toAddress,
                                        Kind::toDomain,    Kind::subject,    Kind::body};
    static QString label(Kind kind);

    UUID id = UUID::random();
    Kind kind = Kind::fromDomain;
    std::string value;

    bool operator==(const DraftClause&) const = default;
};

// What the editor changes before anything is stored: the rule as editable parts.
struct RuleDraft {
    enum class DestinationKind { spam, folder, hide };

    Combinator combinator = Combinator::any;
    std::vector<DraftClause> clauses;
    DestinationKind destinationKind = DestinationKind::spam;
    std::string folderName;

    static RuleDraft from(const Rule& rule);
    // Some clause has text, and a folder destination has a name (both trimmed).
    bool canSave() const;
    // The clauses with text, trimmed, in order; blank drafts are dropped. Case is kept.
    std::vector<RuleClause> builtClauses() const;
    RuleDestination buildDestination() const;
};

// The sheet in which one stored rule is changed: combinator, clauses and destination. Saving
// builds a new rule with the original's identity and hands it to the saver; it closes itself
// after a successful save.
class EditRuleSheet : public QDialog {
    Q_OBJECT
  public:
    using FolderProvider = std::function<QFuture<std::vector<std::string>>(const UUID& accountID)>;
    using Saver = std::function<QFuture<Rule>(const Rule& rule)>;

    // A save error is shown in as many lines as this, then scrolls.
    static constexpr int maximumErrorLines = 4;

    EditRuleSheet(Rule original, FolderProvider folderProvider, Saver saver, std::function<void()> onSaved,
                  QWidget* parent = nullptr);

    const RuleDraft& draft() const { return draft_; }
    const std::vector<std::string>& folders() const { return folders_; }
    bool isSaving() const { return isSaving_; }
    const std::optional<std::string>& saveError() const { return saveError_; }

    void addClause();
    void removeClause(const UUID& draftID);
    void save();

    // The controls, for tests.
    triage::SegmentedPicker* combinatorPicker() const { return combinatorPicker_; }
    QComboBox* kindPicker(int row) const;
    QLineEdit* valueField(int row) const;
    QPushButton* removeButton(int row) const;
    QPushButton* addButton() const { return add_; }
    QScrollArea* clauseList() const { return clauseList_; }
    triage::SegmentedPicker* destinationPicker() const { return destinationPicker_; }
    QComboBox* folderPicker() const { return folderPicker_; }
    QLineEdit* folderField() const { return folderField_; }
    LinesLabel* errorLabel() const { return error_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

  Q_SIGNALS:
    void foldersLoaded();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void loadFolders();
    void showClauses();
    void showDestination();
    void showSaveState();
    void setSaving(bool saving, std::optional<std::string> error);

    const Rule original_;
    const FolderProvider folderProvider_;
    const Saver saver_;
    const std::function<void()> onSaved_;
    RuleDraft draft_;
    std::vector<std::string> folders_;
    std::optional<std::string> saveError_;
    bool isSaving_ = false;
    bool foldersRequested_ = false;

    triage::SegmentedPicker* combinatorPicker_;
    QWidget* clauseBox_;
    QScrollArea* clauseList_;
    QVBoxLayout* clauseRows_;
    QPushButton* add_;
    triage::SegmentedPicker* destinationPicker_;
    QWidget* folderRow_;
    QComboBox* folderPicker_;
    QLineEdit* folderField_;
    LinesLabel* error_;
    ScrollingText* errorArea_;
    QPushButton* cancel_;
    QPushButton* save_;
};

}  // namespace qh
