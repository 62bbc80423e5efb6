/*
 * Checks Sha256 from image/sha256.h. One-shot digests of known inputs must match as lowercase hex,
 * and splitting the input over two update() calls at any cut, block edges included, must give the
 * same digest as one call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/sha256.h"

namespace vantrel {
namespace {

// Views the string's bytes as uint8_t without copying; the span is valid only while s lives
// unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
    struct Case {
        const char* what;
        std::string input;
        const char* digest;
    };
    // 56 bytes leave too little room in a 64-byte block for the padding byte and the 8-byte
    // length, so finishing must add a whole second block. The million-byte case runs through many
    // blocks.
    const std::vector<Case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"56 bytes: padding spills into a second block",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha256::hex(Sha256::of(bytesOf(c.input))), c.digest) << c.what;
}

TEST(Sha256, PiecewiseUpdatesMatchOneCall) {
    std::string data;
    // static_cast<char>(k * 37) wraps modulo 256, giving 300 bytes that vary across the whole byte
    // range.
    for (int k = 0; k < 300; ++k) data += static_cast<char>(k * 37);
    const auto whole = Sha256::of(bytesOf(data));
    // The cuts at 55, 63, 64 and 65 sit on either side of the padding limit and the 64-byte block
    // edge. A cut at 0 makes the first update empty, and a cut at 299 leaves a second update of a
    // single byte.
    for (std::size_t cut : {0u, 1u, 55u, 63u, 64u, 65u, 128u, 299u}) {
        Sha256 sha;
        sha.update(bytesOf(data).first(cut));
        sha.update(bytesOf(data).subspan(cut));
        EXPECT_EQ(sha.finish(), whole) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace vantrel
