#include "screen_parts/MyUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/ui/alert_controller.h"
#include "platform/ui/table_view_cell.h"

ui::Color MyUtils::colorFromHexString(const std::optional<std::string>& text) {
    if (!text) return ui::Color::blackColor();
    const std::string& s = *text;
    std::size_t i = (!s.empty() && s[0] == '#') ? 1 : 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        i += 2;
    std::uint64_t n = 0;
    for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        n = n * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        n = std::min<std::uint64_t>(n, 0xFFFFFFFFull);  // saturates like an unsigned 32-bit scan
    }
    return ui::Color::rgba(double((n >> 16) & 0xFF) / 255.0, double((n >> 8) & 0xFF) / 255.0, double(n & 0xFF) / 255.0,
                           1.0);
}

void MyUtils::resetCell(ui::TableViewCell& cell) {
    cell.textLabel().setText("");
    cell.detailTextLabel().setText("");
    cell.setAccessoryType(ui::AccessoryType::None);
    cell.imageView().setImage(std::nullopt);
    cell.setAccessoryView(nullptr);
    cell.setUserInteractionEnabled(true);
    cell.textLabel().setTextColor(ui::Color::blackColor());
    cell.setEditing(false, false);
}

bool MyUtils::isStringEmptyOrNull(const std::optional<std::string>& text) {
    if (!text || text->empty()) return true;
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "null";
}

void alertWithTitle(const std::string& title, const std::string& message) {
    ui::AlertController::showPlainAlert(title, message);
}

void alertWithTitle(const std::string& title, const pf::Error& error) {
    alertWithTitle(title, error.description);
}
