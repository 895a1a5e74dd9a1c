#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "screen_parts/MyImageResize.h"
#include "screen_parts/MySystem.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "platform/ui/application.h"
#include "platform/ui/image.h"

namespace {

struct HexCase {
    std::optional<std::string> text;
    unsigned rgb;
};

unsigned toRGB(const ui::Color& c) {
    auto byte = [](double v) { return static_cast<unsigned>(std::lround(v * 255.0)); };
    return (byte(c.red) << 16) | (byte(c.green) << 8) | byte(c.blue);
}

TEST(ColorFromHexString, ParsesTheWayTheScreensPassColours) {
    const HexCase cases[] = {
        {"#74BD91", 0x74BD91},    {"74BD91", 0x74BD91},   {"cdcdcd", 0xCDCDCD},   {"0x2b64b0", 0x2B64B0},
        {"FF74BD91", 0x74BD91},   {"  2b64b0", 0x2B64B0}, {"AAAAAAzz", 0xAAAAAA}, {"12#34", 0x000012},
        {"FFFFFFFFF", 0xFFFFFF},  {"", 0x000000},         {"#", 0x000000},        {"zz", 0x000000},
        {std::nullopt, 0x000000},
    };
    for (const auto& c : cases) {
        ui::Color colour = MyUtils::colorFromHexString(c.text);
        EXPECT_EQ(toRGB(colour), c.rgb) << (c.text ? *c.text : "<absent>");
        EXPECT_EQ(colour.alpha, 1.0) << (c.text ? *c.text : "<absent>");
    }
}

TEST(IsStringEmptyOrNull, NullInAnyCaseButNotBlanks) {
    EXPECT_TRUE(MyUtils::isStringEmptyOrNull(std::nullopt));
    EXPECT_TRUE(MyUtils::isStringEmptyOrNull(""));
    EXPECT_TRUE(MyUtils::isStringEmptyOrNull("null"));
    EXPECT_TRUE(MyUtils::isStringEmptyOrNull("NuLL"));
    EXPECT_FALSE(MyUtils::isStringEmptyOrNull(" "));
    EXPECT_FALSE(MyUtils::isStringEmptyOrNull("nul"));
    EXPECT_FALSE(MyUtils::isStringEmptyOrNull(" null"));
}

TEST(RootLayoutChoice, LateralMenuOnlyForItsModeOrNothingStored) {
    EXPECT_TRUE(MySystem::lateralMenuForMode(std::nullopt));
    EXPECT_TRUE(MySystem::lateralMenuForMode("LATERAL_MENU"));
    EXPECT_FALSE(MySystem::lateralMenuForMode("TABBAR"));
    EXPECT_FALSE(MySystem::lateralMenuForMode(""));
    EXPECT_FALSE(MySystem::lateralMenuForMode("lateral_menu"));
}

TEST(ResetCell, ClearsWhatAReusedCellStillShowsButNotItsOwnLabel) {
    ui::Application::shared();
    AutoSingleLabelTableViewCell cell(AutoSingleLabelTableViewCell::kReuseIdentifier);
    cell.textLabel().setText("old title");
    cell.textLabel().setTextColor(ui::Color::redColor());
    cell.detailTextLabel().setText("old detail");
    cell.setAccessoryType(ui::AccessoryType::Checkmark);
    cell.setAccessoryView(std::make_shared<ui::View>());
    cell.setUserInteractionEnabled(false);
    cell.setEditing(true);
    cell.setMyLabelText("own label");

    MyUtils::resetCell(cell);

    EXPECT_EQ(cell.textLabel().text(), "");
    EXPECT_EQ(cell.detailTextLabel().text(), "");
    EXPECT_EQ(cell.accessoryType(), ui::AccessoryType::None);
    EXPECT_EQ(cell.accessoryView(), nullptr);
    EXPECT_FALSE(cell.imageView().image().has_value());
    EXPECT_TRUE(cell.isUserInteractionEnabled());
    EXPECT_EQ(toRGB(cell.textLabel().textColor()), 0x000000u);
    EXPECT_FALSE(cell.isEditing());
    EXPECT_EQ(cell.myLabel().text(), "own label");
}

}  // namespace

TEST(ImageResize, StretchesToTheIntegralSizeRoundedOutwards) {
    ui::Application::shared();
    ui::Image portrait = ui::Image::filled(ui::Size{300, 400}, ui::Color::rgb(0x74BD91));
    using Quality = MyImageResize::InterpolationQuality;
    struct Case {
        ui::Size size;
        Quality quality;
        double width, height;
    };
    const Case cases[] = {
        {{800, 800}, Quality::High, 800, 800},
        {{200, 200}, Quality::High, 200, 200},
        {{799.5, 10}, Quality::High, 800, 10},
        {{10.2, 0.4}, Quality::None, 11, 1},
        {{0, 0}, Quality::Default, 1, 1},
    };
    for (const auto& c : cases) {
        ui::Image resized = MyImageResize::resizedImage(portrait, c.size, c.quality);
        EXPECT_EQ(resized.size().width, c.width) << c.size.width;
        EXPECT_EQ(resized.size().height, c.height) << c.size.height;
        EXPECT_EQ(resized.pixelAt(0, 0), ui::Color::rgb(0x74BD91)) << "the picture fills the whole rectangle";
    }
    ui::Image thumb = MyImageResize::resizeImage(portrait, 40.f, 30.f);
    EXPECT_EQ(thumb.size().width, 40);
    EXPECT_EQ(thumb.size().height, 30);
    EXPECT_TRUE(MyImageResize::resizedImage(ui::Image(), ui::Size{10, 10}, Quality::High).isNull());
}
