#include "platform/ui/alert_controller.h"

#include <QKeyEvent>
#include <QWidget>
#include <deque>

#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/container_view_p.h"
#include "platform/ui/label.h"
#include "platform/ui/text_p.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Lines of the title and of the message shown at most.
constexpr int kTitleLines = 4, kMessageLines = 20;

// Keys pressed inside the alert.
class AlertKeys : public QObject {
public:
    AlertKeys(std::weak_ptr<ViewController> alert, QObject* owner) : QObject(owner), alert_(std::move(alert)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto alert = std::static_pointer_cast<AlertController>(alert_.lock());
        return alert && alert->answerKey(static_cast<QKeyEvent*>(event)->key());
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

bool AlertController::answerKey(int key) {
    const AlertAction* answer = nullptr;
    switch (key) {
        case Qt::Key_Escape:
            for (const auto& action : actions_)
                if (action->style() == AlertActionStyle::Cancel) answer = action.get();
            if (!answer && actions_.size() == 1) answer = actions_.front().get();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (actions_.size() == 1) answer = actions_.front().get();
            break;
        default: break;
    }
    if (!answer || !answer->isEnabled()) return false;
    performAction(*answer);
    return true;
}

bool AlertController::accessibilityPerformEscape() { return answerKey(Qt::Key_Escape); }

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
    root->widget()->installEventFilter(new AlertKeys(weak_from_this(), root->widget()));  // the widget owns it
    setView(root);

    bool sheet = style_ == AlertControllerStyle::ActionSheet;
    double width = sheet ? std::max(0.0, screen.width - 16) : 270;
    auto box = std::make_shared<View>(Rect(0, 0, width, 10));
    box->setBackgroundColor(Color::withWhite(0.97));
    box->setCornerRadius(13);
    box->setClipsToBounds(true);
    box->setAccessibilityIdentifier("alertBox");
    root->addSubview(box);

    // A sheet without title or message starts with its first action; no empty band above it.
    const bool header = !title().empty() || !message_.empty() || !textFields_.empty();
    double y = header ? 16 : 0;
    // A title or message of any length shows its start, in a box that stays within a window.
    auto addLabel = [&](const std::string& text, const Font& font, int lines) {
        if (text.empty()) return;
        auto label = std::make_shared<Label>(Rect(16, y, width - 32, 10), text);
        label->setFont(font);
        label->setNumberOfLines(lines);
        label->setTextAlignment(TextAlignment::Center);
        double h = label->sizeThatFits(Size{width - 32, 0}).height;
        label->setFrame(Rect(16, y, width - 32, h));
        box->addSubview(label);
        y += h + 4;
    };
    addLabel(title(), Font::boldSystem(17), kTitleLines);
    addLabel(message_, Font::system(13), kMessageLines);
    for (auto& field : textFields_) {
        y += 4;
        field->setFrame(Rect(16, y, width - 32, 30));
        box->addSubview(field);
        y += 34;
    }
    if (header) y += 12;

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
    // Side by side only when both titles fit their half; otherwise one above the other, whole.
    auto fitsHalf = [&](const std::shared_ptr<AlertAction>& a) {
        Font font = a->style() == AlertActionStyle::Cancel ? Font::boldSystem(17) : Font::system(17);
        return detail::measureText(detail::qs(a->title()), font, 0, 1).width <= width / 2 - 16;
    };
    if (!sheet && ordered.size() == 2 && fitsHalf(ordered[0]) && fitsHalf(ordered[1])) {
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
