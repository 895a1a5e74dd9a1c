/*
 * Builds the strings the chat engine uses as path nodes, file names and identifiers: it replaces
 * reserved characters, refuses ids that cannot stand as one file name, and draws random text and
 * UUIDs from std::random_device.
 */
#include "chat_engine/chat_util.h"

#include <cstdio>
#include <random>

namespace chat {

std::string sanitizedNode(const std::string& node) {
    std::string out = node;
    // "a.b-c/d" becomes "a_b_c/d"; the length never changes.
    for (char& c : out) {
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '-') c = '_';
    }
    return out;
}

std::optional<std::string> safeFileComponent(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    // Read as unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall under the
    // 0x20 test.
    for (unsigned char c : id) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return id;
}

std::optional<std::string> mediaFolderPathOfRecipient(const std::string& documents, const std::string& recipientId) {
    auto safe = safeFileComponent(recipientId);
    if (!safe) return std::nullopt;
    return documents + "/chatConversationsMedia/" + *safe + "/media";
}

namespace {
std::uint32_t random32() {
    static thread_local std::random_device device;
    return device();
}
}  // namespace

std::string randomString(std::size_t n) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXZY0123456789";
    std::string out;
    out.reserve(n);
    // The modulus is the number of letters and digits, which leaves out the array's closing NUL.
    for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[random32() % 62]);
    return out;
}

std::string randomUUID() {
    std::uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        std::uint32_t r = random32();
        // One 32-bit draw fills four bytes, lowest byte first.
        for (int j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    // The high half of byte 6 carries the version: 0xAB becomes 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 carry the variant: 0xFF becomes 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace chat
