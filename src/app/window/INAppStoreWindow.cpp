/*
 * Draws a frameless window's own title bar and keeps its parts laid out: a content widget below
 * the frame's fixed 22-point bar, a container strip of settable height on top holding the
 * replaceable title-bar view, and three standard buttons raised above both. Every setter that
 * changes geometry ends in layoutTrafficLightsAndContent, which resize and full-screen changes
 * also call. Activation changes, whether from Qt or from the notification centre, go through
 * updateTitlebarView to redraw the bar and enable its buttons. One sheet at a time hangs under the
 * bar; while it does, content and container are disabled.
 */
#include "app/window/INAppStoreWindow.h"

#include <QAbstractButton>
#include <QEvent>
#include <QWindowStateChangeEvent>
#include <cmath>

#include "app/ApplicationState.h"
#include "app/Coordinates.h"
#include "app/window/INTitlebarContainer.h"
#include "app/window/INTitlebarView.h"
#include "app/window/StandardWindowButton.h"

namespace telvo::app {

// content_, container_ and all three buttons must exist before the layout call below, which
// dereferences them without checks.
INAppStoreWindow::INAppStoreWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("contentView"));
    container_ = new INTitlebarContainer(this);
    // Kind(i) follows the Button enum order, so buttons_[0] is the close button whose height the
    // layout uses.
    for (int i = 0; i < 3; ++i) buttons_[size_t(i)] = new StandardWindowButton(StandardWindowButton::Kind(i), this);
    // The lambda captures this, so both observers are removed in the destructor.
    auto update = [this](const notify::Notification&) { updateTitlebarView(); };
    auto& centre = notify::NotificationCenter::defaultCenter();
    observers_.push_back(centre.addObserver(ApplicationState::kDidBecomeActive, nullptr, nullptr, update));
    observers_.push_back(centre.addObserver(ApplicationState::kDidResignActive, nullptr, nullptr, update));
    setTitleBarView(new INTitlebarView);
    layoutTrafficLightsAndContent();
}

INAppStoreWindow::~INAppStoreWindow() {
    // A sheet still hanging belongs to its owner, not to the window.
    if (sheet_) {
        sheet_->hide();
        sheet_->setParent(nullptr);
    }
    // Without this, a later activation notification would call updateTitlebarView on a destroyed
    // window.
    for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
}

void INAppStoreWindow::setTitleBarHeight(double height) {
    if (height == titleBarHeight_) return;
    titleBarHeight_ = height;
    // The cached height is what windowWillExitFullScreen restores after full screen has set the
    // live height to 0.
    cachedTitleBarHeight_ = height;
    layoutTrafficLightsAndContent();
    if (titleBarView_) titleBarView_->update();
}

void INAppStoreWindow::setTrafficLightButtonsLeftMargin(double margin) {
    if (margin == leftMargin_) return;
    leftMargin_ = margin;
    layoutTrafficLightsAndContent();
    if (titleBarView_) titleBarView_->update();
}

