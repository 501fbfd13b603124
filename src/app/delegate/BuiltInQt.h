#pragma once
// The signed application's Qt start with nothing of the desktop's or the user's choosing: Qt's
// built-in generic platform theme and Fusion style, and no input-method plug-in, whatever
// XDG_CURRENT_DESKTOP, the command line or the user's files (GTK's settings.ini, Qt's config)
// say. A desktop's theme plug-in (the GTK one loads GTK, its modules and their code) would
// otherwise run inside the signed process; the application draws its own look anyway.
class QApplication;

namespace telvo::app {

// Before the QApplication is made: no desktop settings (so no theme or style is looked up by
// the desktop's name) and no input context. The QApplication must be made with the arguments
// of BuiltInQtArguments only, so that no "-platformtheme", "-platformpluginpath", "-plugin"
// or "-style" of the caller's reaches Qt.
void prepareBuiltInQt();
// After it is made: the Fusion style, and the process's environment as it was.
void finishBuiltInQt(QApplication& app);

// The arguments Qt is given: the program's name alone.
struct BuiltInQtArguments {
    explicit BuiltInQtArguments(char* program) : values{program, nullptr} {}
    int count = 1;
    char* values[2];
};

}  // namespace telvo::app
