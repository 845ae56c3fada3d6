/*
 * Packs five byte patterns, from one byte to 70000, with the fixture's encoder and expects
 * unpack_lzs to return the same bytes, so the decoder is checked against an independent writer
 * instead of stored samples.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/model_files.hpp"
#include "fixtures/procedural.hpp"
#include "kelvo_assets/model_catalog.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kelvo_assets::model_catalog::unpack_lzs;

TEST(Lzs, RoundTripsThroughTheEncoder) {
  for (const Bytes& plain : {kelvo_fixtures::repetitive_bytes(70000, 3), kelvo_fixtures::code_like_bytes(5000, 4),
                             kelvo_fixtures::random_bytes(300, 5), Bytes(9000, 0), Bytes(1, 7)}) {
    const Bytes packed = kelvo_fixtures::lzs_compress(plain);
    auto back = unpack_lzs(packed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

}  // namespace
