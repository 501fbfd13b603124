/*
 * Drives the update engine's three windows from the engine's outcomes and the user's buttons. The
 * constructor splits one interface form into the install, downloading and update windows and wires
 * every button through context_. A user's check shows the downloading window in checking mode, and
 * an offer fills and shows the update window. Download reuses the downloading window, and the
 * engine's read-data callback swaps it for the install window. Install acts on the payload
 * according to installMode; modes 3 and 4 check it, copy it into place, check the copy, start it
 * and quit. cancelAction_ tells the single cancel button whether it cancels a check or a download.
 */
#include "app/update/UpdateChecker.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cmath>

#include "app/Bundle.h"
#include "app/controls/AwakeFromNib.h"
#include "app/controls/LocalizedButton.h"
#include "app/controls/LocalizedTextField.h"
#include "app/update/PayloadCheck.h"
#include "app/update/ProgressIndicator.h"
#include "app/update/ReleaseNotesView.h"
#include "platform/bundle/MainBundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/Format.h"
#include "platform/workspace/Workspace.h"
#include "update/KXRUpdaterLocalizedString.h"
#include "update/UpdateInstaller.h"

using namespace telvo::app;
#include "ui_Updater.h"

namespace telvo::app {
namespace {

// The single instance lives in a function-local static, so resetForTesting deletes and clears the
// same slot that sharedUpdateChecker fills.
UpdateChecker*& instanceSlot() {
    static UpdateChecker* instance = nullptr;
    return instance;
}

// The class is in the process from the start: the engine's own shared instance is refused.
[[maybe_unused]] const bool kRegistered = (update::UpdateCheckerCore::setSubclassPresent(true), true);

// Both texts are keys of the updater table and reach the user only through localized.
constexpr const char* kDownloadError = "An error occurred while downloading the update. Please try again later.";
constexpr const char* kCheckError = "An error occurred in retrieving update information. Please try again later.";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Formats with telvo::format, whose format strings use %@ for string arguments as well as
// printf-style conversions. Qt strings cross to std::string and back.
template <class... Args>
QString formatted(const QString& format, const Args&... args) {
    return qs(telvo::format(format.toStdString(), args...));
}

// Trailing slashes are ignored, so "/a/b.app/" gives "b.app" and a path without a slash comes back
// whole. A lone "/" keeps its one character, and the text after that slash is empty.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts exactly one slash between the parts when folder does not already end in one; an empty
// folder gives "/name".
std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

// Created on the first call and freed only by resetForTesting, so every caller shares one object
// for the life of the process.
UpdateChecker* UpdateChecker::sharedUpdateChecker() {
    UpdateChecker*& instance = instanceSlot();
    if (!instance) instance = new UpdateChecker();
    return instance;
}

// Marks the subclass present again after the delete, so the engine's own shared instance stays
// refused and the next sharedUpdateChecker builds a fresh object.
void UpdateChecker::resetForTesting() {
    UpdateChecker*& instance = instanceSlot();
    delete instance;
    instance = nullptr;
    update::UpdateCheckerCore::setSubclassPresent(true);
}

QString UpdateChecker::localized(const QString& key) {
    return qs(update::KXRUpdaterLocalizedString(key.toStdString(), std::string(), kStringTable));
}

// The subclass mark and downloadOwner are set before removeLeftDownloads, which finds stale
// folders by appName and downloadOwner.
UpdateChecker::UpdateChecker() : ui_(std::make_unique<Ui::Updater>()), context_(std::make_unique<QObject>()) {
    setSubclassPresent(true);
    // The default ending after an install; setTerminateHandler replaces it.
    terminate_ = [] { QCoreApplication::quit(); };
    downloadOwner = kDownloadOwner;
    // Downloads an earlier run left (cut short when it crashed or was killed) are of no more
    // use; the agent's, named alike, and a running copy's stay.
    if (const int removed = removeLeftDownloads(appName, downloadOwner); removed > 0)
        SystemLog("Removed %d earlier update downloads", removed);

    // The interface file holds the three windows in one form; each becomes a window of its own.
    {
        // A throwaway parent for setupUi. The three windows are made top-level before form is
        // destroyed at the closing brace, so they outlive it.
        QWidget form;
        ui_->setupUi(&form);
        installWindow = ui_->installWindow;
        downloadingWindow = ui_->downloadingWindow;
        updateWindow = ui_->updateWindow;
        for (QWidget* window : {installWindow, downloadingWindow, updateWindow}) {
            // The designed size is read first and then fixed, so each top-level window keeps the
            // form's dimensions and cannot be resized.
            const QSize size = window->size();
            window->setParent(nullptr, Qt::Window);
            window->setFixedSize(size);
            awakeLocalizedControls(window);
        }
    }
    updateWindowLine1 = ui_->updateWindowLine1;
    updateWindowLine2 = ui_->updateWindowLine2;
    updateWindowDownloadButton = ui_->updateWindowDownloadButton;
    updateWindowRemindButton = ui_->updateWindowRemindButton;
    updateWindowSkipButton = ui_->updateWindowSkipButton;
    downloadWindowLine1 = ui_->downloadWindowLine1;
    downloadWindowLine2 = ui_->downloadWindowLine2;
    downloadWindowCancelButton = ui_->downloadWindowCancelButton;
    downloadProgressIndicator = ui_->downloadProgressIndicator;
    downloadWindowIcon = ui_->downloadWindowIcon;
    installWindowLine1 = ui_->installWindowLine1;
    installWindowLine2 = ui_->installWindowLine2;
    installProgressIndicator = ui_->installProgressIndicator;
    installWindowCancelButton = ui_->installWindowCancelButton;
    installWindowInstallButton = ui_->installWindowInstallButton;
    installWindowIcon = ui_->installWindowIcon;
    webview = ui_->webview;

    installWindow->setWindowTitle(localized(QStringLiteral("Ready to Install")));
    downloadingWindow->setWindowTitle(localized(QStringLiteral("Downloading update...")));
    // The title stored in the form is itself a key of the table; showUpdate later replaces it with
    // the offer's title.
    updateWindow->setWindowTitle(localized(updateWindow->windowTitle()));

    // A missing or unreadable image gives a null QImage, which icon passes through, so the labels
    // then keep what the form set.
    const QImage appIcon = icon(QImage(imagePath(QStringLiteral("TelvoServer"))), kIconSize);
    if (!appIcon.isNull()) {
        downloadWindowIcon->setPixmap(QPixmap::fromImage(appIcon));
        installWindowIcon->setPixmap(QPixmap::fromImage(appIcon));
    }

    for (LocalizedButton* button : {updateWindowDownloadButton, updateWindowRemindButton, updateWindowSkipButton})
        button->localize();
    // Widths depend on the localized titles, so sizing must follow localize.
    updateButtonSizes();

    // Every connection uses context_ as its context, so resetting context_ in the destructor
    // disconnects all lambdas that capture this.
    QObject* context = context_.get();
    progressTimer_ = new QTimer(context);
    // Single shot: fileDownloadDownloadedBytes starts it only when a display is due later and none
    // is already pending.
    progressTimer_->setSingleShot(true);
    QObject::connect(progressTimer_, &QTimer::timeout, context, [this] { showProgress(); });
    QObject::connect(updateWindowDownloadButton, &QPushButton::clicked, context,
                     [this] { downloadUpdate(updateWindowDownloadButton); });
    QObject::connect(updateWindowRemindButton, &QPushButton::clicked, context,
                     [this] { remind(updateWindowRemindButton); });
    QObject::connect(updateWindowSkipButton, &QPushButton::clicked, context, [this] { skip(updateWindowSkipButton); });
    QObject::connect(installWindowInstallButton, &QPushButton::clicked, context,
                     [this] { installUpdate(installWindowInstallButton); });
    QObject::connect(installWindowCancelButton, &QPushButton::clicked, context,
                     [this] { cancelInstall(installWindowCancelButton); });
    if (QCoreApplication* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, context, [this] { applicationWillTerminate(); });
    // One button serves both phases. checkForUpdates and downloadUpdate set cancelAction_ before
    // the window is shown.
    QObject::connect(downloadWindowCancelButton, &QPushButton::clicked, context, [this] {
        if (cancelAction_ == CancelAction::Check)
            cancelCheck(downloadWindowCancelButton);
        else
            cancelDownload(downloadWindowCancelButton);
    });
}

// context_ goes first, so no button lambda can run on a half-destroyed object. The alert is
// deleted only while still open, because QPointer reads null once WA_DeleteOnClose has removed it.
// The windows are top-level, with no parent to delete them.
UpdateChecker::~UpdateChecker() {
    context_.reset();
    delete alert_.data();
    delete installWindow;
    delete downloadingWindow;
    delete updateWindow;
}

// MARK: Layout and texts

QImage UpdateChecker::icon(const QImage& image, int32_t size) {
    // A non-positive size also gives null, and an image already of the size comes back unscaled.
    // The aspect is kept, so 128x64 at size 64 becomes 64x32.
    if (image.isNull() || size <= 0) return {};
    if (image.width() == size && image.height() == size) return image;
    return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Each limit is inclusive in the lower unit. 1048576 bytes is 1024 KB and prints "1024KB", while
// 1610612736 bytes is 1572864 KB, above 1048576, and prints "1.50GB".
QString UpdateChecker::formattedBandwidth(double bytes) {
    double value = bytes / 1024;
    if (value <= 1024) return formatted(QStringLiteral("%.0f%@"), value, "KB");
    if (value <= 1048576) return formatted(QStringLiteral("%.2f%@"), value / 1024, "MB");
    return formatted(QStringLiteral("%.2f%@"), value / 1048576, "GB");
}

// The buttons are first sized to their titles, then right-aligned. Download sits 20 px from the
// right edge and Remind 8 px left of it; Skip keeps its form position. With a window 500 wide,
// Download 100 and Remind 120, Download goes to x=380 and Remind to 500-120-20-8-100=252.
void UpdateChecker::updateButtonSizes() {
    for (LocalizedButton* button : {updateWindowDownloadButton, updateWindowRemindButton, updateWindowSkipButton})
        button->resize();
    const int width = updateWindow->width();
    QRect download = updateWindowDownloadButton->geometry();
    download.moveLeft(width - download.width() - 20);
    updateWindowDownloadButton->setGeometry(download);
    QRect remind = updateWindowRemindButton->geometry();
    remind.moveLeft(width - remind.width() - 20 - 8 - download.width());
    updateWindowRemindButton->setGeometry(remind);
}

void UpdateChecker::updateButtonTitles() {
    // The feed's titles as given; an offer without them has the window's own.
    const Value download = updateInfo["downloadButtonTitle"];
    updateWindowDownloadButton->setText(download.isString() ? qs(download.string())
                                                            : localized(updateWindowDownloadButton->localizableString()));
    const Value later = updateInfo["laterButtonTitle"];
    updateWindowRemindButton->setText(later.isString() ? qs(later.string())
                                                       : localized(updateWindowRemindButton->localizableString()));
    // New titles change widths, so the positions are recomputed.
    updateButtonSizes();
}

// Centres the window on its own screen, or on the primary screen when it has none. With no screen
// at all, the window is shown where it already is.
void UpdateChecker::present(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

// Called after every check outcome and at the end of a download. Stopping the timer keeps a
// pending progress display from writing into a hidden window.
void UpdateChecker::hideCheckingWindow() {
    progressTimer_->stop();
    downloadProgressIndicator->stopAnimation();
    downloadingWindow->hide();
}

// Non-blocking: the box deletes itself on close, and alert_ then reads null, which alert() relies
// on.
void UpdateChecker::showAlert(const QString& message, const QString& informative) {
    auto* box = new QMessageBox();
    box->setObjectName(QStringLiteral("updateAlert"));
    box->setIcon(QMessageBox::Warning);
    box->setText(message);
    box->setInformativeText(informative);
    box->addButton(localized(QStringLiteral("OK")), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    box->show();
}

void UpdateChecker::showDownloadError() {
    showAlert(localized(QStringLiteral("Update Error!")), localized(QString::fromLatin1(kDownloadError)));
}

// MARK: Check

bool UpdateChecker::checkForUpdates() {
    // A check the engine refuses leaves the windows untouched. A background check shows nothing
    // until an offer arrives.
    if (!UpdateCheckerCore::checkForUpdates()) return false;
    // Reset so that the install button of a new offer works again after an earlier press.
    updaterFinished = false;
    if (userInitiated) {
        cancelAction_ = CancelAction::Check;
        downloadWindowLine1->setText(localized(QStringLiteral("Checking for updates...")));
        downloadWindowLine2->setText(QString());
        downloadProgressIndicator->setIndeterminate(true);
        downloadProgressIndicator->startAnimation();
        downloadingWindow->setWindowTitle(QString());
        present(downloadingWindow);
    }
    return true;
}

void UpdateChecker::connectionFailed(ErrorPtr error) {
    UpdateCheckerCore::connectionFailed(error);
    // A background check fails silently; only a user's check closes the window and raises an
    // alert.
    if (!userInitiated) return;
    hideCheckingWindow();
    showAlert(localized(QStringLiteral("Update Error!")),
              formatted(QStringLiteral("%@"), localized(QString::fromLatin1(kCheckError)).toStdString()));
}

void UpdateChecker::updateFeedError() {
    UpdateCheckerCore::updateFeedError();
    if (!userInitiated) return;
    hideCheckingWindow();
    showAlert(localized(QStringLiteral("Update Error!")),
              formatted(QStringLiteral("%@"), localized(QString::fromLatin1(kCheckError)).toStdString()));
}

void UpdateChecker::noUpdatesAvailable() {
    UpdateCheckerCore::noUpdatesAvailable();
    if (!userInitiated) return;
    hideCheckingWindow();
    const QString message = localized(QStringLiteral("You're up to date!"));
    QString informative = formatted(localized(QStringLiteral("You already have the newest version of %@.")), appName);
    // When both texts come out equal, the second is cleared so the alert shows the sentence once.
    if (informative == message) informative.clear();
    showAlert(message, informative);
}

void UpdateChecker::updatesAvailable() {
    UpdateCheckerCore::updatesAvailable();
    showUpdate();
}

void UpdateChecker::showUpdate() {
    updateButtonTitles();

    // Versions print to two decimals. When they are equal, the builds are added in parentheses,
    // e.g. "2.10 (412)" against "2.10 (398)".
    std::string newText = format("%.2f", double(newVersion));
    std::string currentText = format("%.2f", double(currentVersion));
    if (newVersion == currentVersion) {
        newText = format("%@ (%li)", newText, long(newVersionBuild));
        currentText = format("%@ (%li)", currentText, long(currentVersionBuild));
    }
    updateWindowLine1->setText(formatted(localized(updateWindowLine1->localizableString()), appName));
    updateWindowLine2->setText(formatted(
        localized(QStringLiteral("%@ %@ is now available--you have %@. Would you like to download it now?")), appName,
        newText, currentText));
    updateWindow->setWindowTitle(formatted(localized(QStringLiteral("%@ %@ is now available")), appName, newText));

    // The notes in the user's first language; an offer without notes asks for none.
    const Value notes = updateInfo["releaseNotes"];
    if (notes.isString() && !notes.string().empty()) {
        std::string language;
        // The first entry of AppleLanguages is used; "en" is used when the list is absent or
        // empty, or its first entry is empty.
        const Value languages = defaults::UserDefaults::standard().objectForKey("AppleLanguages");
        if (languages.isArray() && languages.count() > 0) language = languages.at(0).stringValue();
        if (language.empty()) language = "en";
        // The notes address carries the current build, the system version and the language as
        // query values; the last two are form-encoded.
        webview->loadNotes(qs(format("%@?v=%li&p=%@&lang=%@", notes.string(), long(currentVersionBuild),
                                     update::encodeFormValue(systemVersion()), update::encodeFormValue(language))));
    } else {
        webview->clearNotes();
    }

    // The update window is shown before the checking window hides and raised again after it, so it
    // ends up in front. QApplication::alert with 0 keeps asking for attention until the window is
    // activated.
    present(updateWindow);
    hideCheckingWindow();
    updateWindow->raise();
    QApplication::alert(updateWindow, 0);
}

// MARK: The user's answers

void UpdateChecker::remind(QObject*) {
    // Only the window and active change here; asking again later is left to the delegate.
    updateWindow->hide();
    active = false;
    if (delegate) delegate->updateCheckerRemindMeLater(this);
}

void UpdateChecker::skip(QObject*) {
    updateWindow->hide();
    // A download still waiting for Install is of no more use.
    if (!archivePath.empty()) {
        installWindow->hide();
        removeDownload();
    }
    // Without a preferences domain, the skip goes to the standard defaults with the build stored
    // as a double. With a domain, it goes to that domain with the build stored as an integer.
    if (preferencesDomain.empty()) {
        auto& standard = defaults::UserDefaults::standard();
        standard.setObject(kSkipVersionKey, double(newVersion));
        standard.setObject(kSkipBuildKey, double(newVersionBuild));
        standard.synchronize();
    } else {
        defaults::UserDefaults domain(preferencesDomain);
        domain.setObject(kSkipVersionKey, double(newVersion));
        domain.setObject(kSkipBuildKey, int64_t(newVersionBuild));
        domain.synchronize();
    }
    active = false;
    if (delegate) delegate->updateCheckerSkip(this);
}

void UpdateChecker::downloadUpdate(QObject*) {
    // Pressing Download clears any recorded skip before the download starts.
    clearSkip();
    downloadUpdate();
}

void UpdateChecker::downloadUpdate() {
    UpdateCheckerCore::downloadUpdate();
    // A fresh download drops any pending display and invalidates progressShown_, so the first byte
    // count is shown at once.
    progressTimer_->stop();
    progressShown_.invalidate();
    downloadWindowLine2->setText(localized(QStringLiteral("Connecting...")));
    downloadProgressIndicator->setIndeterminate(false);
    downloadProgressIndicator->setDoubleValue(0);
    downloadProgressIndicator->startAnimation();
    updateWindow->hide();
    cancelAction_ = CancelAction::Download;
    downloadWindowLine1->setText(localized(QStringLiteral("Downloading...")));
    present(downloadingWindow);
}

void UpdateChecker::fileDownloadDownloadedBytes(update::FileDownloader* downloader, double bytes, double totalSize) {
    UpdateCheckerCore::fileDownloadDownloadedBytes(downloader, bytes, totalSize);
    progressBytes_ = bytes;
    progressTotal_ = totalSize;
    // The display follows at its own pace; the download never waits for it.
    if (progressShown_.isValid() && progressShown_.elapsed() < kProgressInterval) {
        // Schedules the rest of the interval. A display 20 ms ago with the 50 ms interval makes
        // the timer fire in 30 ms with the latest amounts, however many reports come meanwhile.
        if (!progressTimer_->isActive()) progressTimer_->start(int(kProgressInterval - progressShown_.elapsed()));
        return;
    }
    showProgress();
}

void UpdateChecker::showProgress() {
    progressTimer_->stop();
    progressShown_.start();
    // Negative counts show as zero. With a known total the bar shows a percentage, so 3 MB of 12
    // MB sets 25.
    const double bytes = std::max(progressBytes_, 0.0);
    if (progressTotal_ > 0) {
        downloadProgressIndicator->setIndeterminate(false);
        downloadProgressIndicator->setDoubleValue(bytes / progressTotal_ * 100);
        downloadWindowLine2->setText(formatted(localized(QStringLiteral("%@ of %@")),
                                               formattedBandwidth(bytes).toStdString(),
                                               formattedBandwidth(progressTotal_).toStdString()));
    } else {
        // No announced length: a bar that runs, and the amount received.
        downloadProgressIndicator->setIndeterminate(true);
        downloadProgressIndicator->startAnimation();
        downloadWindowLine2->setText(formattedBandwidth(bytes));
    }
}

// The engine decides whether the data was saved. On success the install window replaces the
// downloading window; on failure an alert does, and the updater goes inactive.
bool UpdateChecker::fileDownloadReadData(update::FileDownloader* downloader, const std::string& data) {
    const bool saved = UpdateCheckerCore::fileDownloadReadData(downloader, data);
    hideCheckingWindow();
    if (saved) {
        installWindowInstallButton->setEnabled(true);
        present(installWindow);
        return true;
    }
    showDownloadError();
    active = false;
    return false;
}

// The engine's handler runs first; only the windows change here.
void UpdateChecker::fileDownloadFailed(update::FileDownloader* downloader) {
    UpdateCheckerCore::fileDownloadFailed(downloader);
    hideCheckingWindow();
    showDownloadError();
}

// MARK: Install

void UpdateChecker::installUpdate(QObject*) {
    // Guards against a second press: updaterFinished stays true until the next checkForUpdates.
    if (updaterFinished) return;
    installWindowInstallButton->setEnabled(false);
    updaterFinished = true;
    // Mode 0 only marks the install as done, with no delegate call and nothing installed.
    if (installMode == 0) return;
    if (delegate) delegate->updaterStartingInstall(this);

    const std::string payload = payloadPath();
    if (payload.empty()) {
        SystemLog("Update error - nothing to install in %@", archivePath);
        removeDownload();
        showDownloadError();
        return;
    }
    // Mode 5 hands the payload path to the delegate and does nothing more.
    if (installMode == 5) {
        if (delegate) delegate->updateCheckerFinishWithPath(this, payload);
        return;
    }
    // Mode 2, or any payload named *.pkg, ends with a log line and the download error.
    if (installMode == 2 || endsWith(lastComponent(payload), ".pkg")) {
        // There is no package installer to hand it to here.
        SystemLog("Update error - %@ needs a package installer, which this system does not have", payload);
        showDownloadError();
        return;
    }
    // Any other mode ends here with nothing done.
    if (installMode == 3 || installMode == 4) installApplication(payload);
}

void UpdateChecker::installApplication(const std::string& payload) {
    // The destination as the system names it; host paths only at the file-system calls.
    std::string destination;
    // Mode 3 targets the running bundle as a logical path. Mode 4 targets installLocation when it
    // names a .app, or otherwise treats it as a folder, so "/Apps" with "X.app" gives
    // "/Apps/X.app".
    if (installMode == 3) {
        if (!fs::logicalPath(bundle::MainBundle::path(), destination)) destination.clear();
    } else if (endsWith(lastComponent(installLocation), ".app")) {
        destination = installLocation;
    } else if (!installLocation.empty()) {
        destination = joined(installLocation, lastComponent(payload));
    }
    // Also reached when installLocation is empty or logicalPath fails.
    if (destination.empty()) {
        SystemLog("Update error - no place to install %@ (mode %ld)", payload, long(installMode));
        showDownloadError();
        return;
    }
    ErrorPtr error;
    // The copy may run as root: only the maker's application of the offered build goes there.
    if (!checkUpdatePayload(payload, newVersionBuild, &error)) {
        SystemLog("Update refused - %@", error ? error->message : std::string());
        removeDownload();
        showDownloadError();
        return;
    }
    // destination is logical; resolve gives the host path used by the copy, the second check and
    // the launch.
    const std::string hostDestination = fs::resolve(destination);
    // Checked again where nobody but root can change it, when root makes the copy.
    const int64_t offered = newVersionBuild;
    // Captures the offered build by value, so the check needs nothing of this object while
    // copyPath runs it.
    auto check = [offered](const std::string& path) {
        ErrorPtr why;
        if (checkUpdatePayload(path, offered, &why)) return true;
        SystemLog("Update refused - %@", why ? why->message : std::string());
        return false;
    };
    if (!update::UpdateInstaller::copyPath(payload, hostDestination, check)) {
        SystemLog("Update error - could not put %@ in place at %@", payload, destination);
        // Nothing more can be done with it: a new try downloads afresh.
        removeDownload();
        showDownloadError();
        return;
    }
    // Installed from: the archive and what was unpacked from it are of no more use.
    removeDownload();
    // What is started is what was checked.
    if (!checkUpdatePayload(hostDestination, newVersionBuild, &error)) {
        SystemLog("Update refused - the copy in place: %@", error ? error->message : std::string());
        showDownloadError();
        return;
    }
    // Started a second after this process had time to quit.
    if (!workspace::launchApplication(hostDestination, 1.0, &error)) {
        const std::string why = error ? error->message : std::string("it could not be started");
        SystemLog("Update error - could not start %@: %@", destination, why);
        showAlert(localized(QStringLiteral("Update Error!")), qs(why));
        return;
    }
    // The old copy goes to the Trash only when recycle is set and the install went somewhere other
    // than the running bundle. A failure there is only logged and does not stop the quit.
    const std::string running = bundle::MainBundle::path();
    if (recycle && !running.empty() && hostDestination != running) {
        if (!workspace::recycle(running, nullptr, &error))
            SystemLog("Update error - could not move %@ to the Trash: %@", running, error ? error->message : "");
    }
    // terminateAfterInstall decides whether the handler runs at all.
    if (terminateAfterInstall && terminate_) terminate_();
}

// MARK: Cancel

void UpdateChecker::cancelCheck(QObject*) {
    // The delegate is told before the window closes and the flags are set.
    if (delegate) delegate->updateCheckerCancelled(this);
    hideCheckingWindow();
    cancelled = true;
    active = false;
}

void UpdateChecker::cancelDownload(QObject*) {
    if (delegate) delegate->updateCheckerCancelled(this);
    hideCheckingWindow();
    // The downloader is cancelled before it is released, and then what it wrote is removed.
    if (downloader) downloader->cancel();
    downloader.reset();
    // What came so far is of no use.
    removeDownload();
    active = false;
}

// Runs on aboutToQuit without the delegate or the windows; only the downloader and the files are
// dealt with.
void UpdateChecker::applicationWillTerminate() {
    if (downloader) downloader->cancel();
    downloader.reset();
    removeDownload();
}

void UpdateChecker::cancelInstall(QObject*) {
    if (delegate) delegate->updateCheckerCancelled(this);
    installWindow->hide();
    // The archive waiting for Install is deleted, so installing later needs a new download.
    removeDownload();
    active = false;
}

}  // namespace telvo::app
