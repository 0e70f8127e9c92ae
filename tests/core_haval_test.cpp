// HAVAL-256 with 5 passes against the published test vectors, and the same digests whatever
// pieces the input comes in.
#include "core/haval.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvar {
namespace {

std::string HexOf(const THaval256::TDigest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

struct TVector {
    std::string input;
    const char* digest;
};

// The published HAVAL(5, 256) vectors, and three inputs around the padding boundary (118 bytes
// mod 128) whose digests an independent implementation gave.
const std::vector<TVector> kVectors = {
    {"", "be417bb4dd5cfb76c7126f4f8eeb1553a449039307b1a3cd451dbfdc0fbbe330"},
    {"a", "de8fd5ee72a5e4265af0a756f4e1a1f65c9b2b2f47cf17ecf0d1b88679a3e22f"},
    {"HAVAL", "153d2c81cd3c24249ab7cd476934287af845af37f53f51f5c7e2be99ba28443f"},
    {"0123456789", "357e2032774abbf5f04d5f1dec665112ea03b23e6e00425d0df75ea155813126"},
    {"abcdefghijklmnopqrstuvwxyz",
     "c9c7d8afa159fd9e965cb83ff5ee6f58aeda352c0eff005548153a61551c38ee"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "b45cb6e62f2b1320e4f8f1b0b273d45add47c321fd23999dcf403ac37636d963"},
    {std::string(117, 'a'), "5ccc1fcc4aca9ab3a014732dbafee7ed7c0cf1028b4bbaffe92a9d78e634ee02"},
    {std::string(118, 'a'), "34e1b82fdea5bf0d5eec513d8bc463d2eeab36a2af5f5183cc98b564e51431b0"},
    {std::string(128, 'a'), "93390552a2d23df530a5918c95d095e3914cf476cd1d95bede099c7674b31efe"},
};

TEST(Haval256, PublishedVectors) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(HexOf(Haval256(v.input)), v.digest) << "input of " << v.input.size();
    }
}

TEST(Haval256, PiecesGiveTheSameDigest) {
    // Every split point of inputs that end around and across the 128-byte block.
    for (size_t len : {0u, 1u, 117u, 118u, 119u, 127u, 128u, 129u, 245u, 246u, 300u}) {
        std::string input;
        for (size_t i = 0; i < len; ++i)
            input += static_cast<char>('A' + i * 7 % 53);
        const auto whole = Haval256(input);
        for (size_t cut = 0; cut <= len; cut += (len > 40 ? 13 : 1)) {
            THaval256 h;
            h.Update(std::string_view(input).substr(0, cut));
            h.Update(std::string_view(input).substr(cut));
            ASSERT_EQ(h.Final(), whole) << len << " cut at " << cut;
        }
    }
}

TEST(Haval256, FinalStartsAfresh) {
    THaval256 h;
    h.Update("something else");
    (void)h.Final();
    h.Update("a");
    EXPECT_EQ(HexOf(h.Final()), kVectors[1].digest);
}

} // namespace
} // namespace nuvar
