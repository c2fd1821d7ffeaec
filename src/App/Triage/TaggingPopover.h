#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qh {

class TaggingPopoverViewModel;
class LinesLabel;
namespace triage {
class SegmentedPicker;
}

// Shares a QObject that is deleted from the event loop, so that the last owner may let go of it
// inside one of its own signal handlers.
template <class T>
std::shared_ptr<T> sharedQObject(T* object) {
    return std::shared_ptr<T>(object, [](T* doomed) { doomed->deleteLater(); });
}

// The dialog in which one inbox message becomes a rule: where matching mail goes, the clauses
// taken from the message, the combinator, a live count of the other messages the rule would
// move, and "Move + remember". It never closes itself: Cancel, Esc and the window's close
// button run `onClose`, a successful commit runs `onCommitted`, and the presenter closes it.
class TaggingPopover : public QDialog {
    Q_OBJECT
  public:
    using Callback = std::function<void()>;

    TaggingPopover(std::shared_ptr<TaggingPopoverViewModel> viewModel, Callback onClose, Callback onCommitted,
                   QWidget* parent = nullptr);

    TaggingPopoverViewModel& viewModel() const { return *viewModel_; }
    // Esc and the close button cancel like "Cancel".
    void reject() override;

    // The controls, for tests.
    QComboBox* destinationPicker() const { return destinationPicker_; }
    QLineEdit* newFolderField() const { return newFolderField_; }
    QPushButton* createButton() const { return createButton_; }
    QCheckBox* fromToggle() const { return fromToggle_; }
    LinesLabel* fromLabel() const { return fromLabel_; }
    triage::SegmentedPicker* fromPicker() const { return fromPicker_; }
    QCheckBox* toToggle() const { return toToggle_; }
    triage::SegmentedPicker* toPicker() const { return toPicker_; }
    QCheckBox* subjectToggle() const { return subjectToggle_; }
    QLineEdit* subjectField() const { return subjectField_; }
    QCheckBox* bodyToggle() const { return bodyToggle_; }
    QLineEdit* bodyField() const { return bodyField_; }
    triage::SegmentedPicker* combinatorPicker() const { return combinatorPicker_; }
    QLabel* previewLabel() const { return preview_; }
    LinesLabel* errorLabel() const { return errorText_; }
    bool showsError() const;
    bool showsProgress() const;
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* commitButton() const { return commit_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void buildDestination(QVBoxLayout* layout);
    void buildClauses(QVBoxLayout* layout);
    void buildFooter(QVBoxLayout* layout);
    void bindViewModel();
    void showFolders();
    void showDestination();
    void showClauses();
    void showCommitState();
    void refreshPreviewIfChanged();
    void fitContent();
    void createFolder();
    void commit();

    std::shared_ptr<TaggingPopoverViewModel> viewModel_;
    Callback onClose_;
    Callback onCommitted_;
    std::string lastPreviewKey_;
    bool previewed_ = false;
    bool fitQueued_ = false;

    QScrollArea* rows_;

    QComboBox* destinationPicker_ = nullptr;
    QWidget* newFolderRow_ = nullptr;
    QLineEdit* newFolderField_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QCheckBox* fromToggle_;
    LinesLabel* fromLabel_;
    triage::SegmentedPicker* fromPicker_;
    QCheckBox* toToggle_ = nullptr;
    triage::SegmentedPicker* toPicker_ = nullptr;
    QCheckBox* subjectToggle_;
    QLineEdit* subjectField_;
    QCheckBox* bodyToggle_;
    QLineEdit* bodyField_;
    triage::SegmentedPicker* combinatorPicker_;
    QProgressBar* progress_;
    QFrame* divider_;
    QWidget* errorRow_;
    LinesLabel* errorText_;
    QLabel* preview_;
    QPushButton* cancel_;
    QPushButton* commit_;
};

}  // namespace qh
