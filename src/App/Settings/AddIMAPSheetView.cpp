#include "App/Settings/AddIMAPSheetView.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <tuple>

#include "App/Settings/SheetStatusLine.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/TextStyle.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/State/Async.h"

namespace qh {

std::optional<int64_t> imapPortValue(const QString& text) {
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
    if (at == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text[at].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > 65535) return std::nullopt;  // also keeps the value far from overflow
    }
    if (negative) value = -value;
    if (value < 1) return std::nullopt;
    return value;
}

bool imapCanSubmit(const QString& host, const QString& port, const QString& username, const QString& password) {
    return !host.isEmpty() && !username.isEmpty() && !password.isEmpty() && imapPortValue(port).has_value();
}

AddIMAPSheetView::AddIMAPSheetView(AccountManagementViewModel* viewModel, QWidget* parent)
    : QDialog(parent), viewModel_(viewModel), presetID_(QString::fromStdString(IMAPPresets::icloud().id)) {
    auto* column = beginSheet(this, tr("Add IMAP Account"), 480);
    addSheetTitle(column, this, tr("Add IMAP Account"));

    form_ = new QFormLayout;
    server_ = new QComboBox(this);
    for (const auto& preset : IMAPPresets::all())
        server_->addItem(QString::fromStdString(preset.displayName), QString::fromStdString(preset.id));
    server_->setCurrentIndex(server_->findData(presetID_));
    form_->addRow(tr("Server"), server_);

    auto field = [this](const QString& title, QLineEdit::EchoMode echo = QLineEdit::Normal) {
        auto* edit = new QLineEdit(this);
        keepOutlineVisible(edit);
        edit->setEchoMode(echo);
        edit->setAccessibleName(title);
        form_->addRow(title, edit);
        connect(edit, &QLineEdit::textChanged, this, &AddIMAPSheetView::refresh);
        return edit;
    };
    host_ = field(tr("Host"));
    port_ = field(tr("Port"));
    username_ = field(tr("Username"));
    password_ = field(tr("Password"), QLineEdit::Password);
    displayName_ = field(tr("Display name"));
    column->addLayout(form_);

    help_ = makeLabel({}, TextSize::caption, this);
    help_->setWordWrap(true);
    setSecondaryStyle(help_);
    column->addWidget(help_);

    status_ = new SheetStatusLine(tr("Connecting…"), this);
    column->addWidget(status_);

    std::tie(cancel_, add_) = addSheetButtons(column, this, tr("Add"));

    connect(server_, &QComboBox::currentIndexChanged, this, &AddIMAPSheetView::presetChanged);
    connect(add_, &QPushButton::clicked, this, [this] { submit(); });
    connect(viewModel_, &AccountManagementViewModel::isAddingChanged, this, &AddIMAPSheetView::refresh);
    connect(viewModel_, &AccountManagementViewModel::addErrorChanged, this, &AddIMAPSheetView::refresh);
    host_->setText(QString::fromStdString(IMAPPresets::icloud().host));
    port_->setText(QString::number(IMAPPresets::icloud().port));
    refresh();
}

const IMAPPreset& AddIMAPSheetView::selectedPreset() const {
    for (const auto& preset : IMAPPresets::all())
        if (QString::fromStdString(preset.id) == presetID_) return preset;
    return IMAPPresets::custom();
}

bool AddIMAPSheetView::showsServerFields() const { return form_->isRowVisible(host_); }

bool AddIMAPSheetView::canSubmit() const {
    return !viewModel_->isAdding() &&
           imapCanSubmit(host_->text(), port_->text(), username_->text(), password_->text());
}

// A preset brings its own server; only the custom one keeps what was typed there, and choosing it
// starts it afresh.
void AddIMAPSheetView::presetChanged() {
    presetID_ = server_->currentData().toString();
    const IMAPPreset& preset = selectedPreset();
    host_->setText(QString::fromStdString(preset.host));
    port_->setText(QString::number(preset.port));
    refresh();
}

void AddIMAPSheetView::refresh() {
    const bool custom = selectedPreset().id == IMAPPresets::custom().id;
    form_->setRowVisible(host_, custom);
    form_->setRowVisible(port_, custom);
    help_->setText(QString::fromStdString(selectedPreset().helpText));
    status_->setStatus(viewModel_->isAdding(), viewModel_->addError());
    add_->setEnabled(canSubmit());
    fitSheetHeight(this);  // the height follows the rows shown
}

void AddIMAPSheetView::showEvent(QShowEvent* event) {
    if (displayName_->text().isEmpty()) displayName_->setText(username_->text());
    QDialog::showEvent(event);
}

QFuture<void> AddIMAPSheetView::submit() {
    if (!canSubmit()) return succeededFuture();
    const IMAPCredentialBundle bundle{host_->text().toStdString(), *imapPortValue(port_->text()),
                                      username_->text().toStdString(), password_->text().toStdString()};
    const QString name = displayName_->text().isEmpty() ? username_->text() : displayName_->text();
    auto attempt = viewModel_->addIMAPAccount(bundle, name.toStdString());
    // Only a success closes the dialog; a failure is the view model's error, shown in the status line.
    whenDone(this, attempt, [this](const Outcome<void>& added) {
        if (!added.failed()) accept();
    });
    return attempt;
}

}  // namespace qh
