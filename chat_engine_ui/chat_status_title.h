#pragma once
// The engine screens' shared small views: the navigation title with a name, a
// status line and a busy indicator (the list's connection state, the
// conversation's presence); the same title as a controller of its own; and a
// plain view whose corner, border colour and width are properties. Main thread only.
#include <memory>

#include "platform/ui/activity_indicator.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatStatusTitle : public ui::View {
public:
    // As large as a navigation bar's title area gives: the bar, not the content, sizes the title.
    static constexpr ui::Size kExpandedFittingSize{10000, 10000};

    // The title view as the screens load it: its parts built and wired.
    static std::shared_ptr<ChatStatusTitle> load();
    ChatStatusTitle();

    ui::Size intrinsicContentSize() const { return kExpandedFittingSize; }
    std::weak_ptr<ui::Button> usernameButton;
    std::weak_ptr<ui::Label> statusLabel;
    std::weak_ptr<ui::ActivityIndicator> activityIndicator;

    void layoutSubviews() override;

private:
    // Kept here: the outlets above are weak, as the screens hold the parts.
    std::shared_ptr<ui::Button> button_;
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::ActivityIndicator> indicator_;
};

// The same three parts for a title laid out as a scene of its own; nothing in the engine makes one.
class ChatTitleVC : public ui::ViewController {
public:
    ~ChatTitleVC() override;
    void viewDidLoad() override;
    std::weak_ptr<ui::Button> usernameButton;
    std::weak_ptr<ui::Label> statusLabel;
    std::weak_ptr<ui::ActivityIndicator> activityIndicator;
};

// Corner radius, border colour and border width as properties, applied to the view's layer at once.
class ChatCustomView : public ui::View {
public:
    using ui::View::View;
    void setBorderColor(ui::Color color) { setBorder(borderWidth(), color); }
    void setBorderWidth(double width) { setBorder(width, borderColor()); }
};

}  // namespace chat
