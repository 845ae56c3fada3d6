#pragma once
// The two original mod archives this tool knows, compiled into the program: how each archive
// is recognised (its archive id keys the recipes' contract), where it can be downloaded, which
// files are taken out of it with their sizes and digests, and how it is credited.
//
// The values that belong to the publishers (the members' digests, the handles and addresses
// of the authors, the download addresses) are build settings, empty unless the build sets
// them: with no address nothing can be downloaded, and with no digest no file is accepted.
// Tests pass their own through PublisherValues.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_mods::catalog {

// What every archive operation sees of an entry.
class CataloguedArchive {
 public:
  virtual ~CataloguedArchive() = default;
  // The key of the archive in each recipe's "optional_inputs" (not the entry id).
  virtual const std::string& archive_kind() const = 0;
  virtual const std::string& title() const = 0;
  virtual const std::string& version() const = 0;
  // Download addresses, in the order they are tried.
  virtual const std::vector<std::string>& downloads() const = 0;
};

// One file expected inside an original archive.
struct Member {
  std::string path;  // relative, "/"-separated
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits; empty when the build does not know it

  static Member make(std::string_view path, std::uint64_t bytes, std::string_view sha256);
  friend bool operator==(const Member&, const Member&) = default;
};

struct Credit {
  std::string group;
  std::string name;
  std::string role;
  std::string profile;
  friend bool operator==(const Credit&, const Credit&) = default;
};

Credit credit(std::string_view group, std::string_view name, std::string_view role, std::string_view profile);

// The publisher's values of one entry. Lists shorter than the entry's own (credits, member
// digests) leave the rest empty; longer ones are cut to it.
struct PublisherValues {
  std::string author;
  std::string page;
  std::vector<std::string> downloads;
  std::vector<std::string> credit_names;     // in credit order
  std::vector<std::string> credit_profiles;  // in credit order
  std::vector<std::string> member_sha256;    // in member order

  // What this build was configured with for the entry of that id ("vanilla_ui_hud",
  // "vanilla_plus_link"); all empty for any other id or when the build sets nothing.
  static PublisherValues compiled(std::string_view entry_id);
};

class RomFsMod final : public CataloguedArchive {
 public:
  std::string id;
  std::string archive_kind_;
  std::string title_;
  std::string version_;
  std::string author;
  std::string page;
  std::vector<std::string> downloads_;
  std::string license;
  std::string license_url;
  std::vector<Credit> credits;
  std::vector<Member> members;  // sorted by path in byte order

  static RomFsMod vanilla_plus_link();
  static RomFsMod vanilla_plus_link(const PublisherValues& publisher);

  const std::string& archive_kind() const override { return archive_kind_; }
  const std::string& title() const override { return title_; }
  const std::string& version() const override { return version_; }
  const std::vector<std::string>& downloads() const override { return downloads_; }
  friend bool operator==(const RomFsMod& a, const RomFsMod& b);
};

class UiTexturePack final : public CataloguedArchive {
 public:
  std::string id;
  std::string archive_kind_;
  std::string title_;
  std::string version_;
  std::string author;
  std::string page;
  std::vector<std::string> downloads_;
  std::string license;
  std::string license_url;
  std::vector<Credit> credits;
  // The single top-level folder of the original ZIP archive.
  std::string archive_folder;
  // Paths below the emulator's texture folder of the game, sorted in byte order.
  std::vector<Member> members;

  static UiTexturePack vanilla_ui_hud();
  static UiTexturePack vanilla_ui_hud(const PublisherValues& publisher);

  const std::string& archive_kind() const override { return archive_kind_; }
  const std::string& title() const override { return title_; }
  const std::string& version() const override { return version_; }
  const std::vector<std::string>& downloads() const override { return downloads_; }
  friend bool operator==(const UiTexturePack& a, const UiTexturePack& b);
};

// The RomFS mods a user can switch on, in catalogue order (which orders every list of ids).
struct Catalog {
  std::vector<RomFsMod> mods;

  static Catalog builtin();
  // The mod with exactly this id, or nullptr.
  const RomFsMod* find(std::string_view id) const;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// title + " " + version + " by " + author + " (" + page + "), " + license
std::string attribution(const RomFsMod& mod);
std::string attribution(const UiTexturePack& pack);

}  // namespace kelvo_mods::catalog
