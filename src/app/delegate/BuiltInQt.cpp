#include "app/delegate/BuiltInQt.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <cstdlib>

namespace telvo::app {

namespace {

// The input-context factory's name for "none": no plug-in, and no fallback to "compose".
constexpr const char* kNoInputContext = "none";
bool gSetInputContext = false;

}  // namespace

void prepareBuiltInQt() {
    // With desktop settings off, the platform asks for no theme by the desktop's name ("gtk3",
    // "kde", ...): only "generic", which no plug-in provides, so Qt's built-in theme serves.
    QGuiApplication::setDesktopSettingsAware(false);
    // Read by the platform plug-in once, while the QApplication is made. The clean start has
    // removed any value of the caller's, so what is set here is ours alone.
    gSetInputContext = ::setenv("QT_IM_MODULE", kNoInputContext, 1) == 0;
}

void finishBuiltInQt(QApplication& app) {
    if (gSetInputContext) ::unsetenv("QT_IM_MODULE");
    gSetInputContext = false;
    // Built into Qt: the style factory makes it without looking for a plug-in.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
}

}  // namespace telvo::app
