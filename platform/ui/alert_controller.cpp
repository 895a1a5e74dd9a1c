#include "platform/ui/alert_controller.h"

#include <QKeyEvent>
#include <QWidget>
#include <deque>

#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/container_view_p.h"
#include "platform/ui/label.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Escape answers the alert with its cancel action, as a tap on that button would.
class EscapeCancels : public QObject {
public:
    EscapeCancels(std::weak_ptr<ViewController> alert, QObject* owner) : QObject(owner), alert_(std::move(alert)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
        auto alert = std::static_pointer_cast<AlertController>(alert_.lock());
        if (!alert) return false;
        for (const auto& action : alert->actions()) {
            if (action->style() == AlertActionStyle::Cancel) {
                alert->performAction(*action);
                return true;
            }
        }
        return false;
    }

private:
    std::weak_ptr<ViewController> alert_;
};

std::deque<std::shared_ptr<AlertController>>& waiting() {
    static auto* q = new std::deque<std::shared_ptr<AlertController>>();
    return *q;
}

// The front-most controller of the window: the end of the presented chain.
ViewController* frontMost(Window& window) {
    ViewController* vc = window.rootViewController();
    if (!vc) return nullptr;
    while (vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
}

void showNextWaiting() {
    auto& q = waiting();
    if (q.empty()) return;
    auto next = q.front();
    q.pop_front();
    AlertController::showAlert(next);
}

}  // namespace

std::shared_ptr<AlertAction> AlertAction::actionWithTitle(std::string title, AlertActionStyle style, Handler handler) {
    auto action = std::make_shared<AlertAction>();
    action->title_ = std::move(title);
    action->style_ = style;
    action->handler_ = std::move(handler);
    return action;
}

AlertController::AlertController() = default;

std::shared_ptr<AlertController> AlertController::alertControllerWithTitle(std::string title, std::string message,
                                                                           AlertControllerStyle style) {
    auto alert = std::make_shared<AlertController>();
    alert->setTitle(std::move(title));
    alert->message_ = std::move(message);
    alert->style_ = style;
    return alert;
}

void AlertController::setMessage(std::string message) { message_ = std::move(message); }

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
    if (action) actions_.push_back(std::move(action));
}

void AlertController::addTextFieldWithConfigurationHandler(std::function<void(TextField&)> configure) {
    if (style_ != AlertControllerStyle::Alert) {
        pf::logLine("ui: text fields are for alerts only");
        return;
    }
    auto field = std::make_shared<TextField>(Rect(0, 0, 238, 30));
    field->setBorderStyle(BorderStyle::RoundedRect);
    field->setAccessibilityIdentifier("alertTextField" + std::to_string(textFields_.size()));
    if (configure) configure(*field);
    textFields_.push_back(std::move(field));
}

void AlertController::performAction(const AlertAction& action) {
    if (!action.enabled_) return;
    auto self = shared_from_this();  // the presenter lets go of it on dismissal
    auto handler = action.handler_;
    std::shared_ptr<AlertAction> keep;
    for (auto& a : actions_)
        if (a.get() == &action) keep = a;
    dismissViewControllerAnimated(false);
    if (handler && keep) handler(*keep);
    showNextWaiting();
}

void AlertController::showAlert(std::shared_ptr<AlertController> alert) {
    if (!alert) return;
    Window* window = Application::shared().keyWindow();
    ViewController* front = window ? frontMost(*window) : nullptr;
    if (!front) {
        pf::logLine("ui: no window to show the alert \"" + alert->title() + "\" in");
        return;
    }
    if (front->isAlertPresentation()) {
        waiting().push_back(std::move(alert));
        return;
    }
    front->presentViewController(std::move(alert), true);
}

void AlertController::showPlainAlert(const std::string& title, const std::string& message) {
    auto alert = alertControllerWithTitle(title, message, AlertControllerStyle::Alert);
    alert->addAction(AlertAction::actionWithTitle("Ok", AlertActionStyle::Default));
    showAlert(std::move(alert));
}

void AlertController::loadView() {
    Size screen = Screen::mainBounds().size;
    auto root = std::make_shared<View>(Rect(Point{}, screen));
    root->setBackgroundColor(Color::rgba(0, 0, 0, 0.4));
    root->setAutoresizingMask(FlexibleSize);
    root->widget()->installEventFilter(new EscapeCancels(weak_from_this(), root->widget()));  // the widget owns it
    setView(root);

    bool sheet = style_ == AlertControllerStyle::ActionSheet;
    double width = sheet ? std::max(0.0, screen.width - 16) : 270;
    auto box = std::make_shared<View>(Rect(0, 0, width, 10));
    box->setBackgroundColor(Color::withWhite(0.97));
    box->setCornerRadius(13);
    box->setClipsToBounds(true);
    box->setAccessibilityIdentifier("alertBox");
    root->addSubview(box);

    double y = 16;
    auto addLabel = [&](const std::string& text, const Font& font) {
        if (text.empty()) return;
        auto label = std::make_shared<Label>(Rect(16, y, width - 32, 10), text);
        label->setFont(font);
        label->setNumberOfLines(0);
        label->setTextAlignment(TextAlignment::Center);
        double h = label->sizeThatFits(Size{width - 32, 0}).height;
        label->setFrame(Rect(16, y, width - 32, h));
        box->addSubview(label);
        y += h + 4;
    };
    addLabel(title(), Font::boldSystem(17));
    addLabel(message_, Font::system(13));
    for (auto& field : textFields_) {
        y += 4;
        field->setFrame(Rect(16, y, width - 32, 30));
        box->addSubview(field);
        y += 34;
    }
    y += 12;

    auto makeButton = [&](const std::shared_ptr<AlertAction>& action, Rect frame) {
        auto button = std::make_shared<Button>(ButtonType::System, frame);
        button->setTitle(action->title());
        button->setTitleFont(action->style() == AlertActionStyle::Cancel ? Font::boldSystem(17) : Font::system(17));
        if (action->style() == AlertActionStyle::Destructive) button->setTitleColor(Color::rgb(0xFF3B30));
        button->setEnabled(action->isEnabled());
        button->setAccessibilityIdentifier("alertAction:" + action->title());
        button->setBorder(0.5, Color::withWhite(0.8));
        std::weak_ptr<AlertAction> weakAction = action;
        std::weak_ptr<ViewController> weakSelf = weak_from_this();
        button->addTarget(TouchUpInside, [weakAction, weakSelf](Control&) {
            auto self = std::static_pointer_cast<AlertController>(weakSelf.lock());
            auto a = weakAction.lock();
            if (self && a) self->performAction(*a);
        });
        box->addSubview(button);
        return button;
    };
    // Two alert actions sit side by side; otherwise one per row. A sheet's
    // cancel action comes last.
    std::vector<std::shared_ptr<AlertAction>> ordered = actions_;
    if (sheet)
        std::stable_partition(ordered.begin(), ordered.end(),
                              [](auto& a) { return a->style() != AlertActionStyle::Cancel; });
    if (!sheet && ordered.size() == 2) {
        makeButton(ordered[0], Rect(0, y, width / 2, 44));
        makeButton(ordered[1], Rect(width / 2, y, width / 2, 44));
        y += 44;
    } else {
        for (auto& a : ordered) {
            makeButton(a, Rect(0, y, width, 50));
            y += 50;
        }
    }
    box->setFrame(Rect((screen.width - width) / 2, sheet ? screen.height - y - 8 : (screen.height - y) / 2, width, y));
    box->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin |
                             (sheet ? FlexibleTopMargin : (FlexibleTopMargin | FlexibleBottomMargin)));
}

}  // namespace ui
