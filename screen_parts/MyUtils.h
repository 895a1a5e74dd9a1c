#pragma once
// Stateless helpers shared by the screens and cells. Main thread for the cell and alert helpers; the
// text and colour helpers may run anywhere.
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/ui/color.h"

namespace ui {
class TableViewCell;
}

class MyUtils {
public:
    MyUtils() = delete;

    // "#RRGGBB", "RRGGBB", "0xRRGGBB": red, green and blue of the last six hex digits read, opaque.
    // Absent text or text without hex digits gives black; characters after the digits are ignored.
    static ui::Color colorFromHexString(const std::optional<std::string>& text);
    // Clears what a reused cell may still show before it is filled again.
    static void resetCell(ui::TableViewCell& cell);
    // Absent, empty, or "null" in any letter case.
    static bool isStringEmptyOrNull(const std::optional<std::string>& text);
};

// The app's plain alerts: the title, the message and one button "Ok" that only closes them.
void alertWithTitle(const std::string& title, const std::string& message);
void alertWithTitle(const std::string& title, const pf::Error& error);
