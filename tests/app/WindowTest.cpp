// The title-bar window: its layout table in Qt's coordinates, sheets, full screen, the
// controls view's images, the default drawing, double click and dragging.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "QtTestEnvironment.h"
#include "app/ApplicationState.h"
#include "app/window/INAppStoreWindow.h"
#include "app/window/INTitlebarContainer.h"
#include "app/window/INTitlebarView.h"
#include "app/window/NoiseTexture.h"
#include "app/window/StandardWindowButton.h"
#include "app/window/TVSWindow.h"
#include "app/window/TVSWindowControlsView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/PropertyList.h"

namespace telvo::app {
namespace {

// Each test gets a fresh application state and a new 630 by 441 window, and the geometries
// expected below come from that size: 630-wide bars, and a sheet centred at x 75.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::resetApplication();
        window_ = std::make_unique<INAppStoreWindow>();
        window_->resize(630, 441);
    }
    // The window is destroyed before the second reset, so that reset runs with no window left.
    void TearDown() override {
        window_.reset();
        testing::resetApplication();
    }
    // The button's position in its parent widget, as the window laid it out.
    QPoint buttonPos(INAppStoreWindow::Button b) { return window_->standardWindowButton(b)->pos(); }
    std::unique_ptr<INAppStoreWindow> window_;
};

TEST_F(WindowTest, LayoutTable) {
    // Fresh: the frame's own bar, buttons centred at the default margin and separation.
    EXPECT_EQ(window_->titleBarHeight(), 22);
    // The cached height stays 0 until setTitleBarHeight is called, even though titleBarHeight
    // already reports 22.
    EXPECT_EQ(window_->cachedTitleBarHeight(), 0);
    EXPECT_TRUE(window_->centerTrafficLightButtons());
    EXPECT_TRUE(window_->showsBaselineSeparator());
    EXPECT_EQ(buttonPos(INAppStoreWindow::Button::Close), QPoint(7, 4));

    // Both the container and the view stretch across the full 630 width at the new height.
    window_->setTitleBarHeight(30);
    EXPECT_EQ(window_->cachedTitleBarHeight(), 30);
    EXPECT_EQ(window_->titleBarContainer()->geometry(), QRect(0, 0, 630, 30));
    EXPECT_EQ(window_->titleBarView()->geometry(), QRect(0, 0, 630, 30));
    const int layouts = window_->layoutCount();
    window_->setTitleBarHeight(30);  // the same height: no layout
    EXPECT_EQ(window_->layoutCount(), layouts);

    // The buttons sit 20 apart, so minimise and zoom are at margin + 20 and margin + 40, even for
    // a negative margin: -100 gives -80 and -60.
    struct Case {
        bool centre;
        double margin;
        int closeX, minimiseX, zoomX, y;
    };
    // A 14-high button 13 up from the bottom of a 30-high bar is 3 from its top; centred, 8.
    for (auto c : {Case{false, 7, 7, 27, 47, 3}, Case{true, 7, 7, 27, 47, 8}, Case{true, -100, -100, -80, -60, 8},
                   Case{false, -100, -100, -80, -60, 3}}) {
        window_->setCenterTrafficLightButtons(c.centre);
        window_->setTrafficLightButtonsLeftMargin(c.margin);
        EXPECT_EQ(buttonPos(INAppStoreWindow::Button::Close), QPoint(c.closeX, c.y));
        EXPECT_EQ(buttonPos(INAppStoreWindow::Button::Miniaturize), QPoint(c.minimiseX, c.y));
        EXPECT_EQ(buttonPos(INAppStoreWindow::Button::Zoom), QPoint(c.zoomX, c.y));
    }
    // A taller bar re-centres them.
    window_->setCenterTrafficLightButtons(true);
    // Only setters that change a value lay out. From centred at margin 7, the four rows change
    // centring three times and the margin once. Re-centring and the new height add two more,
    // making six. Centred in 40, a 14-high button sits at (40 - 14) / 2 = 13.
    window_->setTitleBarHeight(40);
    EXPECT_EQ(window_->layoutCount(), layouts + 6);
    EXPECT_EQ(buttonPos(INAppStoreWindow::Button::Close).y(), 13);
    // Resizing the window lays out again: the bar spans the new width.
    window_->show();
    // The window is shown first, and the container then follows the resize to 700 with no further
    // call.
    window_->resize(700, 441);
    EXPECT_EQ(window_->titleBarContainer()->width(), 700);
}

