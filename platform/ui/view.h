#pragma once
// Views: a tree of rectangles with frame-based layout, each backed by a Qt
// widget. Main thread only.
//
// - A view holds its subviews strongly; the superview is a back pointer.
// - frame is in the superview's coordinates; bounds.origin shifts what the
//   subviews show (scroll views use it as the content offset).
// - A change of size applies the subviews' autoresizing masks and then calls
//   layoutSubviews at once; setNeedsLayout asks for a layout pass on the main
//   queue, layoutIfNeeded runs a pending one now.
// - Subviews are clipped to their superview (a Qt rule); clipsToBounds with a
//   corner radius also rounds that clip.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/transform.h"

class QWidget;
class QPainter;

namespace ui {

class GestureRecognizer;
class ViewController;
class Window;

enum AutoresizingMask : unsigned {
    AutoresizingNone = 0,
    FlexibleLeftMargin = 1 << 0,
    FlexibleWidth = 1 << 1,
    FlexibleRightMargin = 1 << 2,
    FlexibleTopMargin = 1 << 3,
    FlexibleHeight = 1 << 4,
    FlexibleBottomMargin = 1 << 5,
    FlexibleSize = FlexibleWidth | FlexibleHeight,
};

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(Rect frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // ---- hierarchy
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(View* view);
    void sendSubviewToBack(View* view);
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    bool isDescendantOf(const View* other) const;
    // The window this view is shown in, if any.
    virtual Window* window() const;
    // The controller whose root view this is (set by the controller).
    ViewController* viewController() const { return controller_; }

    // ---- geometry
    Rect frame() const { return frame_; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return Rect(boundsOrigin_, frame_.size); }
    void setBoundsOrigin(Point origin);
    Point center() const { return Point{frame_.midX(), frame_.midY()}; }
    void setCenter(Point center);
    Point convertPointToView(Point point, const View* to) const;  // to null: window coordinates
    Rect convertRectToView(const Rect& rect, const View* to) const;
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    // Widgets draw upright and unscaled: a translation moves where the view is
    // shown (frame() stays); other parts are kept for the views that read them
    // (a collection view shows its items bottom-up under a vertical flip).
    const AffineTransform& transform() const { return transform_; }
    void setTransform(const AffineTransform& transform);
    // The size this view wants within the given size; the current size by default.
    virtual Size sizeThatFits(Size size) const;
    void sizeToFit();

    // ---- layout
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    void layoutIfNeeded();

    // ---- appearance
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Hidden itself or inside a hidden view, or not in a window.
    bool isVisibleOnScreen() const;
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips);
    // Corner radius of half the width, clipped: the round pictures of rows.
    void makeCircular();
    double borderWidth() const { return borderWidth_; }
    Color borderColor() const { return borderColor_; }
    void setBorder(double width, Color color);
    // Own tint, else the superview's, else the window's, else the kit's blue.
    Color tintColor() const;
    void setTintColor(std::optional<Color> color);
    void setNeedsDisplay();

    // ---- identity
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    View* viewWithTag(int tag);
    const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
    void setAccessibilityIdentifier(std::string name);
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label);
    // The widget's accessible name: the accessibility label, else the shown text.
    void updateAccessibleName();

    // ---- interaction
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled);
    void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
    void removeGestureRecognizer(GestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
    // Ends editing of the text inputs inside this view (they resign).
    bool endEditing(bool force = true);
    // Text inputs take the keyboard focus as first responder.
    virtual bool isFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return false; }
    virtual bool resignFirstResponder() { return true; }
    // Text a test driver matches against (a label's or button's title); empty by default.
    virtual std::string displayedText() const { return {}; }
    // True for controls that handle taps themselves (buttons, switches, text inputs):
    // tap recognizers of their ancestors leave those taps alone.
    virtual bool handlesOwnTouches() const { return false; }

    // ---- backing widget
    QWidget* widget() const { return widget_; }
    // The view a widget belongs to (walking up to the nearest one), or null.
    static View* fromWidget(const QWidget* widget);

protected:
    // For subclasses with a special backing widget; the view owns it.
    View(std::unique_ptr<QWidget> widget, Rect frame);
    // Custom drawing over the background, in bounds coordinates.
    virtual void draw(QPainter& painter) {}
    virtual void didMoveToWindow() {}
    virtual void didMoveToSuperview() {}
    // After a subview was removed from this view.
    virtual void didRemoveSubview() {}

    virtual void tintColorDidChange() { setNeedsDisplay(); }
    virtual void transformDidChange() {}
    // A tap that no control and no recognizer took, delivered to the innermost
    // view first, then outwards until one answers true (table cells select their row).
    virtual bool handleTap(Point locationInView) { return false; }
    // A touch went down on the view, outermost view first: what it shows now is what a tap of this touch
    // acts on, even if the view shows something else by the release (table cells note their row).
    virtual void pressBegan() {}
    // Wheel scrolling in points; true when taken (scroll views).
    virtual bool scrollWheel(double dx, double dy) { return false; }
    // The wheel with Ctrl held, in points; true when taken (zooming scroll views).
    virtual bool zoomWheel(double dy) { return false; }

private:
    // Transparent for the mouse while interaction is off or the view is faded out.
    void updateTouchable();
    friend class Window;
    friend class ViewController;
    friend struct ViewAccess;
    void init(std::unique_ptr<QWidget> widget, Rect frame);
    void attachWidget();
    void placeWidget();
    void applyAutoresizing(Size oldSize);
    void runLayoutSubviews();
    void applyClip();
    void notifyMovedToWindow();
    void notifyTintChanged();
    void paintBackground(QPainter& painter);

    QWidget* widget_ = nullptr;  // owned
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    ViewController* controller_ = nullptr;
    Rect frame_;
    Point boundsOrigin_;
    AffineTransform transform_;
    unsigned autoresizingMask_ = AutoresizingNone;
    Color backgroundColor_ = Color::clearColor();
    double alpha_ = 1.0;
    bool hidden_ = false;
    double cornerRadius_ = 0;
    bool clipsToBounds_ = false;
    bool masked_ = false;
    std::uint64_t subviewEdits_ = 0;  // counts changes to subviews_, for walks that call out  // the widget has a mask of ours (reading it back copies a region)
    double borderWidth_ = 0;
    Color borderColor_ = Color::blackColor();
    std::optional<Color> tintColor_;
    int tag_ = 0;
    std::string accessibilityIdentifier_;
    std::string accessibilityLabel_;
    bool userInteractionEnabled_ = true;
    bool needsLayout_ = false;
    bool layoutScheduled_ = false;
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
};

}  // namespace ui
