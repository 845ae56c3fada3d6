/*
 * Builds the built-in archive entries by joining tables fixed in the source (member paths, sizes,
 * credit groups and roles) with publisher values that arrive as build settings. List settings are
 * single strings split at white space, and their items are matched to table rows purely by
 * position. A factory without arguments fetches the compiled values by entry id and passes them to
 * the overload that takes PublisherValues, which fills the entry. Equality, lookup by id and the
 * attribution line then work on the finished entries.
 */
#include "kelvo_mods/catalog.hpp"

#include <algorithm>
#include <tuple>

// The publishers' values, set by the build (src/CMakeLists.txt); empty otherwise.
#ifndef KELVO_VANILLA_UI_HUD_AUTHOR
#define KELVO_VANILLA_UI_HUD_AUTHOR ""
#endif
#ifndef KELVO_VANILLA_UI_HUD_PAGE
#define KELVO_VANILLA_UI_HUD_PAGE ""
#endif
#ifndef KELVO_VANILLA_UI_HUD_DOWNLOADS
// One string can carry several addresses separated by white space; their order is kept, and it is
// the order in which they are tried.
#define KELVO_VANILLA_UI_HUD_DOWNLOADS ""
#endif
#ifndef KELVO_VANILLA_UI_HUD_CREDITS
// Holds one "handle|profile" item for each row of kUiHudCredits, in row order. An item cannot
// contain a space, because the string is split there.
#define KELVO_VANILLA_UI_HUD_CREDITS ""
#endif
#ifndef KELVO_VANILLA_UI_HUD_SHA256
// Holds one digest for each row of kUiHudMembers, in table order, separated by white space.
#define KELVO_VANILLA_UI_HUD_SHA256 ""
#endif
#ifndef KELVO_VANILLA_PLUS_LINK_AUTHOR
#define KELVO_VANILLA_PLUS_LINK_AUTHOR ""
#endif
#ifndef KELVO_VANILLA_PLUS_LINK_PAGE
#define KELVO_VANILLA_PLUS_LINK_PAGE ""
#endif
#ifndef KELVO_VANILLA_PLUS_LINK_DOWNLOADS
#define KELVO_VANILLA_PLUS_LINK_DOWNLOADS ""
#endif
#ifndef KELVO_VANILLA_PLUS_LINK_CREDITS
#define KELVO_VANILLA_PLUS_LINK_CREDITS ""
#endif
#ifndef KELVO_VANILLA_PLUS_LINK_SHA256
#define KELVO_VANILLA_PLUS_LINK_SHA256 ""
#endif

