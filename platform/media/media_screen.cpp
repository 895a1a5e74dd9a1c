/*
 * Builds the common pieces of the media screens: the black root view, the button bar along its
 * bottom edge and the exit with an alert. A screen makes its view first, then its buttons, and
 * passes both to makeButtonBar, which sets the button frames.
 */
#include "platform/media/media_screen_p.h"

#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"

namespace media::detail {

std::shared_ptr<ui::Button> makeBarButton(const std::string& title, const std::string& name,
                                          std::function<void()> action) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System);
    button->setTitle(title);
    button->setTitleColor(ui::Color::whiteColor());
    button->setAccessibilityIdentifier(name);
    button->setAccessibilityLabel(title);
    // The handler keeps action for later taps, so an action holding its own screen strongly could
    // keep that screen alive; weakAction avoids this.
    button->addTarget(ui::TouchUpInside, [action = std::move(action)](ui::Control&) { action(); });
    return button;
}

std::shared_ptr<ui::View> makeButtonBar(ui::View& view, const std::vector<std::shared_ptr<ui::Button>>& buttons) {
    ui::Rect b = view.bounds();
    auto bar = std::make_shared<ui::View>(ui::Rect(0, b.height() - kBarHeight, b.width(), kBarHeight));
    bar->setBackgroundColor(ui::Color{0.1, 0.1, 0.1, 0.9});
    bar->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleTopMargin);
    // Three buttons in a 390 wide view get 130 each, at x 0, 130 and 260. No buttons means no
    // division.
    double w = buttons.empty() ? 0 : b.width() / double(buttons.size());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]->setFrame(ui::Rect(w * double(i), 0, w, kBarHeight));
        buttons[i]->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleLeftMargin | ui::FlexibleRightMargin);
        bar->addSubview(buttons[i]);
    }
    view.addSubview(bar);
    return bar;
}

std::shared_ptr<ui::View> makeScreenView() {
    auto view = std::make_shared<ui::View>(ui::Screen::mainBounds());
    view->setBackgroundColor(ui::Color::blackColor());
    view->setAutoresizingMask(ui::FlexibleSize);
    return view;
}

void alertAndDismiss(ui::ViewController& controller, const std::string& title, const std::string& message) {
    // The strings are captured by copy because the callback may run after the caller's references
    // are gone.
    controller.dismissViewControllerAnimated(true,
                                             [title, message] { ui::AlertController::showPlainAlert(title, message); });
}

}  // namespace media::detail
