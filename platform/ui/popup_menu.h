#pragma once
// A popup menu: a list of choices shown over the window at a point, modal
// (a tap outside it cancels). The handler gets the chosen index, or nothing
// when cancelled, exactly once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace ui {

class Button;

class PopupMenu : public std::enable_shared_from_this<PopupMenu> {
public:
    using Handler = std::function<void(std::optional<int> chosenIndex)>;
    static constexpr double kItemHeight = 44;
    static constexpr double kWidth = 220;

    explicit PopupMenu(std::vector<std::string> titles);
    ~PopupMenu();

    const std::vector<std::string>& titles() const { return titles_; }
    // Shows the menu with its top left near the point (window coordinates),
    // kept inside the window.
    void showInWindow(Window& window, Point at, Handler handler);
    void dismiss();  // as a cancel
    bool isShown() const { return overlay_ != nullptr; }
    // Picks an item as a tap would.
    bool choose(const std::string& title);
    // The menu on screen, if any (the test driver answers it).
    static PopupMenu* shownMenu();

private:
    void finish(std::optional<int> index);

    std::vector<std::string> titles_;
    Handler handler_;
    std::shared_ptr<View> overlay_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace ui