namespace kelvo_mods::catalog {

namespace {

// The part of a member that is fixed in the source. Its digest is joined on later by row index in
// members_of. A plain pointer and an integer let the tables be constexpr.
struct MemberSize {
  const char* path;
  std::uint64_t bytes;
};

constexpr const char* kLicense = "CC BY-NC-ND 4.0";
constexpr const char* kLicenseDeed = "https://creativecommons.org/licenses/by-nc-nd/4.0/";

// The part of a credit that is fixed in the source; the name and the profile come from the
// publisher's list at the same index.
struct CreditLine {
  const char* group;
  const char* role;
};

// Equal rows are not duplicates: each takes a different name by its index. Three rows take the
// first three credit items, and a fourth item would not be used.
constexpr CreditLine kUiHudCredits[] = {{"Submitter", ""}, {"Key Authors", ""}, {"Key Authors", ""}};
constexpr CreditLine kLinkCredits[] = {{"Key Authors", "3D Artists"},
                                       {"Testing", "QA Lead"},
                                       {"Testing", "Hardware Testing"},
                                       {"Testing", "Hardware Testing"},
                                       {"Tool Creation", "Code Wizard"}};

// Row order is tied to the digest setting: a row inserted in the middle moves every later digest
// onto another path unless the setting changes with it. The sort is by bytes, so "zelda_gi_bomb_1"
// precedes "zelda_gi_boomerang" because 'm' is less than 'o'.
constexpr MemberSize kLinkMembers[] = {
    {"actor/zelda_ganon2.zar", 1259956},
    {"actor/zelda_gi_bomb_1.zar", 51164},
    {"actor/zelda_gi_boomerang.zar", 25600},
    {"actor/zelda_gi_boots_2.zar", 33492},
    {"actor/zelda_gi_bosskey.zar", 22468},
    {"actor/zelda_gi_bow.zar", 23664},
    {"actor/zelda_gi_bracelet.zar", 20152},
    {"actor/zelda_gi_brokensword.zar", 49124},
    {"actor/zelda_gi_compass.zar", 33264},
    {"actor/zelda_gi_glasses.zar", 60132},
    {"actor/zelda_gi_hoverboots.zar", 38204},
    {"actor/zelda_gi_key.zar", 13020},
    {"actor/zelda_gi_longsword.zar", 56272},
    {"actor/zelda_gi_shield_1.zar", 22516},
    {"actor/zelda_gi_shield_2.zar", 61296},
    {"actor/zelda_gi_shield_3.zar", 53536},
    {"actor/zelda_gi_sutaru.zar", 26432},
    {"actor/zelda_gi_sword_1.zar", 46816},
    {"actor/zelda_gi_sword_2.zar", 35492},
    {"actor/zelda_keep.zar", 1672688},
    {"actor/zelda_link_boy_new.zar", 5837288},
    {"actor/zelda_link_child_new.zar", 5554268},
    {"actor/zelda_link_opening.zar", 1411188},
    {"actor/zelda_st.zar", 139072},
    {"actor/zelda_toki_objects.zar", 219232},
    {"misc/menu_link.zar", 91108},
};

// Byte order puts upper-case folders before the files beside them: "UI/SPANISH/..." precedes
// "UI/tex1_..." because 'S' (0x53) is less than 't' (0x74). The same file name can occur in two
// folders with different sizes, as tex1_512x256_9623362A9111CEDA_4_mip0.png does with 9236892 and
// 9297723 bytes, so a member is identified by its whole path.
constexpr MemberSize kUiHudMembers[] = {
    {"BOSH RUSH/tex1_1024x256_20E7AFFF1BE07C10_12_mip0.png", 2339780},
    {"BOSH RUSH/tex1_1024x256_3B8E791D26BB81DA_12_mip0.png", 2156321},
    {"BOSH RUSH/tex1_1024x256_53A162747ACB2F03_12_mip0.png", 1778375},
    {"BOSH RUSH/tex1_1024x256_628A4CA2591B91A6_12_mip0.png", 2157460},
    {"BOSH RUSH/tex1_1024x256_B8344F33CDDB8882_12_mip0.png", 2395373},
    {"BOSH RUSH/tex1_1024x256_CB1702F468844A59_12_mip0.png", 2211069},
    {"BOSH RUSH/tex1_1024x256_EF9BBB620180A6B2_12_mip0.png", 2089038},
    {"BOSH RUSH/tex1_1024x256_F010ABC3EF3BF6A1_12_mip0.png", 2454796},
    {"LINK/tex1_128x32_33AEEEAC5F3D23D8_12_mip0.png", 576022},
    {"UI/00_JP_JAPANESE/tex1_128x128_48D02A87589F37FA_4_mip0.png", 729814},
    {"UI/00_JP_JAPANESE/tex1_512x256_A2D74F45889F712A_4_mip0.png", 9290645},
    {"UI/01_US_ENGLISH/tex1_128x128_1BDBC2AFBE4A4379_4_mip0.png", 729814},
    {"UI/01_US_ENGLISH/tex1_512x256_BB00B25B152582B6_4_mip0.png", 9231712},
    {"UI/02_EU_ENGLISH/tex1_512x256_164411C4E5F37729_4_mip0.png", 9233095},
    {"UI/03_EU_GERMAN/tex1_512x256_935CB74571E453B5_4_mip0.png", 9213778},
    {"UI/04_EU_FRENCH/tex1_512x256_143E9DF8CA80C390_4_mip0.png", 9210746},
    {"UI/05_US_FRENCH/tex1_512x256_F43D6593C5248F84_4_mip0.png", 9211208},
    {"UI/06_EU_SPANISH/tex1_512x256_6664660F78E9D8C4_4_mip0.png", 9486604},
    {"UI/07_US_SPANISH/tex1_512x256_9623362A9111CEDA_4_mip0.png", 9236892},
    {"UI/08_EU_ITALIAN/tex1_512x256_1866B83D16C1D4AD_4_mip0.png", 9229101},
    {"UI/GERMAN/tex1_256x256_BD79A583E6B3184C_13_mip0.png", 16876335},
    {"UI/GERMAN/tex1_256x256_BEFF68CBB3F5DB7A_4_mip0.png", 2290200},
    {"UI/GERMAN/tex1_512x256_00574E9DFD8D9DA3_4_mip0.png", 9079066},
    {"UI/GERMAN/tex1_512x256_005ABBB7ED9A78C5_13_mip0.png", 5283773},
    {"UI/GERMAN/tex1_512x256_1A0DFC081C7089F6_13_mip0.png", 10752016},
    {"UI/GERMAN/tex1_512x256_86CB4EEC9E71A595_4_mip0.png", 6035340},
    {"UI/ITALIAN/tex1_256x256_130115FE45E60748_4_mip0.png", 2245341},
    {"UI/ITALIAN/tex1_256x256_88EC1FC5270E6D48_13_mip0.png", 16752952},
    {"UI/ITALIAN/tex1_512x256_7DECB6B3C2EB8C22_13_mip0.png", 5267775},
    {"UI/ITALIAN/tex1_512x256_8FE4BEB04BC6FBFE_4_mip0.png", 9074753},
    {"UI/ITALIAN/tex1_512x256_BFA9AE5AA44DC03D_4_mip0.png", 6089320},
    {"UI/ITALIAN/tex1_512x256_C0E228F420E580EA_13_mip0.png", 10725907},
    {"UI/JAPANESE/tex1_512x512_608FDA1F6B644EA8_13_mip0.png", 12491658},
    {"UI/SPANISH/tex1_256x256_E8B0409A55AFE44A_4_mip0.png", 2497366},
    {"UI/SPANISH/tex1_256x256_F7B7466A6CFCA03C_13_mip0.png", 18193965},
    {"UI/SPANISH/tex1_512x256_16FF30A5E8A006CD_13_mip0.png", 5302675},
    {"UI/SPANISH/tex1_512x256_642C9A3840C1E75D_13_mip0.png", 10869374},
    {"UI/SPANISH/tex1_512x256_9623362A9111CEDA_4_mip0.png", 9297723},
    {"UI/SPANISH/tex1_512x256_A008B07946EFA07B_13_mip0.png", 7450118},
    {"UI/SPANISH/tex1_512x256_D351AEB174751DE5_4_mip0.png", 6100320},
    {"UI/tex1_1024x256_EF6DE408B40738C1_5_mip0.png", 53137},
    {"UI/tex1_128x128_0B70FB658193F026_4_mip0.png", 729743},
    {"UI/tex1_128x128_1BDBC2AFBE4A4379_4_mip0.png", 729743},
    {"UI/tex1_128x128_4F3728D6623696E3_4_mip0.png", 546724},
    {"UI/tex1_128x128_6C9C3ED9D52C3754_4_mip0.png", 729804},
    {"UI/tex1_128x128_8064FDFB5065B51D_4_mip0.png", 546724},
    {"UI/tex1_128x32_3149F395AE28A5F7_5_mip0.png", 32904},
    {"UI/tex1_128x32_EE6E53B64A496595_13_mip0.png", 393873},
    {"UI/tex1_128x64_110C74C9F44174CF_4_mip0.png", 195306},
    {"UI/tex1_256x128_2076665BB31A80EC_4_mip0.png", 1281923},
    {"UI/tex1_256x128_D352C1053F32C83C_4_mip0.png", 1281923},
    {"UI/tex1_256x128_FABD759BB95C1C6A_4_mip0.png", 159598},
    {"UI/tex1_256x256_18DDBB03B81C1D60_13_mip0.png", 16587614},
    {"UI/tex1_256x256_554DABA69F3B3E2C_4_mip0.png", 2522490},
    {"UI/tex1_256x256_B643C054F4538362_4_mip0.png", 2522537},
    {"UI/tex1_256x256_D6B04AFDACA985EF_13_mip0.png", 2957251},
    {"UI/tex1_256x32_63699458070CD2D1_4_mip0.png", 125092},
    {"UI/tex1_256x32_A8F95F0A04D3DCCF_4_mip0.png", 155996},
    {"UI/tex1_256x64_6D1358119030B3B9_5_mip0.png", 20309},
    {"UI/tex1_512x256_164411C4E5F37729_4_mip0.png", 9232234},
    {"UI/tex1_512x256_1B1E40F8F6E53947_13_mip0.png", 5469793},
    {"UI/tex1_512x256_1FAF9B5B2ADF6038_13_mip0.png", 7165558},
    {"UI/tex1_512x256_439913BD09FA2671_13_mip0.png", 7388994},
    {"UI/tex1_512x256_71EC8EF34C17BF8F_4_mip0.png", 7099290},
    {"UI/tex1_512x256_7D6716CEB0D7F7FA_4_mip0.png", 9240163},
    {"UI/tex1_512x256_8E797095DBD2BD5F_13_mip0.png", 10627376},
    {"UI/tex1_512x256_BB00B25B152582B6_4_mip0.png", 9231680},
    {"UI/tex1_512x256_C0F1BD5D88603724_4_mip0.png", 7099290},
    {"UI/tex1_512x256_CC7BF161FC89CB3B_13_mip0.png", 5675095},
    {"UI/tex1_512x256_EF60A5ECFCD8F99D_13_mip0.png", 10757323},
    {"UI/tex1_512x256_F8DA04382CECA85C_4_mip0.png", 6557507},
    {"UI/tex1_512x512_792B78634E49D46D_4_mip0.png", 20806569},
    {"UI/tex1_512x512_962F45C78450C392_0_mip0.png", 11172188},
    {"UI/tex1_512x512_CF461E58E637A97A_13_mip0.png", 12491658},
    {"UI/tex1_512x512_F8B2C222A11AD460_4_mip0.png", 8272611},
    {"UI/tex1_64x64_A3C950DFBD94A309_4_mip0.png", 32587},
};

// The items of a build setting's list, separated by white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Each round skips separators and then takes the run up to the next one, so " a  b" gives "a"
  // and "b". A carriage return is not among the separators and would stay part of the item.
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    // Trailing white space leaves end equal to i at the end of the text. The test keeps that from
    // adding an empty item, which would count as a position in the list.
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// None of the pointers may be null, since each is read up to its terminator. A setting that is not
// configured arrives as "" and gives an empty string or an empty list.
PublisherValues publisher_from_settings(const char* author, const char* page, const char* downloads,
                                        const char* credits, const char* digests) {
  PublisherValues values;
  values.author = author;
  values.page = page;
  values.downloads = words_of(downloads);
  // Each credit is "handle|profile".
  for (const auto& item : words_of(credits)) {
    // Only the first bar divides the item: "a|b|c" gives the name "a" and the profile "b|c".
    // Without a bar, find returns npos and substr(0, npos) takes the whole item as the name.
    const auto bar = item.find('|');
    values.credit_names.push_back(item.substr(0, bar));
    // An empty profile is stored when the bar is missing, so that both lists keep the same length
    // and index i means the same credit in each.
    values.credit_profiles.push_back(bar == std::string::npos ? std::string() : item.substr(bar + 1));
  }
  values.member_sha256 = words_of(digests);
  return values;
}

// Lets a publisher list be shorter than its table: a row past the end gets an empty string instead
// of an access out of range. Returning by value means the fallback needs no lasting storage.
std::string nth_or_empty(const std::vector<std::string>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::string();
}

// N is deduced from the table, so the table alone decides how many credits there are. With five
// rows and two configured names, the last three credits keep their group and role but have an
// empty name and profile; items past N are not read.
template <std::size_t N>
std::vector<Credit> credits_of(const CreditLine (&lines)[N], const PublisherValues& publisher) {
  std::vector<Credit> out;
  out.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    out.push_back(credit(lines[i].group, nth_or_empty(publisher.credit_names, i), lines[i].role,
                         nth_or_empty(publisher.credit_profiles, i)));
  }
  return out;
}

// Joins row i with digest i. If only one digest is configured, the first member gets it and the
// others have an empty one. The digest text is passed on as given, without a check of its form.
template <std::size_t N>
std::vector<Member> members_of(const MemberSize (&table)[N], const PublisherValues& publisher) {
  std::vector<Member> out;
  out.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    out.push_back(Member::make(table[i].path, table[i].bytes, nth_or_empty(publisher.member_sha256, i)));
  }
  return out;
}

