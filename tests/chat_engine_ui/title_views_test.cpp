// The shared title view and the custom view's layer properties.
#include <gtest/gtest.h>

#include "chat_engine/chat_local.h"
#include "chat_engine_ui/chat_status_title.h"
#include "platform/ui/application.h"

namespace {

TEST(ChatTitleViewsTest, CustomViewPropertiesReachTheLayerAtOnce) {
    ui::Application::shared();
    chat::ChatCustomView view(ui::Rect(0, 0, 40, 40));
    view.setCornerRadius(8);
    EXPECT_EQ(view.cornerRadius(), 8);
    view.setBorderWidth(2);
    view.setBorderColor(ui::Color::redColor());
    EXPECT_EQ(view.borderWidth(), 2);
    EXPECT_EQ(view.borderColor(), ui::Color::redColor());
}

TEST(ChatTitleViewsTest, StatusTitleAsksForTheWholeTitleAreaAndHandsOutItsParts) {
    ui::Application::shared();
    auto title = chat::ChatStatusTitle::load();
    EXPECT_EQ(title->intrinsicContentSize(), chat::ChatStatusTitle::kExpandedFittingSize);
    auto button = title->usernameButton.lock();
    ASSERT_TRUE(button && title->statusLabel.lock() && title->activityIndicator.lock());
    button->setTitle("A very long conversation name that does not fit");
    EXPECT_EQ(title->intrinsicContentSize(), chat::ChatStatusTitle::kExpandedFittingSize);
}

// Not connected, the busy indicator turns beside the status text ("Waiting for network..."), never over it,
// whatever width the navigation bar gives the title and whatever the line said when it was laid out (a
// conversation that goes offline sets the text after the layout).
TEST(ChatTitleViewsTest, TheBusyIndicatorSitsBesideTheStatusTextNotOverIt) {
    ui::Application::shared();
    const std::string disconnected = chat::ChatLocal::translate("ChatDisconnected");
    for (double width : {200.0, 260.0, 390.0}) {
        for (const std::string& before : {disconnected, std::string("online")}) {
            auto title = chat::ChatStatusTitle::load();
            auto label = title->statusLabel.lock();
            auto indicator = title->activityIndicator.lock();
            label->setText(before);
            title->setFrame(ui::Rect(0, 0, width, 44));
            title->layoutSubviews();
            label->setText(disconnected);
            ui::Rect line = label->frame();
            double text = label->sizeThatFits(ui::Size{line.width(), line.height()}).width;
            ui::Rect textRect(line.x() + (line.width() - text) / 2, line.y(), text, line.height());
            EXPECT_FALSE(indicator->frame().intersects(textRect)) << width << " " << before;
            EXPECT_GE(indicator->frame().x(), 0) << width;
            EXPECT_GT(indicator->frame().width(), 0) << width;
        }
    }
}

}  // namespace
