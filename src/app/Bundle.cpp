/*
 * Finds the application bundle that images and resources are read from: the running program's own
 * bundle when it sits in one, else a test override, else TELVO_APP_BUNDLE, else the build's
 * directory. The program's own bundle is looked up once per process, while the override and the
 * variable are read again at each call.
 */
#include "app/Bundle.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace telvo::app {

namespace {

// "<bundle>.app" when this program is "<bundle>.app/Contents/MacOS/<name>" and the bundle has
// its resources; else empty.
QString runningBundle() {
    // The canonical path resolves links, so a program started through a symlink is judged by where
    // its file really lies; an empty path means /proc gave none, and there is then no bundle.
    QFileInfo program(QStringLiteral("/proc/self/exe"));
    QString path = program.canonicalFilePath();
    if (path.isEmpty()) return {};
    QDir dir = QFileInfo(path).dir();  // MacOS
    if (dir.dirName() != QStringLiteral("MacOS") || !dir.cdUp() || dir.dirName() != QStringLiteral("Contents") ||
        !dir.cdUp())
        return {};
    QString bundle = dir.absolutePath();
    if (!bundle.endsWith(QStringLiteral(".app")) || !QFileInfo(bundle + QStringLiteral("/Contents/Resources")).isDir())
        return {};
    return bundle;
}

std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}

QString& overridePath() {
    static QString path;
    return path;
}

}  // namespace

void setBundlePathForTesting(const QString& path) {
    std::lock_guard<std::mutex> guard(overrideLock());
    overridePath() = path;
}

QString bundlePath() {
    // Computed once per process, so a program inside its own bundle never consults the override or
    // the environment.
    static const QString own = runningBundle();
    if (!own.isEmpty()) return own;
    {
        std::lock_guard<std::mutex> guard(overrideLock());
        // Read under the lock because tests may set it while other threads ask for images.
        if (!overridePath().isEmpty()) return overridePath();
    }
    QByteArray fromEnv = qgetenv("TELVO_APP_BUNDLE");
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    return QStringLiteral(TELVO_APP_BUNDLE_DIR);
}

QString resourcesFolder() { return bundlePath() + QStringLiteral("/Contents/Resources"); }

QString imagePath(const QString& name) { return resourcesFolder() + '/' + name + QStringLiteral(".png"); }

}  // namespace telvo::app