// A template, because the entry types have equally named author, page and license fields that
// their common base does not declare. A title "T", version "1.9", author "A" and page "P" give "T
// 1.9 by A (P), CC BY-NC-ND 4.0". Empty publisher values leave the surrounding words and brackets
// in place.
template <class Entry>
std::string attribution_of(const Entry& e) {
  return e.title() + " " + e.version() + " by " + e.author + " (" + e.page + "), " + e.license;
}

}  // namespace

// Both views are copied into strings, so the member does not depend on the caller's buffers
// afterwards.
Member Member::make(std::string_view path, std::uint64_t bytes, std::string_view sha256) {
  return Member{std::string(path), bytes, std::string(sha256)};
}

// The initialisation is by position and relies on the field order of Credit: group, name, role,
// profile. All four are text, so arguments in the wrong order would still compile.
Credit credit(std::string_view group, std::string_view name, std::string_view role, std::string_view profile) {
  return Credit{std::string(group), std::string(name), std::string(role), std::string(profile)};
}

// The settings are macros expanded here, so they have to be defined when this source is compiled.
// The ids tested must be spelled as the factories pass them, since a mismatch is not an error but
// gives empty values.
PublisherValues PublisherValues::compiled(std::string_view entry_id) {
  if (entry_id == "vanilla_ui_hud") {
    return publisher_from_settings(KELVO_VANILLA_UI_HUD_AUTHOR, KELVO_VANILLA_UI_HUD_PAGE,
                                   KELVO_VANILLA_UI_HUD_DOWNLOADS, KELVO_VANILLA_UI_HUD_CREDITS,
                                   KELVO_VANILLA_UI_HUD_SHA256);
  }
  if (entry_id == "vanilla_plus_link") {
    return publisher_from_settings(KELVO_VANILLA_PLUS_LINK_AUTHOR, KELVO_VANILLA_PLUS_LINK_PAGE,
                                   KELVO_VANILLA_PLUS_LINK_DOWNLOADS, KELVO_VANILLA_PLUS_LINK_CREDITS,
                                   KELVO_VANILLA_PLUS_LINK_SHA256);
  }
  return {};
}

