#pragma once
// Hashing, AES-256-CBC, Base64 and secure randomness on OpenSSL's libcrypto.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);
std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view data);

// AES-256-CBC with PKCS#7 padding. Nothing on any cipher error (wrong key,
// corrupt input, bad padding, wrong key/IV length).
std::optional<Bytes> aes256CbcDecrypt(const Bytes& data, const Bytes& key32, const Bytes& iv16);
std::optional<Bytes> aes256CbcEncrypt(const Bytes& data, const Bytes& key32, const Bytes& iv16);

std::string base64Encode(const Bytes& data);
std::string base64Encode(std::string_view data);
// Nothing on malformed input. Accepts standard alphabet with or without padding.
std::optional<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet without padding (tokens).
std::string base64UrlEncode(std::string_view data);
std::optional<Bytes> base64UrlDecode(std::string_view text);

Bytes randomBytes(std::size_t count);
// Random text of the given length over [A-Za-z0-9].
std::string randomAlphanumeric(std::size_t length);

}  // namespace pf::crypto
