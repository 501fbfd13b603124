// The passcode panel's reads, writes and displays, on both routes to the daemon.
#include "app/passcode/TVSPasscodeController.h"

#include <QLineEdit>
#include <algorithm>

#include "app/AliveGuard.h"
#include "app/cells/ButtonCell.h"
#include "app/cells/CheckboxCell.h"
#include "app/cells/ImageView.h"
#include "app/cells/ImageViews.h"
#include "app/cells/LabelCell.h"
#include "app/cells/PopUpButtonCell.h"
#include "app/connection/AdministratorRight.h"
#include "app/connection/TVSXPCAction.h"
#include "app/connection/TVSXPCConnection.h"
#include "app/window/INAppStoreWindow.h"

using namespace telvo::app;
#include "ui_MainMenu.h"

namespace telvo::app {

namespace {

// The route is asked anew on every call, so each read or write follows whichever route is in use
// at that moment: proxy calls through TVSXPCAction, or keyed IPC requests on the shared
// connection.
bool serviceRoute() { return TVSXPCConnection::sharedXPCConnection().usesServiceRoute(); }

// Error handler given to every proxy call: a failure is dropped, and the panel keeps what it last
// showed.
void ignore(const ErrorPtr&) {}

// The caller's fields plus "key" naming the request, e.g. request("passcode") gives {"key":
// "passcode"}; a "key" among the fields is overwritten.
Value request(const char* key, ValueDictionary fields = {}) {
    fields["key"] = Value(key);
    return Value(std::move(fields));
}

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return u == '\n' || u == '\r' || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// A password pasted with its line end (or across lines) would keep breaks that nobody can type
// at a device: the one-line field drops them. What goes beyond the bytes the daemon keeps is
// cut at a character's end, in the field, before anything is saved. The cursor keeps its place
// in what remains.
void fitPasswordField(QLineEdit* field) {
    const QString text = field->text();
    const bool breaks = std::any_of(text.begin(), text.end(), isLineBreak);
    // Text that has no break and already fits is left untouched. This also ends the second pass
    // that the setText below starts through textChanged.
    if (!breaks && text.toUtf8().size() <= TVSPasscodeController::kMaximumPasswordBytes) return;
    const int cursor = field->cursorPosition();
    QString kept;
    int keptBeforeCursor = 0;
    qsizetype bytes = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (isLineBreak(text[i])) continue;
        // A surrogate pair is one character of four bytes.
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const QStringView character = QStringView(text).mid(i, pair ? 2 : 1);
        const char16_t u = text[i].unicode();
        // UTF-8 size of one UTF-16 unit: one byte below 0x80, two below 0x800, else three; e.g.
        // "é" (U+00E9) counts 2 and "€" (U+20AC) counts 3.
        const qsizetype size = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // The loop stops at the first character that would pass the limit, so shorter characters
        // after it are dropped as well.
        if (bytes + size > TVSPasscodeController::kMaximumPasswordBytes) break;
        bytes += size;
        kept.append(character);
        // Only kept units before the old cursor count, so the cursor moves left by each break
        // removed before it; e.g. "ab\ncd" with the cursor at 5 keeps "abcd" and puts the cursor
        // at 4.
        if (i < cursor) keptBeforeCursor += int(character.size());
        // Skips the low half of a pair that was already appended.
        if (pair) ++i;
    }
    field->setText(kept);
    // When the cut falls before the cursor, the cursor ends at the end of what is kept.
    field->setCursorPosition(qMin(keptBeforeCursor, int(kept.size())));
}

// A reply that is not a string gives nullopt, which the displays draw as blank digit images or an
// empty label.
std::optional<QString> codeOf(const Value& value) {
    if (!value.isString()) return std::nullopt;
    return QString::fromStdString(value.string());
}

}  // namespace