// The id given here has to match the one tested in PublisherValues::compiled. With another
// spelling the entry would still be built, but without author, addresses or digests.
RomFsMod RomFsMod::vanilla_plus_link() { return vanilla_plus_link(PublisherValues::compiled("vanilla_plus_link")); }

// Everything that does not come from the publisher is set here, so entries built from different
// PublisherValues differ only in author, page, addresses, credit names and profiles, and digests.
RomFsMod RomFsMod::vanilla_plus_link(const PublisherValues& publisher) {
  RomFsMod mod;
  mod.id = "vanilla_plus_link";
  // The release is part of this key ("1_9") as well as of version_ below, so the two have to
  // agree, and the sizes in kLinkMembers belong to that same release.
  mod.archive_kind_ = "vanilla_plus_link_1_9_archive";
  mod.title_ = "Vanilla+ - Link Remodel And HD Item Models";
  mod.version_ = "1.9";
  mod.author = publisher.author;
  mod.page = publisher.page;
  mod.downloads_ = publisher.downloads;
  mod.license = kLicense;
  mod.license_url = kLicenseDeed;
  mod.credits = credits_of(kLinkCredits, publisher);
  mod.members = members_of(kLinkMembers, publisher);
  return mod;
}

UiTexturePack UiTexturePack::vanilla_ui_hud() { return vanilla_ui_hud(PublisherValues::compiled("vanilla_ui_hud")); }

