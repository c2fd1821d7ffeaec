#pragma once

#include <QPlainTextEdit>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qh::triage {

// A message body of any length, read-only and selectable, scrolling by itself: it lays out only
// the paragraphs in view, so a body of megabytes opens as fast as a short one. Drawn on its
// parent's background, as a label is.
class BodyView : public QPlainTextEdit {
    Q_OBJECT
  public:
    // Layout works paragraph by paragraph and lays out a paragraph whole once any of it is in view:
    // a longer run of text without a line break is laid out in pieces of at most this many
    // characters, broken after a space where there is one, and selected and copied whole. Each
    // paragraph also costs memory and time of its own, however short: lines are held together in
    // paragraphs of up to this length.
    static constexpr qsizetype maxParagraphLength = 8000;
    // Once a body of this many characters has gone, the memory it took is handed back to the system.
    static constexpr size_t longBodyLength = 4u << 20;

    // What of a text is still to go into a document made ready from its head.
    struct Rest;
    // The layout of a body's document, which knows the text as it came.
    class Layout;
    // A body made ready to show: a document of its own, whose making takes time in the text's
    // length. A worker makes it for a fetched body; the view then only swaps it in.
    struct Prepared {
        std::unique_ptr<QTextDocument> document;
        std::shared_ptr<Rest> rest;  // none when the document holds the whole text
    };
    // Callable on any thread; the document comes back belonging to the GUI thread. Once `wanted`
    // says no (asked between pieces of the text), the work stops and no document comes back. A
    // text longer than `head` bytes has only about that much made ready; `fillFrom` puts in the rest.
    static Prepared prepare(const std::string& text, const std::function<bool()>& wanted = {},
                            size_t head = std::string::npos);
    // Documents prepare has finished so far, for diagnostics and tests.
    static int preparedDocuments();

    explicit BodyView(QWidget* parent = nullptr);
    // Shows the text; the same text again costs nothing.
    void setBody(const std::string& text);
    void setBody(Prepared prepared);
    // Puts the next piece of `text`, the text the shown document was made ready from, into it;
    // true while more is left. Nothing once another body shows.
    bool fillFrom(const std::string& text);
    // Whether some of the text the shown document was made ready from is still to go in.
    bool filling() const { return rest_ != nullptr; }

    // The shown text between two positions of the document as it came, line ends as line feeds:
    // what copying gives.
    QString verbatim(int from, int to) const;
    QString selectedVerbatim() const;
    // The whole of it.
    QString text() const { return verbatim(0, document()->characterCount() - 1); }
    // Where a position of the document falls in that text, and the last position at or before an
    // offset into it: what assistive technology reads is that text.
    int verbatimOffset(int position) const;
    int positionAt(int offset) const;

  protected:
    QMimeData* createMimeDataFromSelection() const override;
    void changeEvent(QEvent* event) override;

  private:
    void showDocument(QTextDocument* document);
    int textMargin() const;

    // The text last shown through setBody(text); none while a prepared document shows.
    std::optional<std::string> shownText_ = std::string();
    std::shared_ptr<Rest> rest_;  // of the document shown
};

}  // namespace qh::triage
