/*
 * Checks the built-in mod entries against fixed facts: member counts, byte totals, path order,
 * ids, versions and credits. The expected figures are written out here, so a change to a built-in
 * member list has to be matched in this code. Other tests pass in a filled PublisherValues and
 * follow its lists, index by index, into the credits and members of the resulting mod. The rest
 * cover lookup by id, the independence of two catalogues and the attribution text.
 */
#include "kelvo_mods/catalog.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace {

using kelvo_mods::catalog::Catalog;
using kelvo_mods::catalog::Member;
using kelvo_mods::catalog::PublisherValues;
using kelvo_mods::catalog::RomFsMod;
using kelvo_mods::catalog::UiTexturePack;

// The expected count and byte total of one member list; entry labels failures through
// SCOPED_TRACE.
struct MemberTotals {
  const char* entry;
  std::vector<Member> members;
  std::size_t count;
  std::uint64_t bytes;
};

TEST(ModCatalog, MemberListsHaveTheirTotalsAndAreSortedByBytesWithoutRepeats) {
  const std::vector<MemberTotals> cases = {
      {"vanilla_plus_link", RomFsMod::vanilla_plus_link().members, 26, 16857444},
      {"vanilla_ui_hud", UiTexturePack::vanilla_ui_hud().members, 76, 455530227},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(c.members.size(), c.count);
    // std::accumulate sums in the type of its start value, so the uint64_t zero keeps the total in
    // 64 bits; a plain 0 would add in int.
    const auto total = std::accumulate(c.members.begin(), c.members.end(), std::uint64_t{0},
                                       [](std::uint64_t sum, const Member& m) { return sum + m.bytes; });
    EXPECT_EQ(total, c.bytes);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      // insert().second is false for a path already seen. The strict comparison below sees
      // neighbours, while the set also catches repeats that lie apart in an unsorted list.
      EXPECT_TRUE(seen.insert(c.members[i].path).second) << c.members[i].path;
      // std::string compares as unsigned bytes, the order the lists promise.
      if (i > 0) {
        EXPECT_LT(c.members[i - 1].path, c.members[i].path);
      }
      EXPECT_EQ(c.members[i].path.find('\\'), std::string::npos);
      EXPECT_NE(c.members[i].path.front(), '/');
    }
  }
  // Byte order puts digits and capitals before lowercase: "UI/00_..." and "UI/SPANISH/..."
  // come before "UI/tex1_...".
  const auto ui = UiTexturePack::vanilla_ui_hud().members;
  EXPECT_EQ(ui.front().path, "BOSH RUSH/tex1_1024x256_20E7AFFF1BE07C10_12_mip0.png");
  EXPECT_EQ(ui.back().path, "UI/tex1_64x64_A3C950DFBD94A309_4_mip0.png");
}

TEST(ModCatalog, EntriesAreKeyedByArchiveIdNotEntryId) {
  const auto pack = UiTexturePack::vanilla_ui_hud();
  EXPECT_EQ(pack.id, "vanilla_ui_hud");
  EXPECT_EQ(pack.archive_kind(), "vanilla_ui_hud_3_2_archive");
  EXPECT_EQ(pack.title(), "DiR3O Vanilla UI/HUD");
  EXPECT_EQ(pack.version(), "3.2");
  // U+2044 between "UI" and "HUD", 26 bytes in UTF-8.
  EXPECT_EQ(pack.archive_folder, "DiR3O Vanilla UI\xE2\x81\x84HUD 3.2");
  // size() counts bytes, not characters: 16 before the slash, 3 for U+2044 and 7 for "HUD 3.2"
  // make 26.
  EXPECT_EQ(pack.archive_folder.size(), 26u);
  // ASSERT ends the test here on a wrong size, so the index below cannot run past the end.
  ASSERT_EQ(pack.credits.size(), 3u);
  EXPECT_EQ(pack.credits[0].group, "Submitter");

  const auto mod = RomFsMod::vanilla_plus_link();
  EXPECT_EQ(mod.id, "vanilla_plus_link");
  EXPECT_EQ(mod.archive_kind(), "vanilla_plus_link_1_9_archive");
  EXPECT_EQ(mod.version(), "1.9");
  EXPECT_EQ(mod.license, "CC BY-NC-ND 4.0");
  ASSERT_EQ(mod.credits.size(), 5u);
  EXPECT_EQ(mod.credits[4].group, "Tool Creation");
  EXPECT_EQ(mod.credits[4].role, "Code Wizard");
}

TEST(ModCatalog, BuiltinCataloguesAreEqualAndIndependent) {
  Catalog a = Catalog::builtin();
  const Catalog b = Catalog::builtin();
  ASSERT_EQ(a.mods.size(), 1u);
  EXPECT_EQ(a, b);
  // Emptying one copy must leave the other with its 26 members, which fails if the two share
  // storage.
  a.mods[0].members.clear();
  EXPECT_EQ(b.mods[0].members.size(), 26u);
  EXPECT_NE(b.find("vanilla_plus_link"), nullptr);
  // Lookup takes the exact id: neither the archive kind nor another letter case finds the entry.
  EXPECT_EQ(b.find("vanilla_plus_link_1_9_archive"), nullptr);
  EXPECT_EQ(b.find("VANILLA_PLUS_LINK"), nullptr);
}

TEST(ModCatalog, PublisherValuesFillTheirFieldsInOrder) {
  // The lists are shorter than what they fill on purpose: two names, one profile and two digests,
  // so the fields past their ends must come out empty.
  PublisherValues values;
  values.author = "lead";
  values.page = "https://mods.example/page/1";
  values.downloads = {"https://a.example/1", "https://b.example/2"};
  values.credit_names = {"first", "second"};
  values.credit_profiles = {"https://mods.example/u/first"};
  values.member_sha256 = {std::string(64, 'a'), std::string(64, 'b')};
  const auto mod = RomFsMod::vanilla_plus_link(values);
  EXPECT_EQ(mod.downloads(), values.downloads);
  EXPECT_EQ(mod.credits[0].name, "first");
  EXPECT_EQ(mod.credits[0].profile, "https://mods.example/u/first");
  EXPECT_EQ(mod.credits[1].name, "second");
  EXPECT_EQ(mod.credits[1].profile, "");
  EXPECT_EQ(mod.credits[2].name, "");
  EXPECT_EQ(mod.members[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(mod.members[1].sha256, std::string(64, 'b'));
  // A member whose digest the values do not give accepts no file.
  EXPECT_EQ(mod.members[2].sha256, "");
  EXPECT_EQ(attribution(mod),
            "Vanilla+ - Link Remodel And HD Item Models 1.9 by lead (https://mods.example/page/1), CC BY-NC-ND 4.0");
}

TEST(ModCatalog, AttributionOfThePackNamesTitleVersionAndLicence) {
  const auto text = attribution(UiTexturePack::vanilla_ui_hud());
  // rfind with position 0 can match at the start alone, so this is a prefix test. The text between
  // "by" and the licence is left open.
  EXPECT_EQ(text.rfind("DiR3O Vanilla UI/HUD 3.2 by ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(", CC BY-NC-ND 4.0")) << text;
}

TEST(ModCatalog, CompiledValuesOfAnUnknownEntryAreEmpty) {
  const auto values = PublisherValues::compiled("other");
  EXPECT_TRUE(values.downloads.empty());
  EXPECT_TRUE(values.member_sha256.empty());
  EXPECT_EQ(values.author, "");
}

}  // namespace
