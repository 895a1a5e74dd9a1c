#pragma once
// A whole text (a message's, a post's title or message), read-only and scrolled, for a text its row shows cut
// short: a long one is laid out off the main thread. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "screen_parts/MyScreenParts.h"

class MyWholeTextViewController : public ui::ViewController {
public:
    MyWholeTextViewController(std::string title, std::string text);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void onClick_back();

    ui::TextView& textView() { return *textView_; }

private:
    std::string title_;
    std::string text_;
    std::shared_ptr<ui::TextView> textView_;
    std::shared_ptr<MyHeaderScreenView> screen_;
};