TEST_F(WindowTest, ANewContentViewTakesTheOldOnesPlaceUnderTheTitleBar) {
    window_->setTitleBarHeight(30);
    // A QPointer lets the test see the old view deleted without keeping a dangling pointer.
    QPointer<QWidget> old = window_->contentView();
    auto* view = new QWidget;
    const int layouts = window_->layoutCount();
    // Replacing the content view costs exactly one layout, counted against the value read just
    // before.
    window_->setContentView1(view);
    EXPECT_EQ(window_->contentView(), view);
    EXPECT_EQ(view->parentWidget(), window_.get());
    // The new view fills the window below a 22-high band, so it is 441 - 22 = 419 tall.
    EXPECT_EQ(view->geometry(), QRect(0, 22, 630, 441 - 22));
    EXPECT_EQ(window_->layoutCount(), layouts + 1);
    // Stacked below the title bar, so the bar and its buttons stay on top.
    const auto children = window_->children();
    EXPECT_LT(children.indexOf(view), children.indexOf(window_->titleBarContainer()));
    // The old view is only scheduled for deletion; flushing the deferred-delete events carries it
    // out, which turns the QPointer null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    // The same view or none: nothing happens.
    window_->setContentView1(view);
    // Passing the current view or null lays nothing out, so the count stays one above its starting
    // value.
    window_->setContentView1(nullptr);
    EXPECT_EQ(window_->contentView(), view);
    EXPECT_EQ(window_->layoutCount(), layouts + 1);
}

TEST_F(WindowTest, SheetsStartUnderTheTitleBar) {
    window_->setTitleBarHeight(30);
    // Whatever y a proposal has, even -50, the placed sheet starts at the bar's height, and its x
    // and size are kept.
    for (QRectF proposed : {QRectF(100, 0, 400, 0), QRectF(0, 300, 630, 0), QRectF(10, -50, 5, 5)}) {
        QRectF placed = window_->positionSheet(proposed);
        EXPECT_EQ(placed.y(), 30);
        EXPECT_EQ(placed.x(), proposed.x());
        EXPECT_EQ(placed.size(), proposed.size());
    }
}

TEST_F(WindowTest, ASheetHangsInsideTheWindowAndDisablesTheRestUntilItEnds) {
    window_->resize(630, 412);
    window_->setTitleBarHeight(30);
    auto* field = new QPushButton(window_->contentView());
    auto sheet = std::make_unique<QWidget>();
    sheet->resize(480, 200);
    std::vector<int> ended;
    // The end block receives the sheet and the code given to endSheet.
    ASSERT_TRUE(window_->beginSheet(sheet.get(), [&](QWidget* which, int code) {
        EXPECT_EQ(which, sheet.get());
        ended.push_back(code);
    }));
    EXPECT_EQ(sheet->parentWidget(), window_.get());
    // The sheet is centred horizontally at (630 - 480) / 2 = 75 and hangs from the 30-high bar.
    EXPECT_EQ(sheet->geometry(), QRect(75, 30, 480, 200));
    EXPECT_EQ(INAppStoreWindow::sheetParent(sheet.get()), window_.get());
    // While the sheet is attached, the content and the title bar are disabled, but the sheet
    // itself is not.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(window_->titleBarContainer()->isEnabled());
    EXPECT_TRUE(sheet->isEnabled());
    // One sheet at a time; ending another widget changes nothing.
    QWidget other;
    // A second beginSheet fails while a sheet is attached. Ending a widget that is not the
    // attached sheet does not call the end block.
    EXPECT_FALSE(window_->beginSheet(&other, nullptr));
    window_->endSheet(&other, 5);
    EXPECT_TRUE(ended.empty());

    // Ending the sheet reports its code once, detaches and hides it, re-enables the content and
    // clears both lookups.
    window_->endSheet(sheet.get(), 7);
    EXPECT_EQ(ended, std::vector<int>{7});
    EXPECT_EQ(sheet->parentWidget(), nullptr);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(field->isEnabled());
    EXPECT_EQ(window_->attachedSheet(), nullptr);
    EXPECT_EQ(INAppStoreWindow::sheetParent(sheet.get()), nullptr);
    window_->endSheet(sheet.get(), 8);  // ended once only
    EXPECT_EQ(ended.size(), 1u);

    // A window that goes away leaves its sheet to the sheet's owner.
    ASSERT_TRUE(window_->beginSheet(sheet.get(), nullptr));
    // Destroying the window while the sheet is attached unparents the sheet, so the unique_ptr
    // still owns it and deletes it.
    window_.reset();
    EXPECT_EQ(sheet->parentWidget(), nullptr);
}