TVSPasscodeController::TVSPasscodeController(Ui::MainMenu& ui, INAppStoreWindow* parentWindow, QObject* parent)
    : QObject(parent), ui_(ui), parentWindow_(parentWindow) {
    setObjectName(QStringLiteral("passcodeController"));
    digits_[0] = ui.passcode1;
    digits_[1] = ui.passcode2;
    digits_[2] = ui.passcode3;
    digits_[3] = ui.passcode4;
    digits_[4] = ui.passcode5;
    sheet_ = ui.passwordSheet;
    // Detached from the form so that it can be shown as a sheet on the parent window; from here on
    // the destructor deletes it.
    sheet_->setParent(nullptr);
    sheet_->setAttribute(Qt::WA_StyledBackground);
    sheet_->setStyleSheet(QStringLiteral("#passwordSheet { background: #f4f5f7; border: 1px solid #8e939b; }"));
    // An empty password is never sent: the daemon keeps the old one in its place.
    auto saveFollowsText = [this](const QString&) {
        fitPasswordField(ui_.passwordField);
        ui_.passwordSave->setEnabled(!ui_.passwordField->text().isEmpty());
    };
    // textChanged also fires on the setText in editPasscode, so a password already held is fitted
    // before the sheet opens.
    connect(ui.passwordField, &QLineEdit::textChanged, this, saveFollowsText);
    connect(ui.passwordField, &QLineEdit::returnPressed, this, [this] {
        if (ui_.passwordSave->isEnabled()) save();
    });
    connect(ui.passcodeEdit, &QAbstractButton::clicked, this, &TVSPasscodeController::editPasscode);
    // activated fires only on a user's choice, so the setCurrentIndex calls from replies and from
    // a refused change do not reach changeType.
    connect(ui.passcodeType, qOverload<int>(&QComboBox::activated), this, &TVSPasscodeController::changeType);
    // On a checkable button, clicked comes after the check state has toggled, which is why
    // toggleLock reads the new state and flips it back on refusal.
    connect(ui.passcodeLock, &QAbstractButton::clicked, this, &TVSPasscodeController::toggleLock);
    connect(ui.passwordSave, &QAbstractButton::clicked, this, &TVSPasscodeController::save);
    connect(ui.passwordCancel, &QAbstractButton::clicked, this, &TVSPasscodeController::cancel);
    awakeFromNib();
}

TVSPasscodeController::~TVSPasscodeController() {
    *alive_ = false;
    notify::NotificationCenter::defaultCenter().removeObserver(observer_);
    // An open sheet is ended on its window before the widget is deleted.
    if (INAppStoreWindow* w = INAppStoreWindow::sheetParent(sheet_)) w->endSheet(sheet_);
    delete sheet_.data();
}

void TVSPasscodeController::awakeFromNib() {
    // Removed in the destructor. Each kPasscodeUpdated notification rereads the lock, the kind and
    // the code.
    observer_ = notify::NotificationCenter::defaultCenter().addObserver(kPasscodeUpdated, nullptr, nullptr,
                                                                        [this](const notify::Notification&) { passcodeChange(); });
    ui_.passwordLabel->hide();
    // Until the first reply arrives, every digit shows the locked image.
    for (ImageView* digit : digits_) digit->setImageName(QStringLiteral("passcode-locked"));
    passcodeChange();
    // The lock's title is drawn in grey 0.4 by its cell.
}

bool TVSPasscodeController::locked() const { return ui_.passcodeLock->isChecked(); }

int TVSPasscodeController::selectedType() const { return ui_.passcodeType->currentIndex(); }

void TVSPasscodeController::passcodeChange() {
    if (serviceRoute()) {
        TVSXPCAction([this](ServiceProxy& proxy) {
            // The lock reply only sets the checkbox; the display is redrawn when the kind or the
            // code arrives.
            proxy.objectForKey("passcode lock", whileAlive(alive_, [this](const Value& v) { setPasscodeLocked(v); }), ignore);
            proxy.objectForKey("passcodeType", whileAlive(alive_, [this](const Value& v) {
                setPasscodeType(v);
                updatePasscodeTypeDisplay();
                updatePasscodeDisplay();
            }), ignore);
        });
        readPasscode();
        return;
    }
    auto& connection = TVSXPCConnection::sharedXPCConnection();
    connection.sendIPCRequest(request("preference", {{"pkey", Value("passcode lock")}}), whileAlive(alive_, [this](const Value& reply) {
        // A null reply leaves the checkbox as it was.
        if (!reply.isNull()) setPasscodeLocked(reply["value"]);
    }));
    connection.sendIPCRequest(request("preference", {{"pkey", Value("passcodeType")}}), whileAlive(alive_, [this](const Value& reply) {
        if (reply.isNull()) return;
        setPasscodeType(reply["value"]);
        updatePasscodeTypeDisplay();
        updatePasscodeDisplay();
    }));
    readPasscode();
}

