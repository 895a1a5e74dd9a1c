#include "chat_engine/chat_util.h"

namespace chat {

std::string sanitizedNode(const std::string& node) {
    std::string out = node;
    for (char& c : out) {
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '-') c = '_';
    }
    return out;
}

std::optional<std::string> safeFileComponent(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    for (unsigned char c : id) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return id;
}

}  // namespace chat
