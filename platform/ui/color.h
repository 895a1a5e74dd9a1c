#pragma once
// Colours (RGBA components from 0 to 1) and fonts.
#include <string>

namespace ui {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;  // the default colour is clear

    static Color rgba(double r, double g, double b, double a = 1.0) { return Color{r, g, b, a}; }
    // 0xRRGGBB, opaque.
    static Color rgb(unsigned value);
    static Color withWhite(double white, double alpha = 1.0) { return Color{white, white, white, alpha}; }
    static Color clearColor() { return Color{}; }
    static Color blackColor() { return rgba(0, 0, 0); }
    static Color whiteColor() { return rgba(1, 1, 1); }
    static Color grayColor() { return withWhite(0.5); }
    static Color darkGrayColor() { return withWhite(1.0 / 3.0); }
    static Color lightGrayColor() { return withWhite(2.0 / 3.0); }
    static Color redColor() { return rgba(1, 0, 0); }
    static Color blueColor() { return rgba(0, 0, 1); }
    // The kit's default tint, a softer blue than blueColor().
    static Color systemBlue() { return rgb(0x007AFF); }

    Color withAlpha(double a) const { return Color{red, green, blue, a}; }
    bool isClear() const { return alpha <= 0; }
    // "#RRGGBB" or "#RRGGBBAA" when not opaque.
    std::string hexString() const;
    bool operator==(const Color&) const = default;
};

// Weights between regular and bold (bold itself is the bold flag).
enum class FontWeight { Regular, Medium, Semibold };

struct Font {
    std::string family;  // empty: the system font
    double pointSize = 17;
    bool bold = false;
    bool italic = false;
    FontWeight weight = FontWeight::Regular;

    static Font system(double size) { return Font{"", size, false, false, FontWeight::Regular}; }
    static Font boldSystem(double size) { return Font{"", size, true, false, FontWeight::Regular}; }
    static Font mediumSystem(double size) { return Font{"", size, false, false, FontWeight::Medium}; }
    static Font semiboldSystem(double size) { return Font{"", size, false, false, FontWeight::Semibold}; }
    static Font named(std::string family, double size) { return Font{std::move(family), size, false, false, FontWeight::Regular}; }
    bool operator==(const Font&) const = default;
};

}  // namespace ui
