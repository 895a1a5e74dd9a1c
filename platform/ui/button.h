#pragma once
// Buttons with per-state titles, title colours and images. A system button
// draws its title in the tint colour; a custom one in white unless told.
#include <map>
#include <optional>
#include <string>

#include "platform/ui/control.h"
#include "platform/ui/image.h"

namespace ui {

enum class ButtonType { Custom, System };

class Button : public Control {
public:
    explicit Button(ButtonType type = ButtonType::System, Rect frame = {});

    ButtonType buttonType() const { return type_; }
    // A state without its own value uses the normal state's.
    void setTitle(std::string title, unsigned state = StateNormal);
    std::string title(unsigned state = StateNormal) const;
    std::string currentTitle() const { return title(state()); }
    void setTitleColor(Color color, unsigned state = StateNormal);
    Color titleColor(unsigned state = StateNormal) const;
    void setImage(std::optional<Image> image, unsigned state = StateNormal);
    std::optional<Image> image(unsigned state = StateNormal) const;
    std::optional<Image> currentImage() const { return image(state()); }
    void setBackgroundImage(std::optional<Image> image, unsigned state = StateNormal);
    const Font& titleFont() const { return font_; }
    void setTitleFont(Font font);

    bool isHighlighted() const override;
    std::string displayedText() const override { return currentTitle(); }
    Size sizeThatFits(Size size) const override;

protected:
    void draw(QPainter& painter) override;

private:
    template <class T>
    static std::optional<T> lookup(const std::map<unsigned, T>& values, unsigned state);

    ButtonType type_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_;
    std::map<unsigned, Image> images_;
    std::map<unsigned, Image> backgroundImages_;
    Font font_ = Font::system(17);
};

}  // namespace ui