// Fills the same fields as the RomFS entry and also archive_folder, which carries the version once
// more: "3.2" stands in the folder name, in version_ and, as "3_2", in the archive kind.
UiTexturePack UiTexturePack::vanilla_ui_hud(const PublisherValues& publisher) {
  UiTexturePack pack;
  pack.id = "vanilla_ui_hud";
  pack.archive_kind_ = "vanilla_ui_hud_3_2_archive";
  pack.title_ = "DiR3O Vanilla UI/HUD";
  pack.version_ = "3.2";
  pack.author = publisher.author;
  pack.page = publisher.page;
  pack.downloads_ = publisher.downloads;
  pack.license = kLicense;
  pack.license_url = kLicenseDeed;
  pack.credits = credits_of(kUiHudCredits, publisher);
  // The folder name holds U+2044 FRACTION SLASH, not "/".
  pack.archive_folder = "DiR3O Vanilla UI\xE2\x81\x84HUD 3.2";
  pack.members = members_of(kUiHudMembers, publisher);
  return pack;
}

// Written out because the base class has no operator==, without which a defaulted comparison would
// be deleted. std::tie compares references, so nothing is copied. A new field must be added on
// both sides at the same position, or entries that differ only there would compare equal.
bool operator==(const RomFsMod& a, const RomFsMod& b) {
  return std::tie(a.id, a.archive_kind_, a.title_, a.version_, a.author, a.page, a.downloads_, a.license,
                  a.license_url, a.credits, a.members) ==
         std::tie(b.id, b.archive_kind_, b.title_, b.version_, b.author, b.page, b.downloads_, b.license,
                  b.license_url, b.credits, b.members);
}

