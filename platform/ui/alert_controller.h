#pragma once
// Alerts and action sheets: a title, a message, text fields and actions. An
// alert is presented like any controller but covers nobody: its presenter gets
// no life-cycle calls. Tapping an action closes the alert at once and then
// runs the action's handler, so the handler may present again.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/bar_items.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace ui {

enum class AlertActionStyle { Default, Cancel, Destructive };
enum class AlertControllerStyle { Alert, ActionSheet };

class AlertAction {
public:
    using Handler = std::function<void(AlertAction& action)>;
    static std::shared_ptr<AlertAction> actionWithTitle(std::string title, AlertActionStyle style, Handler handler = {});
    const std::string& title() const { return title_; }
    AlertActionStyle style() const { return style_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

private:
    friend class AlertController;
    std::string title_;
    AlertActionStyle style_ = AlertActionStyle::Default;
    Handler handler_;
    bool enabled_ = true;
};

// Where a popover would point; kept, not used on this platform.
struct PopoverAnchor {
    BarButtonItem* barButtonItem = nullptr;
    View* sourceView = nullptr;
    Rect sourceRect;
};

class AlertController : public ViewController {
public:
    static std::shared_ptr<AlertController> alertControllerWithTitle(std::string title, std::string message,
                                                                     AlertControllerStyle style);
    const std::string& message() const { return message_; }
    void setMessage(std::string message);
    AlertControllerStyle preferredStyle() const { return style_; }
    void addAction(std::shared_ptr<AlertAction> action);
    const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
    // Alerts only. The configuration runs at once with the new field.
    void addTextFieldWithConfigurationHandler(std::function<void(TextField& field)> configure);
    const std::vector<std::shared_ptr<TextField>>& textFields() const { return textFields_; }
    PopoverAnchor& popoverPresentationController() { return anchor_; }

    // Closes the alert, then runs the action's handler (what a tap on its button does).
    void performAction(const AlertAction& action);
    // The keyboard answers as a tap would: Escape (a Qt key code) with the cancel action, Return and Enter
    // with the only action; an alert with a single button is closed by either. False when the key names
    // no action.
    bool answerKey(int key);
    bool accessibilityPerformEscape() override;

    // Presents the alert over the key window's front-most screen; while another
    // alert shows there, it waits for that one to close.
    static void showAlert(std::shared_ptr<AlertController> alert);
    // The plain message: title, message and one button "Ok" that only closes it.
    static void showPlainAlert(const std::string& title, const std::string& message);

    bool isAlertPresentation() const override { return true; }
    void loadView() override;

    AlertController();

private:
    std::string message_;
    AlertControllerStyle style_ = AlertControllerStyle::Alert;
    std::vector<std::shared_ptr<AlertAction>> actions_;
    std::vector<std::shared_ptr<TextField>> textFields_;
    PopoverAnchor anchor_;
};

}  // namespace ui
