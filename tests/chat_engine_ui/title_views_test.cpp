// The shared title view and the custom view's layer properties.
#include <gtest/gtest.h>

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

}  // namespace