void TVSPasscodeController::readPasscode() {
    // Snapshot of the write counter: a reply to a read started before a later generate or save is
    // dropped. E.g. a read starts at 3, save raises the counter to 4, and that reply is ignored
    // while save's own read (taken at 4) is applied.
    const uint64_t writes = passcodeWrites_;
    if (serviceRoute()) {
        TVSXPCAction([this, writes](ServiceProxy& proxy) {
            proxy.call("passcode:", {}, whileAlive(alive_, [this, writes](const Value& code) {
                if (writes != passcodeWrites_) return;
                passcode_ = codeOf(code);
                updatePasscodeDisplay();
            }), ignore);
        });
        return;
    }
    TVSXPCConnection::sharedXPCConnection().sendIPCRequest(request("passcode"), whileAlive(alive_, [this, writes](const Value& reply) {
        if (reply.isNull() || writes != passcodeWrites_) return;
        passcode_ = codeOf(reply["passcode"]);
        updatePasscodeDisplay();
    }));
}

// Any non-zero integer counts as locked.
void TVSPasscodeController::setPasscodeLocked(const Value& value) { ui_.passcodeLock->setChecked(value.intValue() != 0); }

void TVSPasscodeController::setPasscodeType(const Value& value) {
    // Any value other than 1 is shown as the passcode kind 0; typeShown_ keeps it so that a
    // refused change can be undone.
    typeShown_ = value.intValue() == 1 ? 1 : 0;
    ui_.passcodeType->setCurrentIndex(typeShown_);
}

void TVSPasscodeController::updatePasscodeTypeDisplay() {
    // Index 1 is the password kind, index 0 the five-digit passcode.
    const bool password = selectedType() == 1;
    ui_.passcodeEdit->setText(password ? QStringLiteral("Edit Password") : QStringLiteral("Randomize"));
    ui_.passcodeLock->setText(password ? QStringLiteral("Lock Password") : QStringLiteral("Lock Passcode"));
    ui_.passcodeBackground->setMode(password ? 1 : 0);
}

void TVSPasscodeController::updatePasscodeDisplay() {
    if (selectedType() == 1) {
        ui_.passwordLabel->show();
        for (ImageView* digit : digits_) digit->hide();
        if (!passcode_) {
            ui_.passwordLabel->clear();
        } else if (locked()) {
            ui_.passwordLabel->clear();
            digits_[2]->setImageName(QStringLiteral("passcode-locked"));
            digits_[2]->show();
        } else {
            ui_.passwordLabel->setText(*passcode_);
        }
        return;
    }
    ui_.passwordLabel->hide();
    for (int i = 0; i < 5; ++i) updateImageView(digits_[i], passcode_, i);
}

void TVSPasscodeController::updateImageView(ImageView* view, const std::optional<QString>& text, int index) {
    view->show();
    if (!text) {
        view->setImageName(QString());
        return;
    }
    // Positions past the code's end, and all positions while locked, show the locked image; e.g.
    // the code "123" fills views 0–2, and views 3–4 show locked.
    if (index >= text->size() || locked()) {
        view->setImageName(QStringLiteral("passcode-locked"));
        return;
    }
    const QChar c = text->at(index);
    // A character that is not a digit is drawn as 0, e.g. "7a" draws 7 then 0.
    const int n = c >= QLatin1Char('0') && c <= QLatin1Char('9') ? c.unicode() - '0' : 0;
    view->setImageName(QStringLiteral("passcode-%1").arg(n));
}

void TVSPasscodeController::newPasscode() {
    // Raised before the request so that reads already under way are dropped.
    ++passcodeWrites_;
    if (serviceRoute()) {
        TVSXPCAction([](ServiceProxy& proxy) { proxy.call("generatePasscode", {}, nullptr, ignore); });
        // The daemon answers calls in order: this reads the new code.
        readPasscode();
        return;
    }
    // On the IPC route the code is reread only after the daemon answered, through a full
    // passcodeChange.
    TVSXPCConnection::sharedXPCConnection().sendIPCRequest(request("generatepasscode"), whileAlive(alive_, [this](const Value& reply) {
        if (!reply.isNull()) passcodeChange();
    }));
}

