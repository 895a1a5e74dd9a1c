#pragma once
// A spinning activity indicator; hidden while stopped unless told otherwise.
#include <memory>

#include "platform/ui/view.h"

namespace ui {

class ActivityIndicator : public View {
public:
    explicit ActivityIndicator(Rect frame = Rect(0, 0, 20, 20));
    ~ActivityIndicator() override;
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool hides);
    Color color() const { return color_; }
    void setColor(Color color);

protected:
    void draw(QPainter& painter) override;

private:
    struct Spin;
    std::unique_ptr<Spin> spin_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
    Color color_ = Color::grayColor();
    int phase_ = 0;
};

}  // namespace ui
