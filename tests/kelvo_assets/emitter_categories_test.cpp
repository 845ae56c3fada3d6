// Sorting texture names into light categories, and the two name tests behind it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_assets/scene_lights/emitters.hpp"

namespace {

namespace em = kelvo_assets::scene_lights::emitters;

TEST(EmitterCategory, StepsInOrder) {
  struct Case {
    std::string name;
    bool additive;
    bool halo;
    std::optional<std::string_view> want;
  };
  const std::optional<std::string_view> none;
  const Case cases[] = {
      // A halo on an additive material is a lamp whatever its name; a halo alone is not.
      {"candle_01", true, true, "lamp"},
      {"candle_01", false, true, none},
      {"plain_wall", true, true, "lamp"},
      // The exact lamp names are case-sensitive.
      {"rm_ten_obj_02", false, false, "lamp"},
      {"turi_rantan_lig", false, false, "lamp"},
      {"RM_TEN_OBJ_02", false, false, none},
      {"rm_ten_obj_02x", false, false, none},
      // Unlit words come before every light word.
      {"Torch_Fire01", false, false, none},
      {"shokudai_lamp", false, false, none},
      {"big_Candle_window", true, false, none},
      {"kja_fire", false, false, none},
      {"ido_yuka", false, false, none},
      {"IDO_lamp", false, false, none},
      {"kido_yuka", false, false, none},
      {"kido_lamp", false, false, "window-lamp"},
      // Lower-cased word lists, in the order of their steps.
      {"Lamp", false, false, "window-lamp"},
      {"Mado_01", false, false, "window-lamp"},
      {"neon_light", false, false, "window-lamp"},
      {"mark_lt_fire", false, false, "magic-glow"},
      {"MAHO_STAR", false, false, "magic-glow"},
      {"hikari_01", false, false, "light-shaft"},
      {"lava_light", false, false, "light-shaft"},
      {"yougan_01", false, false, "fire-lava"},
      {"Hono", false, false, "fire-lava"},
      {"fir2_grad", false, false, "fire-lava"},
      {"fir_grad", false, false, none},
      {"firx", false, false, none},
      // Fire overlays: only on additive materials, matched on the lower-cased name.
      {"gc_kabe_12t", true, false, "fire-lava"},
      {"GC_KABE_12T", true, false, "fire-lava"},
      {"gc_kabe_12t", false, false, none},
      {"gc_kabe_12t\n", true, false, "fire-lava"},
      {"gc_kabe_12t\n\n", true, false, none},
      {"gc_kabe_t", true, false, none},
      {"gcp_kabe_3_t", true, false, "fire-lava"},
      {"dg05__al", true, false, "fire-lava"},
      {"dg05_al", true, false, none},
      {"", true, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "name \"" << c.name << "\" additive " << c.additive << " halo " << c.halo);
    EXPECT_EQ(em::category(c.name, c.additive, c.halo), c.want);
  }
}

TEST(EmitterCategory, ReturnsTheFixedTextNotTheName) {
  const std::string name = "lamp";
  const auto got = em::category(name, true, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "lamp");
  EXPECT_NE(got->data(), name.data());
  EXPECT_TRUE(em::is_category(*got));
}

TEST(EmitterCategory, FirFollowedByDigit) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"fir2", true},
      {"firx_fir9", true},  // a later occurrence counts
      {"fir", false},       // at the very end
      {"xfir", false},
      {"fir\xef\xbc\x91", false},  // a full-width digit is not 0 to 9
      {"fifir0", true},
      {"FIR1", false},  // the test itself is case-sensitive; category() lower-cases first
  };
  for (const auto& c : cases) EXPECT_EQ(em::has_fir_digit(c.name), c.want) << c.name;
}

TEST(EmitterCategory, FireOverlayPatterns) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"dg05__al", true},        {"dg05_x_al", true},          {"dg05_al", false},
      {"dg_dod_t", true},        {"dg_dod_abct", true},        {"dg_dodt", false},
      {"dg_g_kabe__t", true},    {"dg_g_kabe_x_t", true},      {"dg_g_kabe_t", false},
      {"gc_kabe_1t", true},      {"gc_kabe_12t", true},        {"gc_kabe_1xt", false},
      {"gc_kabe_t", false},      {"gcp_kabe_3_t", true},       {"gcp_kabe__t", false},
      {"gc_kabe_12t\n", true},   {"gc_kabe_12t\n\n", false},   {"gc_kabe_1\n2t", false},
      {"dg05_\n_al", false},     {"\ndg05__al", false},        {"gc_kabe_12tx", false},
      {"Gc_kabe_12t", false},    {"dg05_\xef\xbf\xbd_al", true},
  };
  for (const auto& c : cases) EXPECT_EQ(em::is_fire_overlay(c.name), c.want) << c.name;
}

}  // namespace