void TVSPasscodeController::editPasscode() {
    // Nothing happens when authorized() is false.
    if (!authorized()) return;
    // In the passcode kind the button draws a new code instead of opening the sheet.
    if (selectedType() != 1) {
        newPasscode();
        updatePasscodeTypeDisplay();
        updatePasscodeDisplay();
        return;
    }
    // The sheet opens with the current password, or empty when none was read.
    ui_.passwordField->setText(passcode_.value_or(QString()));
    ui_.passwordSave->setEnabled(!ui_.passwordField->text().isEmpty());
    // Without a parent window the field is filled but no sheet opens.
    if (!parentWindow_) return;
    if (parentWindow_->beginSheet(sheet_, whileAlive(alive_, [this](QWidget*, int code) { didEndSheet(code); })))
        ui_.passwordField->setFocus();
}

void TVSPasscodeController::save() {
    // The right was asked for when the sheet opened.
    if (INAppStoreWindow* w = INAppStoreWindow::sheetParent(sheet_)) w->endSheet(sheet_, 1);
    const QString text = ui_.passwordField->text();
    // Covers Return and the button alike: an empty password is never sent.
    if (text.isEmpty()) return;
    ++passcodeWrites_;
    // Shown at once until the read-back replaces it.
    passcode_ = text;
    const std::string code = text.toStdString();
    // The daemon may refuse it (a keychain file it cannot write): what it holds is read back
    // after its answer, so that the panel never shows a password that is not in effect.
    if (serviceRoute()) {
        TVSXPCAction([&](ServiceProxy& proxy) { proxy.call("setPasscode:", {Value(code)}, nullptr, ignore); });
        // The daemon answers calls in order: this reads what the call left.
        readPasscode();
    } else {
        // The read-back runs on any reply, null included.
        TVSXPCConnection::sharedXPCConnection().sendIPCRequest(request("setpasscode", {{"passcode", Value(code)}}),
                                                               whileAlive(alive_, [this](const Value&) { readPasscode(); }));
    }
    updatePasscodeTypeDisplay();
    updatePasscodeDisplay();
}

void TVSPasscodeController::cancel() {
    // Code 0: the sheet closes and nothing is saved.
    if (INAppStoreWindow* w = INAppStoreWindow::sheetParent(sheet_)) w->endSheet(sheet_, 0);
}

void TVSPasscodeController::didEndSheet(int) {
    // Guarded because sheet_ may be null.
    if (sheet_) sheet_->hide();
}

void TVSPasscodeController::changeType() {
    // Refused: the combo box goes back to the last kind shown.
    if (!authorized()) {
        ui_.passcodeType->setCurrentIndex(typeShown_);
        return;
    }
    const int type = selectedType();
    // Recorded before the write, so a later refusal restores this kind.
    typeShown_ = type;
    // The setting is sent without waiting for an answer, and the panel shows the new kind either
    // way.
    if (serviceRoute())
        TVSXPCAction([type](ServiceProxy& proxy) { proxy.setObjectForKey(Value(int64_t(type)), "passcodeType", ignore); });
    else
        TVSXPCConnection::sharedXPCConnection().sendIPCRequest(
            request("setpreference", {{"pkey", Value("passcodeType")}, {"value", Value(int64_t(type))}}), nullptr);
    // Every switch to the passcode kind draws a new passcode.
    if (type == 0) newPasscode();
    updatePasscodeTypeDisplay();
    updatePasscodeDisplay();
}

void TVSPasscodeController::toggleLock() {
    // The click has already toggled the box, so a refusal toggles it back.
    if (!authorized()) {
        ui_.passcodeLock->setChecked(!ui_.passcodeLock->isChecked());
        return;
    }
    // The display follows at once.
    updatePasscodeDisplay();
    // Read after the click's toggle: a checked box sends 1, an unchecked one 0.
    const int64_t state = locked() ? 1 : 0;
    if (serviceRoute())
        TVSXPCAction([state](ServiceProxy& proxy) { proxy.setObjectForKey(Value(state), "passcode lock", ignore); });
    else
        TVSXPCConnection::sharedXPCConnection().sendIPCRequest(
            request("setpreference", {{"pkey", Value("passcode lock")}, {"value", Value(state)}}), nullptr);
}

}  // namespace telvo::app
