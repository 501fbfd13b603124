/*
 * Starts the application: Qt with its built-in settings only, the main queue driven by Qt's event
 * loop, and the delegate with its panels, launch hooks and menu actions wired before it is told
 * launching has finished. runApplication keeps the order of teardown: the delegate lives only
 * while the event loop runs, and the main-queue driver is stopped after the delegate is gone but
 * before the QApplication is destroyed.
 */
#include "app/delegate/Startup.h"

#include <QApplication>

#include "app/ApplicationState.h"
#include "app/cells/ButtonCell.h"
#include "app/delegate/BuiltInQt.h"
#include "app/delegate/MainQueueDriver.h"
#include "app/delegate/ScriptedActions.h"
#include "app/delegate/TVSAppDelegate.h"
#include "app/passcode/TVSPasscodeController.h"
#include "app/ports/TVSPortController.h"
#include "app/settings/TVSSettingsController.h"

using namespace telvo::app;
#include "ui_MainMenu.h"

namespace telvo::app {

std::unique_ptr<TVSAppDelegate> startApplication(QApplication& app) {
    // Started first, so blocks queued while the delegate and panels are set up run as soon as the
    // event loop starts.
    MainQueueDriver::start(app);
    app.setQuitOnLastWindowClosed(TVSAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    auto delegate = std::make_unique<TVSAppDelegate>();
    // The delegate is the context object, so the lambda stops being called once the delegate is
    // destroyed; the shared application state is updated before the delegate hears of the change.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, delegate.get(),
                     [d = delegate.get()](Qt::ApplicationState state) {
                         ApplicationState::shared().applicationStateChanged();
                         if (state == Qt::ApplicationActive)
                             d->applicationDidBecomeActive();
                         else
                             d->applicationDidResignActive();
                     });
    // The passcode panel, the settings items and the port sheet.
    TVSAppDelegate* d = delegate.get();
    new TVSPasscodeController(d->ui(), d->window(), d);
    new TVSSettingsController(d->ui(), d);
    // Stored as a launch hook, not run here: when called, it places the port button in the
    // passcode bar at (510, 10) and only then enables Edit Ports.
    d->launchHooks().portSheet = [d] {
        TVSPortController& ports = TVSPortController::sharedPorts();
        ports.placePortButton(d->ui().passcodeBar, QPoint(510, 10));
        QObject::connect(ports.portButton(), &QAbstractButton::clicked, d, &TVSAppDelegate::editPorts);
        d->ui().actionEditPorts->setEnabled(true);
    };
    QObject::connect(d->ui().actionEditPorts, &QAction::triggered, d, &TVSAppDelegate::editPorts);
    // The update checker, the installer with the welcome window, and the menu actions they and
    // the maker's pages answer. None is gated by the panels' administrator check.
    d->launchHooks().updateWindow = [d] { d->bringUpdateWindowToFront(); };
    d->launchHooks().updateChecker = [d] { d->startUpdateChecker(); };
    d->launchHooks().installer = [d] { d->startInstaller(); };
    // Each action is enabled and wired to its delegate slot, with the delegate as context so the
    // connections end with it.
    const std::pair<QAction*, void (TVSAppDelegate::*)()> actions[] = {
        {d->ui().actionCheckForUpdates, &TVSAppDelegate::checkForUpdates},
        {d->ui().actionReinstall, &TVSAppDelegate::reinstall},
        {d->ui().actionUninstall, &TVSAppDelegate::uninstall},
        {d->ui().actionHelp, &TVSAppDelegate::help},
        {d->ui().actionPortHelp, &TVSAppDelegate::portHelp},
        {d->ui().actionRss, &TVSAppDelegate::rss},
        {d->ui().actionKestro, &TVSAppDelegate::kestro},
        {d->ui().actionTwitter, &TVSAppDelegate::twitter},
    };
    for (const auto& [action, slot] : actions) {
        action->setEnabled(true);
        QObject::connect(action, &QAction::triggered, d, slot);
    }
    ScriptedActions::startIfAsked();
    // End of the panels.
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    return delegate;
}

void stopApplication() { MainQueueDriver::stop(); }

int runApplication(int argc, char** argv) {
    // Qt is given the program's name only, with nothing of the desktop's choosing.
    BuiltInQtArguments qtArguments(argc > 0 ? argv[0] : const_cast<char*>("Telvo Server"));
    // QT_IM_MODULE is read while the QApplication is made, so it is set just before and removed
    // just after.
    prepareBuiltInQt();
    QApplication app(qtArguments.count, qtArguments.values);
    finishBuiltInQt(app);
    app.setApplicationName(QStringLiteral("Telvo Server"));
    int status;
    {
        // The inner scope destroys the delegate while the QApplication still exists;
        // stopApplication then stops wake-ups before app is destroyed on return.
        std::unique_ptr<TVSAppDelegate> delegate = startApplication(app);
        status = app.exec();
    }
    stopApplication();
    return status;
}

}  // namespace telvo::app
