// Builds synthetic game images, extracts, stages and publishes their inputs with kelvo_rom,
// and prints what it did as JSON lines for rom_inputs_oracle.py to check independently.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/rom_image.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/publish.hpp"
#include "kelvo_rom/stage.hpp"

namespace {

namespace fs = std::filesystem;

// Runs four cases through the same path: an image or folder is prepared under the work folder, its
// inputs are staged in a folder of the case's own, and report publishes them under the shared root
// and prints one line. The cases build on one sample title, whose file tree is printed before
// them. Order matters, because the later cases copy the settings of the bare image or extract its
// file again. A failed case goes to stderr and sets the exit status, while the cases after it
// still run.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: a UTF-8 byte such as 0xC3 could be negative as a plain char and
  // would then pass for a control character below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Converting to UTF-8 before quoting gives the output one encoding, and quoting doubles any
// backslash separators in the path.
std::string path_text(const fs::path& p) { return quoted(kelvo_base::os::path_to_utf8(p)); }

std::string file_json(const kelvo_rom::ExtractedFile& f) {
  return "{\"path\": " + path_text(f.path) + ", \"bytes\": " + std::to_string(f.bytes) + ", \"sha256\": \"" +
         kelvo_base::hashing::hex(f.sha256) + "\"}";
}

// Takes the staging result unchecked, so that staging and publishing failures are reported in one
// place. Returns 1 for either and 0 once the line is printed, which lets main combine the results
// with a bitwise or.
int report(const char* name, const fs::path& source, const kelvo_base::Result<kelvo_rom::ExtractedTitleInputs>& staged,
           const fs::path& root) {
  if (!staged) {
    std::fprintf(stderr, "%s: %s\n", name, staged.error().message.c_str());
    return 1;
  }
  // The identity is computed from the staged inputs, whereas the program ID, partition, container
  // and file records below are those publishing returned.
  const std::string identity = kelvo_rom::publish::input_identity(*staged);
  auto published = kelvo_rom::publish::publish_extracted_inputs(*staged, root, kelvo_base::CancelToken());
  if (!published) {
    std::fprintf(stderr, "%s: %s\n", name, published.error().message.c_str());
    return 1;
  }
  // The case name goes in without escaping, so it has to be plain text such as "card"; the source
  // path is quoted by path_text.
  std::printf(
      "{\"case\": \"%s\", \"source\": %s, \"identity\": \"%s\", \"program_id\": %llu, \"partition_index\": %u, "
      "\"container\": %u, \"code\": %s, \"exheader\": %s, \"romfs\": %s}\n",
      name, path_text(source).c_str(), identity.c_str(), static_cast<unsigned long long>(published->program_id),
      published->partition_index, static_cast<unsigned>(published->container), file_json(published->code).c_str(),
      file_json(published->exheader).c_str(), file_json(published->romfs).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rom_inputs_driver WORK_FOLDER\n");
    return 2;
  }
  const fs::path work = kelvo_base::os::path_from_utf8(argv[1]);
  const fs::path root = work / "sources";
  kelvo_base::CancelToken cancel;

  kelvo_fixtures::TitleParams title = kelvo_fixtures::sample_title(0x7000, 0x200000, true);
  std::printf("{\"romfs_tree\": [");
  for (std::size_t i = 0; i < title.romfs.files.size(); ++i) {
    const auto& f = title.romfs.files[i];
    std::printf("%s[%s, %llu, %llu]", i ? ", " : "", quoted(f.path).c_str(), static_cast<unsigned long long>(f.size),
                static_cast<unsigned long long>(f.seed));
  }
  std::printf("]}\n");

  int status = 0;
  // A card image with a scrambled first partition, compressed code in the second.
  kelvo_fixtures::ImageParams card;
  // Resets the slots before three of them are filled, so no default of ImageParams is left in the
  // others.
  card.slots = {};
  card.slots[0] = kelvo_fixtures::PartitionKind::Encrypted;
  card.slots[1] = kelvo_fixtures::PartitionKind::Usable;
  card.slots[2] = kelvo_fixtures::PartitionKind::NotExecutable;
  card.title = title;
  kelvo_fixtures::write_image_file(card, work / "card.3ds");
  // Combining with |= keeps an earlier failure: 1 followed by 0 stays 1, so the exit status is 0
  // only if no case failed.
  status |= report("card", work / "card.3ds",
                   kelvo_rom::extract::extract_decrypted_rom(work / "card.3ds", work / "staging-card", true, cancel),
                   root);

  // The same title as a bare NCCH.
  kelvo_fixtures::ImageParams bare;
  bare.bare_ncch = true;
  bare.title = title;
  bare.title.program_id = title.program_id + 1;  // as the card's usable slot 1
  kelvo_fixtures::write_image_file(bare, work / "bare.cci");
  status |= report("bare", work / "bare.cci",
                   kelvo_rom::extract::extract_decrypted_rom(work / "bare.cci", work / "staging-bare", true, cancel),
                   root);

  // Its code stored plain: the ExHeader's flag differs, and so does the identity.
  kelvo_fixtures::ImageParams plain = bare;
  // The copy keeps the bare layout and the raised program ID, so compression is the one setting
  // that differs from the bare case.
  plain.title.compress_code = false;
  kelvo_fixtures::write_image_file(plain, work / "plain.cci");
  status |= report("plain", work / "plain.cci",
                   kelvo_rom::extract::extract_decrypted_rom(work / "plain.cci", work / "staging-plain", true, cancel),
                   root);

  // A folder of loose files holding the same three contents.
  kelvo_rom::extract::extract_decrypted_rom(work / "bare.cci", work / "dump", true, cancel);
  // The dump folder was filled from bare.cci, which the bare case must have written by then. Here
  // dump is the source and staging-folder the destination, so the two have to stay separate.
  status |= report("folder", work / "dump",
                   kelvo_rom::stage::stage_directory(work / "dump", work / "staging-folder", cancel), root);
  return status;
}