// Lists the same fields as the RomFS comparison plus archive_folder; a new field has to be added
// to both tuples here too.
bool operator==(const UiTexturePack& a, const UiTexturePack& b) {
  return std::tie(a.id, a.archive_kind_, a.title_, a.version_, a.author, a.page, a.downloads_, a.license,
                  a.license_url, a.credits, a.archive_folder, a.members) ==
         std::tie(b.id, b.archive_kind_, b.title_, b.version_, b.author, b.page, b.downloads_, b.license,
                  b.license_url, b.credits, b.archive_folder, b.members);
}

// The list holds RomFsMod objects only. The texture pack is another type and is obtained from its
// own factory, so find() does not return it.
Catalog Catalog::builtin() { return Catalog{{RomFsMod::vanilla_plus_link()}}; }

// The pointer refers to an element of mods, so it is valid only while this catalogue lives and the
// vector is not changed; do not call this on a temporary and keep the result. The ids are compared
// exactly, and the first match is returned.
const RomFsMod* Catalog::find(std::string_view id) const {
  auto it = std::find_if(mods.begin(), mods.end(), [&](const RomFsMod& m) { return m.id == id; });
  return it == mods.end() ? nullptr : &*it;
}

// These overloads are the public way to the template, which is local to this source because of its
// unnamed namespace.
std::string attribution(const RomFsMod& mod) { return attribution_of(mod); }
std::string attribution(const UiTexturePack& pack) { return attribution_of(pack); }

}  // namespace kelvo_mods::catalog
