/*
 * Checks the digests, the keyed digest, AES-256-CBC, Base64 and the random source of pf::crypto.
 * Published vectors pin the exact output, round trips cover lengths the vectors leave out, and
 * malformed input must give an empty result. Vectors are written as hex and turned into bytes and
 * back by the small helpers at the top. Calls that can fail return something that tests as false,
 * so the cipher tests assert a result before they dereference it. The tests share only constants
 * and can run in any order.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using pf::crypto::Bytes;

namespace {

// Reads two digits per byte, so "603d" becomes 0x60, 0x3d. An odd digit at the end is dropped. The
// bound is written i + 1 < size because size - 1 would wrap round to a huge number for an empty
// string.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A template so that it takes the digest types as well as Bytes. The loop variable is an unsigned
// byte, which keeps b >> 4 within 0 to 15: 0xa5 gives 'a' and then '5'.
template <typename Container>
std::string toHex(const Container& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// AES-256-CBC vectors of NIST SP 800-38A, F.2.5 (encrypt) and F.2.6 (decrypt).
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistIv = "000102030405060708090a0b0c0d0e0f";
// Four blocks of 16 bytes; the two literals join into one string of 128 digits.
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
// The PKCS#7 block (sixteen 0x10 bytes) chained after the last NIST block.
const std::string kPaddingBlock = "3f461796d6b0d6b2e0c2a72b4d80e644";

}  // namespace

TEST(Sha256, KnownDigests) {
    // The lengths matter for SHA-256's padding. The 56-byte text plus a marker byte and an 8-byte
    // length makes 65, one more than a block, so padding spills into a second block. A million
    // bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
    struct Case {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::crypto::sha256Hex(c.input), c.hex) << "input length " << c.input.size();
        EXPECT_EQ(toHex(pf::crypto::sha256(c.input)), c.hex);
    }
}

TEST(Sha256, HashesEveryByteIncludingNul) {
    // The explicit length keeps the text after the NUL; without it the string would be just "ab"
    // and the comparison below would fail.
    std::string withNul("ab\0c", 4);
    EXPECT_NE(pf::crypto::sha256Hex(withNul), pf::crypto::sha256Hex("ab"));
    EXPECT_EQ(pf::crypto::sha256Hex(withNul).size(), 64u);
}

// The first two keys, 20 and 4 bytes, are shorter than the 64-byte block of SHA-256 and are filled
// up with zeros, while the last one, 131 bytes, exceeds it.
TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key, data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // Key longer than the block size is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(pf::crypto::hmacSha256(c.key, c.data)), c.mac);
}

TEST(Aes256Cbc, NistVectorWithPkcs7Padding) {
    Bytes key = fromHex(kNistKey), iv = fromHex(kNistIv);

    // Encryption takes the plain text without padding and adds it itself: 64 bytes go in and 80
    // come out.
    auto cipher = pf::crypto::aes256CbcEncrypt(fromHex(kNistPlain), key, iv);
    ASSERT_TRUE(cipher);
    // Whole-block input gains one full padding block after the published ciphertext.
    EXPECT_EQ(toHex(*cipher), kNistCipher + kPaddingBlock);

    auto plain = pf::crypto::aes256CbcDecrypt(fromHex(kNistCipher + kPaddingBlock), key, iv);
    ASSERT_TRUE(plain);
    EXPECT_EQ(toHex(*plain), kNistPlain);
}

TEST(Aes256Cbc, UnpaddedCiphertextIsRejected) {
    // The published ciphertext alone ends in a block whose last byte is 0x10 but
    // whose other bytes are not: not valid PKCS#7.
    EXPECT_FALSE(pf::crypto::aes256CbcDecrypt(fromHex(kNistCipher), fromHex(kNistKey), fromHex(kNistIv)));
}

TEST(Aes256Cbc, RoundTripsEveryLengthAroundBlocks) {
    Bytes key = pf::crypto::randomBytes(32), iv = pf::crypto::randomBytes(16);
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u}) {
        Bytes plain = pf::crypto::randomBytes(len);
        auto cipher = pf::crypto::aes256CbcEncrypt(plain, key, iv);
        ASSERT_TRUE(cipher) << len;
        // Padding is added even when the text already fills its blocks, so the size goes up to the
        // next multiple of 16: 0 and 15 give 16, 16 gives 32, 1000 gives 1008.
        EXPECT_EQ(cipher->size(), (len / 16 + 1) * 16) << len;
        auto back = pf::crypto::aes256CbcDecrypt(*cipher, key, iv);
        ASSERT_TRUE(back) << len;
        EXPECT_EQ(*back, plain) << len;
    }
}

TEST(Aes256Cbc, BadInputsGiveNothing) {
    Bytes key = fromHex(kNistKey), iv = fromHex(kNistIv);
    Bytes cipher = fromHex(kNistCipher + kPaddingBlock);

    Bytes wrongKey = key;
    // One changed key bit garbles the decrypted text, and it is the padding check that notices.
    // Another wrong key could by chance leave valid padding, so the case relies on fixed vectors,
    // not random ones, to come out the same on every run.
    wrongKey[0] ^= 0x01;
    Bytes lastByteFlipped = cipher;
    // Changing one bit of the last cipher block scrambles the whole last plain block, which is
    // where the padding sits.
    lastByteFlipped.back() ^= 0x01;
    Bytes truncated(cipher.begin(), cipher.end() - 1);
    Bytes extraByte = cipher;
    extraByte.push_back(0);

    // The 81-byte input fails like the 79-byte one, for not being whole blocks. A key must have
    // exactly 32 bytes and an IV exactly 16: a 16-byte key, though valid for AES-128, is refused,
    // and longer ones are not cut to size.
    struct Case {
        const char* what;
        Bytes data, key, iv;
    } cases[] = {
        {"wrong key", cipher, wrongKey, iv},
        {"corrupt last block", lastByteFlipped, key, iv},
        {"truncated input", truncated, key, iv},
        {"not whole blocks", extraByte, key, iv},
        {"empty input", {}, key, iv},
        {"short key", cipher, Bytes(key.begin(), key.begin() + 16), iv},
        {"long key", cipher, Bytes(40, 1), iv},
        {"empty key", cipher, {}, iv},
        {"short iv", cipher, key, Bytes(8, 0)},
        {"long iv", cipher, key, Bytes(32, 0)},
    };
    for (const auto& c : cases) EXPECT_FALSE(pf::crypto::aes256CbcDecrypt(c.data, c.key, c.iv)) << c.what;

    // Encryption holds to the same sizes: one byte too few in the key or the IV gives nothing.
    EXPECT_FALSE(pf::crypto::aes256CbcEncrypt(bytesOf("x"), Bytes(31, 0), iv));
    EXPECT_FALSE(pf::crypto::aes256CbcEncrypt(bytesOf("x"), key, Bytes(15, 0)));
}

// Lengths 0 to 6 meet each remainder of division by three at least twice, and so each amount of
// padding: none, two signs or one.
TEST(Base64, EncodesRfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* standard;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::crypto::base64Encode(std::string_view(c.plain)), c.standard);
        EXPECT_EQ(pf::crypto::base64Encode(bytesOf(c.plain)), c.standard);
        EXPECT_EQ(pf::crypto::base64UrlEncode(c.plain), c.url);
        EXPECT_EQ(pf::crypto::base64Decode(c.standard), bytesOf(c.plain)) << c.standard;
        // The standard decoder does not insist on padding: "Zg" and "Zg==" both give "f".
        EXPECT_EQ(pf::crypto::base64Decode(c.url), bytesOf(c.plain)) << "unpadded " << c.url;
        EXPECT_EQ(pf::crypto::base64UrlDecode(c.url), bytesOf(c.plain)) << c.url;
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoDigits) {
    // These 24 bits split into the digits 62, 63, 62, 63, so the text consists solely of the two
    // characters in which the alphabets differ.
    std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(pf::crypto::base64Encode(std::string_view(bytes)), "+/+/");
    EXPECT_EQ(pf::crypto::base64UrlEncode(bytes), "-_-_");
    // Neither decoder accepts the other's characters, so a caller has to know which form it holds.
    EXPECT_FALSE(pf::crypto::base64Decode("-_-_"));
    EXPECT_FALSE(pf::crypto::base64UrlDecode("+/+/"));
    EXPECT_EQ(pf::crypto::base64UrlDecode("-_-_"), bytesOf(bytes));
}

TEST(Base64, RoundTripsRandomBytes) {
    for (std::size_t len = 0; len < 70; ++len) {
        Bytes data = pf::crypto::randomBytes(len);
        // The URL encoder is given text, so the same bytes are copied into a string; NULs survive
        // because the copy goes by iterators.
        std::string raw(data.begin(), data.end());
        EXPECT_EQ(pf::crypto::base64Decode(pf::crypto::base64Encode(data)), data) << len;
        EXPECT_EQ(pf::crypto::base64UrlDecode(pf::crypto::base64UrlEncode(raw)), data) << len;
    }
}

TEST(Base64, MalformedInputGivesNothing) {
    for (const char* bad : {
             "Zg=",       // padding that does not complete the quantum
             "Zg===",     // too much padding
             "Z",         // one digit cannot hold a byte
             "Zm9vY",     // same, after whole quanta
             "Zm9v=",     // padding after a whole quantum
             "Zm=9v",     // padding inside
             "Zm9v\n",    // white space
             " Zm9v",     // leading blank
             "Zm9v*A==",  // character outside the alphabet
             "====",      // padding only
         }) {
        EXPECT_FALSE(pf::crypto::base64Decode(bad)) << bad;
        EXPECT_FALSE(pf::crypto::base64UrlDecode(bad)) << bad;
    }
    // Built with a length because the list above holds C strings, which would end at the NUL. Four
    // characters make a whole quantum, leaving the NUL as the only thing to object to.
    std::string withNul("Zm\0v", 4);
    EXPECT_FALSE(pf::crypto::base64Decode(withNul));
}

TEST(Random, BytesAndAlphanumericText) {
    EXPECT_TRUE(pf::crypto::randomBytes(0).empty());
    EXPECT_EQ(pf::crypto::randomBytes(33).size(), 33u);
    // Two draws of 256 bits being equal by chance is too unlikely to make this test flaky.
    EXPECT_NE(pf::crypto::randomBytes(32), pf::crypto::randomBytes(32));

    std::string text = pf::crypto::randomAlphanumeric(4000);
    ASSERT_EQ(text.size(), 4000u);
    std::set<char> seen;
    for (char c : text) {
        ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << int(c);
        seen.insert(c);
    }
    // 4000 draws over 62 characters miss one with probability ~ 62 * e^-64.
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_TRUE(pf::crypto::randomAlphanumeric(0).empty());
}
