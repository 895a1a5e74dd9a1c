#pragma once
// Pieces the app's own screens share: the header they draw in place of the navigation bar (title, back
// button, an optional action on the right), a content view that stacks that header over one body view,
// and the push every screen uses. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/weak_self.h"

class MyHeaderView : public ui::View {
public:
    static constexpr double kHeight = 64;

    MyHeaderView();
    ui::Label& pageTitle() { return *pageTitle_; }
    ui::Button& leftButton() { return *leftButton_; }
    // Hidden until given an action.
    ui::Button& rightButton() { return *rightButton_; }
    void setLeftAction(std::function<void()> action);
    void setRightAction(const std::string& title, std::function<void()> action);
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> pageTitle_;
    std::shared_ptr<ui::Button> leftButton_;
    std::shared_ptr<ui::Button> rightButton_;
};

// The header on top, the body below it filling the rest; other subviews (the waiting overlay) keep
// their own frames.
class MyHeaderScreenView : public ui::View {
public:
    explicit MyHeaderScreenView(std::shared_ptr<ui::View> body);
    MyHeaderView& header() { return *header_; }
    ui::View& body() { return *body_; }
    // A strip of fixed height under the header (a search bar), 0 for none.
    void setTopStrip(std::shared_ptr<ui::View> strip, double height);
    // A strip of fixed height at the bottom (a save button), 0 for none; set again to change its height.
    void setBottomStrip(std::shared_ptr<ui::View> strip, double height);
    // A line over the top of the body saying why a list shows nothing; the empty text hides it. It takes no
    // touches, so the list under it still scrolls and refreshes.
    void setEmptyNote(const std::string& text);
    // The shown note, "" when hidden.
    std::string emptyNote() const;
    void layoutSubviews() override;

private:
    std::shared_ptr<MyHeaderView> header_;
    std::shared_ptr<ui::View> body_;
    std::shared_ptr<ui::Label> emptyNote_;
    std::shared_ptr<ui::View> top_, bottom_;
    double topHeight_ = 0, bottomHeight_ = 0;
};

// The screen serves the table's rows (data source and delegate); rows estimated at 50 points until measured.
template <class Screen>
void serveTable(ui::TableView& table, Screen& screen) {
    table.setEstimatedRowHeight(50);
    table.setDataSource(&screen);
    table.setDelegate(&screen);
}

// The app's main action button: filled green, white title, rounded corners.
std::shared_ptr<ui::Button> makeMainButton(const std::string& name, const std::string& title);

// Pushes the screen onto the navigation controller of `from`, animated, with the bottom bar hidden.
// False when `from` is not in a navigation controller.
bool pushScreen(ui::ViewController& from, std::shared_ptr<ui::ViewController> screen);
// Pops `screen` off its navigation controller, animated, with whatever was pushed above it; nothing when
// it is no longer in the stack (so a second Back, or a completion after it left, pops nothing else) or
// is the root.
void popScreen(ui::ViewController& screen);

// Calls the member function of the controller while it lives, for control actions and callbacks.
template <class T>
std::function<void()> weakAction(T& self, void (T::*method)()) {
    return [weak = ui::WeakSelf(self), method] {
        if (auto locked = weak.lock()) ((*locked).*method)();
    };
}

// The menu button of a tab's root and its unread dot: both hidden in the tab-bar layout; in the lateral-menu
// layout the button shows, and the dot while the member has unread messages.
void refreshLateralMenuButton(ui::Button& button, ui::ImageView& badge);
// That unread dot, at its place beside the menu button in the header ("badgeLateralMenu"); a plain red
// dot of its size when the picture is missing.
std::shared_ptr<ui::ImageView> makeLateralMenuBadge();