TEST_F(WindowTest, WindowsAreFrameless) {
    EXPECT_TRUE(window_->windowFlags() & Qt::FramelessWindowHint);
    // Even a titled window is frameless and translucent, and it can become key.
    TVSWindow titled(1 | 2 | 4 | 8);  // titled, closable, miniaturizable, resizable
    EXPECT_TRUE(titled.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(titled.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(titled.canBecomeKeyWindow());
}

TEST_F(WindowTest, ControlsViewImageFollowsActivityAndTint) {
    struct Case {
        bool active;
        int tint;
        const char* image;
    };
    // An inactive application always shows the disabled image, whatever the tint. When active,
    // tint 6 selects graphite, and both 1 and 0 select the plain image.
    for (auto c : {Case{false, 1, "traffic-all-disabled"}, Case{false, 6, "traffic-all-disabled"},
                   Case{true, 6, "traffic-all-graphite"}, Case{true, 1, "traffic-all"}, Case{true, 0, "traffic-all"}}) {
        ApplicationState::shared().setActiveForTesting(c.active);
        ApplicationState::shared().setControlTintForTesting(c.tint);
        TVSWindowControlsView view;
        // grab() forces a paint, which sets lastDrawnImage; a new view is built for each row so no
        // earlier drawing carries over.
        view.grab();
        EXPECT_EQ(view.lastDrawnImage(), c.image) << c.active << " " << c.tint;
        EXPECT_EQ(view.size(), QSize(34, 14));
    }
}

TEST_F(WindowTest, TintComesFromTheGlobalDefaults) {
    const QString folder = testing::scratchFolder() + "/prefs-tint";
    QDir().mkpath(folder);
    // Preferences are read from a scratch folder. resetForTesting drops whatever was read, so the
    // next lookup reads the folder again.
    defaults::UserDefaults::setPreferencesFolderForTesting(folder.toStdString());
    defaults::UserDefaults::resetForTesting();
    // With no preference written, the tint reads 1.
    EXPECT_EQ(ApplicationState::shared().controlTint(), 1);
    Value global(ValueDictionary{});
    global.set("AppleAquaColorVariant", 6);
    // Writing the file alone is not enough: the reset after it is what makes the new value 6
    // visible, and 6 counts as graphite.
    ASSERT_TRUE(plist::writeFile(global, defaults::UserDefaults::pathForDomain(".GlobalPreferences")));
    defaults::UserDefaults::resetForTesting();
    EXPECT_TRUE(ApplicationState::shared().isGraphite());
}

TEST_F(WindowTest, TitleBarControlsFollowTheActiveLook) {
    auto* control = new QPushButton(window_->titleBarView());
    window_->setMainForTesting(true);
    ApplicationState::shared().setActiveForTesting(true);
    // Controls in the title bar view are enabled only while the window is main and the application
    // is active; losing either one disables them.
    EXPECT_TRUE(window_->drawsAsMainWindow());
    EXPECT_TRUE(control->isEnabled());
    ApplicationState::shared().setActiveForTesting(false);  // posted: the window updates itself
    EXPECT_FALSE(control->isEnabled());
    ApplicationState::shared().setActiveForTesting(true);
    window_->setMainForTesting(false);
    EXPECT_FALSE(control->isEnabled());
}

TEST_F(WindowTest, DefaultDrawingAndBlock) {
    window_->setTitleBarHeight(30);
    auto* view = static_cast<INTitlebarView*>(window_->titleBarView());
    window_->setMainForTesting(true);
    ApplicationState::shared().setActiveForTesting(true);
    struct Case {
        bool main, light;
        double separator;
        bool whiteLine;
    };
    // Each row pairs the main and light-separator settings with the grey the view reports and
    // whether it draws the white line. Noise is drawn only for the main window.
    for (auto c : {Case{true, false, 0.408, true}, Case{false, false, 0.62, true}, Case{true, true, 0.569, false},
                   Case{false, true, 0.745, false}}) {
        window_->setMainForTesting(c.main);
        window_->setUseLightBaselineSeparator(c.light);
        // Row 29 is the last row of the 30-high bar, where the separator lies. Its red channel
        // should be the grey times 255 within 1.5, so 0.408 gives about 104.
        QImage image = window_->grab().toImage();
        EXPECT_EQ(view->lastDrawing().separatorGrey, c.separator);
        EXPECT_EQ(view->lastDrawing().whiteLine, c.whiteLine);
        EXPECT_EQ(view->lastDrawing().noise, c.main);
        EXPECT_NEAR(qRed(image.pixel(300, 29)), c.separator * 255, 1.5);
    }
    window_->setShowsBaselineSeparator(false);
    window_->grab();
    // A separatorGrey of -1 records that no separator was drawn.
    EXPECT_EQ(view->lastDrawing().separatorGrey, -1);

    bool called = false;
    QRectF drawn;
    // The loop left the window not main, so the block is called with asMain false. Its clip
    // follows the bar's rounded top corner, and its rect covers the full 630 by 30 bar.
    window_->setTitleBarDrawingBlock([&](QPainter& p, bool asMain, const QPainterPath& clip, const QRectF& rect) {
        called = true;
        drawn = rect;
        EXPECT_FALSE(asMain);
        EXPECT_TRUE(clip.contains(QPointF(315, 29)));
        EXPECT_FALSE(clip.contains(QPointF(0.2, 0.2)));  // rounded top corner
        p.fillRect(rect, Qt::red);
    });
    QImage image = window_->grab().toImage();
    EXPECT_TRUE(called);
    EXPECT_EQ(drawn, QRectF(0, 0, 630, 30));
    EXPECT_TRUE(view->lastDrawing().usedBlock);
    // The block's red fill shows in the middle of the bar in place of the default drawing.
    EXPECT_EQ(image.pixel(300, 15), qRgb(255, 0, 0));
}

TEST_F(WindowTest, NoiseTextureIsOurOwnSeededSequence) {
    const QImage& noise = noiseTexture();
    // Only the first two rows, 248 bytes, are checked. Byte i sits at row i / 124, column i % 124,
    // and must equal the low byte of the i-th value from a generator seeded with 120.
    EXPECT_EQ(noise.size(), QSize(124, 124));
    NoiseGenerator generator(120);
    for (int i = 0; i < 124 * 2; ++i) ASSERT_EQ(noise.constScanLine(i / 124)[i % 124], generator.next() & 0xff);
    // A second call returns the same object, so the texture is built once and kept.
    EXPECT_EQ(&noiseTexture(), &noise);
}

TEST_F(WindowTest, FullScreenCollapsesAndRestoresTheTitleBar) {
    window_->setTitleBarHeight(30);
    window_->windowWillEnterFullScreen();  // without the flag: nothing changes
    EXPECT_EQ(window_->titleBarHeight(), 30);
    // The window is shown first so that the title bar view's visibility means something.
    window_->setHideTitleBarInFullScreen(true);
    window_->show();
    // With the flag set, entering full screen collapses the bar to height 0 and hides the view.
    // Leaving restores the 30 set earlier.
    window_->windowWillEnterFullScreen();
    EXPECT_EQ(window_->titleBarHeight(), 0);
    EXPECT_EQ(window_->titleBarContainer()->height(), 0);
    EXPECT_FALSE(window_->titleBarView()->isVisible());
    window_->windowWillExitFullScreen();
    EXPECT_EQ(window_->titleBarHeight(), 30);
    EXPECT_EQ(window_->titleBarContainer()->height(), 30);
    EXPECT_TRUE(window_->titleBarView()->isVisible());
}

TEST_F(WindowTest, SetTitleBarViewIgnoresNullAndTheSameView) {
    QWidget* original = window_->titleBarView();
    // Null and the current view are both ignored, and passing the current view again does not hide
    // it.
    window_->setTitleBarView(nullptr);
    EXPECT_EQ(window_->titleBarView(), original);
    window_->setTitleBarView(original);
    EXPECT_EQ(window_->titleBarView(), original);
    EXPECT_FALSE(original->isHidden());
    window_->setTitleBarHeight(30);
    auto* replacement = new QWidget;
    // The replacement is reparented into the container and sized to the bar, 630 by 30.
    window_->setTitleBarView(replacement);
    EXPECT_EQ(window_->titleBarView(), replacement);
    EXPECT_EQ(replacement->parentWidget(), window_->titleBarContainer());
    EXPECT_EQ(replacement->geometry(), QRect(0, 0, 630, 30));
}

TEST_F(WindowTest, DoubleClickMinimisesOnlyWhenTheUserAsks) {
    const QString folder = testing::scratchFolder() + "/prefs-dblclick";
    QDir().mkpath(folder);
    defaults::UserDefaults::setPreferencesFolderForTesting(folder.toStdString());
    window_->setTitleBarHeight(30);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // For each setting, the global file is rewritten and the defaults are reset so the window
    // reads the new value. The window is returned to its normal state before each double click on
    // the bar.
    for (bool setting : {false, true}) {
        Value global(ValueDictionary{});
        global.set("AppleMiniaturizeOnDoubleClick", setting);
        ASSERT_TRUE(plist::writeFile(global, defaults::UserDefaults::pathForDomain(".GlobalPreferences")));
        defaults::UserDefaults::resetForTesting();
        window_->setWindowState(Qt::WindowNoState);
        QTest::mouseDClick(window_->titleBarView(), Qt::LeftButton, {}, QPoint(300, 15));
        EXPECT_EQ(bool(window_->windowState() & Qt::WindowMinimized), setting);
    }
}

TEST_F(WindowTest, DraggingTheTitleBarMovesTheWindow) {
    window_->setTitleBarHeight(30);
    window_->move(100, 100);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const QPoint start = window_->pos();
    QWidget* bar = window_->titleBarContainer();
    // The screen position is the bar's screen origin plus the local point, minus how far the
    // window has moved since the start. Each event therefore names the screen point it would have
    // if the window had stayed put.
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local), QPointF(bar->mapToGlobal(QPoint(0, 0)) + local - (window_->pos() - start)),
                          button, buttons, Qt::NoModifier);
        QApplication::sendEvent(window_->titleBarView(), &event);
    };
    // The move to (230, 50) is 30 right and 40 down from the press at (200, 10), so the window
    // moves by (30, 40). The next move is also measured from the press, giving (-20, -5).
    send(QEvent::MouseButtonPress, QPoint(200, 10), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(230, 50), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window_->pos(), start + QPoint(30, 40));
    send(QEvent::MouseMove, QPoint(180, 5), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window_->pos(), start + QPoint(-20, -5));
    send(QEvent::MouseButtonRelease, QPoint(180, 5), Qt::LeftButton, Qt::NoButton);
    // After the release, moves no longer drag the window.
    send(QEvent::MouseMove, QPoint(300, 25), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window_->pos(), start + QPoint(-20, -5));
}

}  // namespace
}  // namespace telvo::app
