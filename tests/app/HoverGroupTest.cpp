// The hover group of the title bar's own buttons, driven with QTest events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include "QtTestEnvironment.h"
#include "app/cells/TVSImageButton.h"
#include "app/window/TVSWindowControlsView.h"

namespace telvo::app {
namespace {

// Builds a window holding a controls view with two image buttons, close at x 0 and minimise at x
// 20, each 14 by 14, so one event sent to the view can swap both buttons' images.
class HoverGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application is reset before building and again in TearDown, after the window is
        // gone, so no state from another test carries over.
        testing::resetApplication();
        window_ = std::make_unique<QWidget>();
        window_->resize(200, 60);
        // The controls view is parented to the window, so resetting window_ in TearDown also
        // deletes it and every button made on it; the raw pointers then dangle.
        controls_ = new TVSWindowControlsView(window_.get());
        controls_->move(10, 7);
        close_ = makeButton("traffic-close", 0);
        minimise_ = makeButton("traffic-minimise", 20);
        window_->show();
        // Waiting until the window is exposed makes the widgets visible before any event or grab
        // runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        window_.reset();
        testing::resetApplication();
    }
    // Each button gets three images from one base: "traffic-close" gives "traffic-close-down" as
    // the alternate, shown while pressed, and "traffic-close-hover", shown while the group is
    // hovered.
    TVSImageButton* makeButton(const QString& base, int x) {
        auto* b = new TVSImageButton(controls_);
        b->setGeometry(x, 0, 14, 14);
        b->setImage(base);
        b->setAlternateImage(base + "-down");
        b->setHoverImage(base + "-hover");
        return b;
    }
    // The enter event goes to the controls view, not a button: local point (5,5), which with the
    // view moved to (10,7) is window point (15,12), over the close button.
    void enter() {
        QEnterEvent event(QPointF(5, 5), QPointF(15, 12), QPointF(15, 12));
        QApplication::sendEvent(controls_, &event);
    }
    // A bare Leave event ends the hover without any pointer movement.
    void leave() {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(controls_, &event);
    }
    std::unique_ptr<QWidget> window_;
    TVSWindowControlsView* controls_ = nullptr;
    TVSImageButton* close_ = nullptr;
    TVSImageButton* minimise_ = nullptr;
};

TEST_F(HoverGroupTest, EnterAndLeaveSwapBothButtonsImages) {
    enter();
    EXPECT_EQ(close_->image(), "traffic-close-hover");
    EXPECT_EQ(minimise_->image(), "traffic-minimise-hover");
    EXPECT_EQ(close_->standardImage(), "traffic-close");
    // grab() forces a paint, so lastDrawnImage shows what was actually drawn, not only the stored
    // image.
    close_->grab();
    EXPECT_EQ(close_->lastDrawnImage(), "traffic-close-hover");
    leave();
    EXPECT_EQ(close_->image(), "traffic-close");
    EXPECT_EQ(minimise_->image(), "traffic-minimise");
}

TEST_F(HoverGroupTest, AClickByTheProgramAlsoEndsTheHover) {
    int clicks = 0;
    QObject::connect(close_, &QAbstractButton::clicked, [&] { ++clicks; });
    enter();
    close_->performClick();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(close_->image(), "traffic-close");
    EXPECT_EQ(minimise_->image(), "traffic-minimise");
    // A button outside the group clicks without ending anyone's hover.
    enter();
    // This button has no hover image, so clicking it must leave minimise in its hover image.
    auto* plain = new TVSImageButton(controls_);
    plain->setImage("traffic-close");
    plain->performClick();
    EXPECT_EQ(minimise_->image(), "traffic-minimise-hover");
}

TEST_F(HoverGroupTest, PressingShowsTheAlternateAndAClickEndsTheHover) {
    int clicks = 0;
    QObject::connect(close_, &QAbstractButton::clicked, [&] { ++clicks; });
    enter();
    // Pressing at the button's centre (7,7) shows the alternate image in place of the hover image.
    QTest::mousePress(close_, Qt::LeftButton, {}, QPoint(7, 7));
    EXPECT_EQ(close_->imageToDraw(), "traffic-close-down");
    close_->grab();
    EXPECT_EQ(close_->lastDrawnImage(), "traffic-close-down");
    QTest::mouseRelease(close_, Qt::LeftButton, {}, QPoint(7, 7));
    EXPECT_EQ(clicks, 1);
    // After the click both buttons show their standard images until the pointer comes back.
    EXPECT_EQ(close_->image(), "traffic-close");
    EXPECT_EQ(minimise_->image(), "traffic-minimise");
    enter();
    EXPECT_EQ(minimise_->image(), "traffic-minimise-hover");
}

TEST_F(HoverGroupTest, AButtonWithoutHoverImageKeepsItsImage) {
    auto* plain = new TVSImageButton(controls_);
    plain->setImage("connected");
    enter();
    EXPECT_EQ(plain->image(), "connected");
    leave();
    EXPECT_EQ(plain->image(), "connected");
    int unhovers = 0;
    // The observer counts kDidUnHover posts; it is removed at the end because its lambda captures
    // a local.
    auto token = notify::NotificationCenter::defaultCenter().addObserver(
        TVSWindowControlsView::kDidUnHover, nullptr, nullptr, [&](const notify::Notification&) { ++unhovers; });
    // At x 60 the button lies clear of both group buttons, so the click lands only on it.
    plain->setGeometry(60, 0, 14, 14);
    QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(7, 7));
    EXPECT_EQ(unhovers, 0);  // only a button of the group ends the hover
    QTest::mouseClick(close_, Qt::LeftButton, {}, QPoint(7, 7));
    EXPECT_EQ(unhovers, 1);
    notify::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace telvo::app
