/*
 * Wraps libcrypto in functions that take byte vectors or string views and hand back a digest, a
 * string, or an optional that is empty when the input or the cipher fails. Both AES entry points
 * run through one routine with a direction flag, and the Base64 functions share one encoder and
 * one decoder that take the alphabet as a parameter. randomAlphanumeric draws on randomBytes. The
 * only state kept between calls is the pair of algorithm handles, fetched on first use and held
 * for the life of the process.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>

namespace pf::crypto {

namespace {

// Fetched once: OpenSSL 3 otherwise looks the algorithm up on every call.
const EVP_MD* sha256Md() {
    // A function-local static is initialised once even when several threads arrive together. If
    // the fetch fails, the null is kept and each call falls back to the built-in EVP_sha256().
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

// Overload without parameters: it supplies the algorithm, while the one further down with the same
// name does the encrypting and decrypting.
const EVP_CIPHER* aes256Cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher ? cipher : EVP_aes_256_cbc();
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

constexpr std::size_t kAesBlock = 16;

// Handles a whole message in one pass: check sizes, set up the context, feed the data, then let
// the final step deal with the padding. Each early return frees the context through CipherCtx.
std::optional<Bytes> aes256Cbc(const Bytes& data, const Bytes& key, const Bytes& iv, bool encrypt) {
    if (key.size() != 32 || iv.size() != kAesBlock) return std::nullopt;
    // Ciphertext is always whole blocks and at least the padding block.
    if (!encrypt && (data.empty() || data.size() % kAesBlock != 0)) return std::nullopt;
    // EVP_CipherUpdate takes its length as an int. The two blocks of headroom keep the output
    // size, padding included, within int as well.
    if (data.size() > static_cast<std::size_t>(INT32_MAX) - 2 * kAesBlock) return std::nullopt;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), aes256Cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // With padding on, encryption adds 1 to 16 bytes, so 16 bytes of input become 32; decryption
    // checks them and takes them off.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);

    // One spare block is enough for the padding: 20 bytes encrypt to 32, and the buffer has 36.
    // The real length is set at the end.
    Bytes out(data.size() + kAesBlock);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    int tail = 0;
    // On decryption the padding is checked here, so the bytes Update has already written count as
    // a result only once this call succeeds.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return out;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(const std::uint8_t* data, std::size_t size, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = size - i;
    // One byte left over holds 8 bits, spread over two characters with four zero bits at the end:
    // 0x66 becomes 25 and 32, written "Zg==".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        // Two bytes left over hold 16 bits, which need three characters, the last one ending in
        // two zero bits.
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Strict decoder: only the given alphabet, '=' only as trailing padding that
// completes the last quantum, no white space.
std::optional<Bytes> decode64(std::string_view text, const char* alphabet) {
    std::int8_t table[256];
    std::memset(table, -1, sizeof table);
    // The cast to unsigned char keeps the index within 0 to 255 where char is signed; the lookup
    // below needs it for the same reason.
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);

    std::size_t len = text.size();
    std::size_t padding = 0;
    while (len > 0 && text[len - 1] == '=') {
        --len;
        ++padding;
    }
    if (padding > 2) return std::nullopt;
    // Padding may be left out altogether, but when present it must round the text up to a multiple
    // of four: "Zg" and "Zg==" pass, "Zg=" does not.
    if (padding > 0 && (len + padding) % 4 != 0) return std::nullopt;
    // A single character in the last group carries 6 bits, too few for a byte.
    if (len % 4 == 1) return std::nullopt;
    if (padding > 0 && (4 - len % 4) % 4 != padding) return std::nullopt;

    Bytes out;
    out.reserve(len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Old bits may run off the top of acc without harm: at most 12 bits are pending at any
        // point. For "Zg", acc is 25 * 64 + 32 = 1632 with 12 bits, and 1632 >> 4 gives back 0x66.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256Md(), nullptr);
    return digest;
}

std::string sha256Hex(std::string_view data) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto digest = sha256(data);
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High half first: the byte 0xA7 is written as "a7".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view data) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.data(), &len);
    return mac;
}

std::optional<Bytes> aes256CbcDecrypt(const Bytes& data, const Bytes& key32, const Bytes& iv16) {
    return aes256Cbc(data, key32, iv16, false);
}

std::optional<Bytes> aes256CbcEncrypt(const Bytes& data, const Bytes& key32, const Bytes& iv16) {
    return aes256Cbc(data, key32, iv16, true);
}

std::string base64Encode(const Bytes& data) {
    return encode64(data.data(), data.size(), kStdAlphabet, true);
}

// Encodes by length, so zero bytes inside the view are kept.
std::string base64Encode(std::string_view data) {
    return encode64(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kStdAlphabet, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    return decode64(text, kStdAlphabet);
}

std::string base64UrlEncode(std::string_view data) {
    return encode64(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kUrlAlphabet, false);
}

// Differs from base64Decode only in the alphabet: '-' and '_' are accepted, '+' and '/' are
// refused. Correct padding is accepted too, though base64UrlEncode writes none.
std::optional<Bytes> base64UrlDecode(std::string_view text) {
    return decode64(text, kUrlAlphabet);
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count == 0) return out;
    // RAND_bytes takes an int count, so a larger request goes to the fallback below, as a failed
    // call does.
    if (count <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(out.data(), static_cast<int>(count)) == 1)
        return out;
    // The kernel's generator, should OpenSSL's ever fail to seed.
    std::random_device device;
    // Each draw gives an unsigned int, of which only the low byte is used.
    for (auto& b : out) b = static_cast<std::uint8_t>(device());
    return out;
}

std::string randomAlphanumeric(std::size_t length) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kChars - 1;   // 62
    // 256 % 62 is 8, so the limit is 248 and bytes 248 to 255 are thrown away. If kept, they would
    // map to 'A' to 'H' and give those eight letters five source bytes each instead of four.
    constexpr unsigned kLimit = 256 - 256 % kCount;  // rejection bound keeps every character equally likely
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        // About one byte in 32 is rejected. The 8 extra usually let a short request finish in one
        // round; otherwise the loop draws again for what is still missing.
        Bytes pool = randomBytes(length - out.size() + 8);
        for (std::uint8_t b : pool) {
            if (b >= kLimit) continue;
            out += kChars[b % kCount];
            // Stops at the exact length, as the pool usually holds more usable bytes than needed.
            if (out.size() == length) break;
        }
    }
    return out;
}

}  // namespace pf::crypto
