/*
 * Checks which orientation mask the app delegate returns for a window, by where a media viewer
 * sits among the presented screens. The fixture shows a plain root controller in a test window;
 * tests present further controllers over it without animation, let the driver settle, and then
 * read the mask. The order matters, as the answer depends on the controllers on screen at the
 * moment of the call. The last test puts a URL through the same delegate.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/MyAppDelegate.h"
#include "screen_parts/MyOrientation.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/test_driver.h"

namespace {

// Adds nothing of its own: the MyMediaViewer base is all that sets it apart from an ordinary
// screen, so a wider mask comes from that type alone.
class FakeViewer : public ui::ViewController, public MyMediaViewer {};

class OrientationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    void TearDown() override {
        root->dismissViewControllerAnimated(false);
        driver.settle();
        pf::MainRunLoop::drain();
    }
    unsigned mask() { return delegate.supportedInterfaceOrientationsForWindow(driver.window()); }
    // A null from means the root. The pointer does not own its controller, so the caller keeps
    // that one alive.
    void present(std::shared_ptr<ui::ViewController> controller, ui::ViewController* from = nullptr) {
        (from ? from : root.get())->presentViewController(std::move(controller), false);
        driver.settle();
    }

    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
    MyAppDelegate delegate;
};

TEST_F(OrientationTest, PortraitOnlyWithoutAViewerOrWithAnOrdinaryScreenPresented) {
    EXPECT_EQ(mask(), 2u);
    present(std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>()));
    EXPECT_EQ(mask(), 2u);
    // Asked while the navigation controller is still presented: without a window the answer is the
    // portrait mask too.
    EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(nullptr), 2u);
}

TEST_F(OrientationTest, ViewerPresentedByTheRootAllowsLandscape) {
    present(std::make_shared<FakeViewer>());
    // 26 is 2 + 8 + 16: the portrait bit stays set and two more join it.
    EXPECT_EQ(mask(), 26u);
}

TEST_F(OrientationTest, ViewerInItsOwnNavigationControllerAllowsLandscape) {
    present(std::make_shared<ui::NavigationController>(std::make_shared<FakeViewer>()));
    EXPECT_EQ(mask(), 26u);
}

TEST_F(OrientationTest, ViewerPresentedByTheTopOfThePresentedNavigationAllowsLandscape) {
    auto top = std::make_shared<ui::ViewController>();
    present(std::make_shared<ui::NavigationController>(top));
    present(std::make_shared<FakeViewer>(), top.get());
    EXPECT_EQ(mask(), 26u);
}

TEST_F(OrientationTest, ViewersDeeperThanThatStayPortrait) {
    // Pushed below the top of the presented navigation controller.
    auto navigation = std::make_shared<ui::NavigationController>(std::make_shared<FakeViewer>());
    present(navigation);
    navigation->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    EXPECT_EQ(mask(), 2u);
    // Back to the bare root, so that the second half builds its own chain.
    root->dismissViewControllerAnimated(false);
    driver.settle();

    // Presented two levels above the top controller.
    auto top = std::make_shared<ui::ViewController>();
    present(std::make_shared<ui::NavigationController>(top));
    auto middle = std::make_shared<ui::ViewController>();
    present(middle, top.get());
    // The chain is root, navigation, middle, viewer: one presentation more than in the test above,
    // which got 26.
    present(std::make_shared<FakeViewer>(), middle.get());
    EXPECT_EQ(mask(), 2u);
}

TEST_F(OrientationTest, IncomingAddressesAreAcceptedAndNotOpened) {
    // Compared with an earlier count, not with zero, since the application object is shared
    // between tests.
    auto before = ui::Application::shared().openURLRequests().size();
    EXPECT_TRUE(delegate.openURL("pendrake://open/post/1"));
    EXPECT_EQ(ui::Application::shared().openURLRequests().size(), before);
}

}  // namespace