void INAppStoreWindow::setFullScreenButtonRightMargin(double margin) {
    // The flag makes the first call lay out even when the margin equals the initial 0.
    if (margin == fullScreenRightMargin_ && fullScreenRightMarginSet_) return;
    fullScreenRightMarginSet_ = true;
    fullScreenRightMargin_ = margin;
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setCenterFullScreenButton(bool centre) {
    if (centre == centerFullScreenButton_) return;
    centerFullScreenButton_ = centre;
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setCenterTrafficLightButtons(bool centre) {
    if (centre == centerTrafficLights_) return;
    centerTrafficLights_ = centre;
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::setShowsBaselineSeparator(bool shows) {
    if (shows == showsSeparator_) return;
    showsSeparator_ = shows;
    if (titleBarView_) titleBarView_->update();
}

void INAppStoreWindow::setUseLightBaselineSeparator(bool light) {
    if (light == lightSeparator_) return;
    lightSeparator_ = light;
    if (titleBarView_) titleBarView_->update();
}

void INAppStoreWindow::setTitleBarView(QWidget* view) {
    if (!view || view == titleBarView_) return;
    if (titleBarView_) {
        titleBarView_->hide();
        // Deferred deletion, and titleBarView_ is a QPointer, so the old view is not destroyed
        // while its own event handling may still be running.
        titleBarView_->deleteLater();
    }
    titleBarView_ = view;
    // Reparenting gives the container ownership of the view.
    view->setParent(container_);
    view->setGeometry(container_->rect());
    view->show();
}

void INAppStoreWindow::setContentView1(QWidget* view) {
    if (!view || view == content_) return;
    QWidget* old = content_;
    content_ = view;
    view->setParent(this);
    // Keeps the container and the buttons drawn above the new content.
    view->stackUnder(container_);
    if (old) {
        old->hide();
        old->deleteLater();
    }
    layoutTrafficLightsAndContent();
    view->show();
}

void INAppStoreWindow::setTitleBarDrawingBlock(DrawingBlock block) {
    drawingBlock_ = std::move(block);
    if (titleBarView_) titleBarView_->update();
}

QRectF INAppStoreWindow::positionSheet(const QRectF& proposed) const {
    // The sheet hangs from a line at the window height less the title bar, counted from the
    // bottom: a zero-high edge, so its Qt y is the title-bar height.
    QRectF placed = proposed;
    placed.moveTop(qtY(height() - titleBarHeight_, 0, height()));
    return placed;
}

bool INAppStoreWindow::beginSheet(QWidget* sheet, SheetDidEnd didEnd) {
    if (!sheet || sheet_) return false;
    sheet_ = sheet;
    sheetDidEnd_ = std::move(didEnd);
    content_->setEnabled(false);
    // The buttons are children of the window itself, not of the container, so they stay enabled
    // while a sheet hangs.
    container_->setEnabled(false);
    // The sheet is centred across, rounded to whole pixels: a window 800 wide and a sheet 301 wide
    // give round(249.5) = 250.
    const double x = std::round((width() - sheet->width()) * 0.5);
    QRectF placed = positionSheet(QRectF(x, 0, sheet->width(), sheet->height()));
    sheet->setParent(this);
    sheet->setGeometry(placed.toRect());
    sheet->setEnabled(true);
    sheet->show();
    sheet->raise();
    sheet->setFocus();
    // Moves focus to the first focusable widget inside the sheet, when the focus chain leads into
    // it.
    if (QWidget* first = sheet->nextInFocusChain(); first && sheet->isAncestorOf(first)) first->setFocus();
    return true;
}

void INAppStoreWindow::endSheet(QWidget* sheet, int returnCode) {
    if (!sheet || sheet != sheet_) return;
    // The callback is taken out and the state cleared before it runs, so didEnd may begin another
    // sheet on this window.
    SheetDidEnd didEnd = std::move(sheetDidEnd_);
    sheetDidEnd_ = nullptr;
    sheet_ = nullptr;
    sheet->hide();
    // Unparented, the sheet is no longer deleted with the window; its caller keeps it.
    sheet->setParent(nullptr);
    content_->setEnabled(true);
    container_->setEnabled(true);
    // Enabling the container above also enabled every title-bar button; this sets them back to the
    // drawn-as-main state.
    updateTitlebarView();
    if (didEnd) didEnd(sheet, returnCode);
}

INAppStoreWindow* INAppStoreWindow::sheetParent(QWidget* sheet) {
    auto* window = sheet ? qobject_cast<INAppStoreWindow*>(sheet->parentWidget()) : nullptr;
    // Comparing with sheet_ keeps an ordinary child widget from being reported as a sheet.
    return window && window->sheet_ == sheet ? window : nullptr;
}

bool INAppStoreWindow::isMainWindow() const { return mainOverride_ ? *mainOverride_ : isActiveWindow(); }

bool INAppStoreWindow::drawsAsMainWindow() const { return isMainWindow() && ApplicationState::shared().isActive(); }

void INAppStoreWindow::setMainForTesting(std::optional<bool> main) {
    mainOverride_ = main;
    updateTitlebarView();
}

void INAppStoreWindow::layoutTrafficLightsAndContent() {
    ++layoutCount_;
    // The frame's content lies under the frame's own (minimum) title bar; the container and
    // the buttons stay above it.
    const double frameHeight = height();
    // The content always starts at the fixed 22-point line, whatever titleBarHeight_ is; in a
    // window shorter than 22 its height clamps to 0.
    content_->setGeometry(0, int(kMinimumTitleBarHeight), width(), std::max(0, int(frameHeight - kMinimumTitleBarHeight)));
    // Container: along the top of the frame, titleBarHeight high (bottom-up y = H - height).
    const double containerY = qtY(frameHeight - titleBarHeight_, titleBarHeight_, frameHeight);
    container_->setGeometry(0, int(containerY), width(), int(titleBarHeight_));
    // Raised after the content's geometry is set, so the taller bar covers the top of the content.
    container_->raise();
    if (titleBarView_) titleBarView_->setGeometry(container_->rect());
    // Buttons: y from the close button's height, bottom-up within the container.
    const double h = buttons_[0]->height();
    // With a bar 40 high and buttons 16 high, centring gives round(20 - 8) = 12 up from the bar's
    // bottom; otherwise 40 - 16 - 3 = 21, which keeps the buttons 3 below the bar's top.
    const double upY = centerTrafficLights_ ? std::round(titleBarHeight_ / 2 - h / 2) : titleBarHeight_ - h - 3;
    const double y = containerY + qtY(upY, h, titleBarHeight_);
    for (int i = 0; i < 3; ++i) {
        auto* b = buttons_[size_t(i)];
        // With the default margin, the three buttons sit at x 7, 27 and 47.
        b->move(int(std::round(leftMargin_ + i * kButtonSeparation)), int(std::round(y)));
        b->raise();
    }
}

void INAppStoreWindow::updateTitlebarView() {
    if (!titleBarView_) return;
    titleBarView_->update();
    const bool main = drawsAsMainWindow();
    // Only the view's direct children that are buttons are enabled or disabled.
    for (QObject* child : titleBarView_->children())
        if (auto* control = qobject_cast<QAbstractButton*>(child)) control->setEnabled(main);
}

void INAppStoreWindow::windowWillEnterFullScreen() {
    if (!hideInFullScreen_) return;
    // Only the live height goes to 0; cachedTitleBarHeight_ is left for the exit.
    titleBarHeight_ = 0;
    layoutTrafficLightsAndContent();
    if (titleBarView_) {
        titleBarView_->update();
        titleBarView_->hide();
    }
}

void INAppStoreWindow::windowWillExitFullScreen() {
    if (!hideInFullScreen_) return;
    titleBarHeight_ = cachedTitleBarHeight_;
    layoutTrafficLightsAndContent();
    if (titleBarView_) {
        titleBarView_->update();
        titleBarView_->show();
    }
}

// The OR keeps any other state flag, such as maximised, set.
void INAppStoreWindow::miniaturize() { setWindowState(windowState() | Qt::WindowMinimized); }

void INAppStoreWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutTrafficLightsAndContent();
}

void INAppStoreWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        updateTitlebarView();
    } else if (event->type() == QEvent::WindowStateChange) {
        const bool full = windowState() & Qt::WindowFullScreen;
        // inFullScreen_ holds the last state seen, so each transition calls enter or exit once,
        // and other state changes such as minimising call neither.
        if (full != inFullScreen_) {
            inFullScreen_ = full;
            full ? windowWillEnterFullScreen() : windowWillExitFullScreen();
        }
    }
}

}  // namespace telvo::app
