// Writes OVM module containers for a spread of module descriptions (with and without a title image, images
// of sizes around the 16-byte alignment and past one 4 MiB copy chunk, services and regions in
// any order, identities in either case) and prints each description with the digests that writing
// gave, one JSON line per container, for ovm_oracle.py to read back with its own parser.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/procedural.hpp"
#include "fixtures/sink.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/ovm.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace ovm = kelvo_prepare::ovm;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Closes the sink before handing back the path, so the image is finished before the path goes into
// a spec.
fs::path write_image(const fs::path& dir, const std::string& name, std::size_t size, std::uint64_t seed) {
  const fs::path p = dir / name;
  fx::FileSink sink(p);
  sink.write_at(0, fx::random_bytes(size, seed));
  sink.close();
  return p;
}

std::string text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path dir = kelvo_base::os::path_from_utf8(argv[1]);
  const std::size_t native_sizes[] = {1, 15, 16, 17, 1000, 4 * 1024 * 1024 + 3};
  const std::size_t aot_sizes[] = {0, 7, 64, 4096};
  const std::string triples[] = {"x86_64-w64-windows-gnu", "aarch64-unknown-linux-gnu", "x86_64-apple-darwin"};
  // The seed is fixed, so each run draws the same image seeds, service orders and regions.
  fx::Rng rng(20241001);
  int n = 0;
  for (std::size_t native_size : native_sizes) {
    for (std::size_t aot_size : aot_sizes) {
      std::string stem = std::to_string(n);
      stem.insert(0, 1, 'c');
      ovm::ModuleSpec spec;
      spec.native_image = write_image(dir, stem + "-native.bin", native_size, rng.next());
      // Size 0 stands for no title image: the optional stays unset, no seed is drawn, and the
      // printed line has null for "aot".
      if (aot_size) spec.title_aot_image = write_image(dir, stem + "-title.aot", aot_size, rng.next());
      spec.recipe = "rev-";
      // Every third recipe ends in a two-byte UTF-8 character, the others in the number: n = 3
      // gives the accented letter after "rev-", n = 4 gives "rev-4".
      spec.recipe += n % 3 == 0 ? std::string("\xc3\xa9") : std::to_string(n);
      // The inner loop has four sizes and there are three triples, so the pairing shifts: size 0
      // comes at n = 0, 4 and 8, which take triples 0, 1 and 2.
      spec.target_triple = triples[n % 3];
      spec.source_identity = kelvo_base::hashing::sha256_hex(stem);
      spec.translator_identity = kelvo_base::hashing::sha256_hex(stem + "t");
      // Odd containers get the source identity in upper case while the translator identity stays
      // as hashed, so one module can mix both cases.
      if (n % 2) {
        for (char& c : spec.source_identity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      std::vector<kelvo_prepare::Int128> services{ovm::kServiceHid, ovm::kServicePica, ovm::kServiceFiles, ovm::kServiceAudio};
      // Shuffles from the back: each step swaps the last unsettled entry with one at or before it,
      // so the list keeps all four services without repeats.
      for (std::size_t i = services.size(); i > 1; --i) std::swap(services[i - 1], services[rng.below(i)]);
      spec.required_services = services;
      const std::size_t region_count = 1 + rng.below(5);
      for (std::size_t i = 0; i < region_count; ++i) {
        // The first number falls by 0x100000 per region while the second rises by 0x200000, so the
        // list runs downwards in one and upwards in the other. The third is 0x1000 to 0x10000,
        // smaller than either step, so the ranges never overlap.
        spec.physical_memory_regions.push_back({kelvo_prepare::Int128(0x10000000) - kelvo_prepare::Int128(i) * 0x100000,
                                                kelvo_prepare::Int128(0x200000) * kelvo_prepare::Int128(i + 1),
                                                kelvo_prepare::Int128(0x1000) * kelvo_prepare::Int128(1 + rng.below(16))});
      }
      auto built = ovm::Ovm::build(spec, kelvo_base::CancelToken());
      if (!built) {
        std::fprintf(stderr, "%s: %s\n", stem.c_str(), built.error().message.c_str());
        return 1;
      }
      const fs::path container = dir / (stem + ".ovm");
      auto file = kelvo_base::os::File::create_truncate(container);
      if (!file) return 1;
      kelvo_base::hashing::FileWriter writer(*file);
      auto digest = built->write_to(writer, kelvo_base::CancelToken());
      // The container is closed before its path is printed, so the reader of the line finds a
      // finished file.
      file->close();
      ovm::DiscardWriter nowhere;
      // Writes the same built module a second time, into a writer of another kind. Both digests
      // are printed so that they can be compared, which needs write_to to be repeatable.
      auto discarded = built->write_to(nowhere, kelvo_base::CancelToken());
      if (!digest || !discarded) return 1;

      JsonArray service_ids, regions;
      for (auto s : spec.required_services) service_ids.push_back(static_cast<std::uint64_t>(s));
      for (const auto& r : spec.physical_memory_regions) {
        // Narrows the 128-bit fields to 64 bits for JSON. The values set above reach at most
        // 0x10000000, so nothing is lost. The order stays that of the spec, unsorted.
        regions.push_back(JsonArray{static_cast<std::uint64_t>(r.physical_base), static_cast<std::uint64_t>(r.guest_base),
                                    static_cast<std::uint64_t>(r.bytes)});
      }
      const JsonObject line{
          {"container", text(container)},
          {"digest", kelvo_base::hashing::hex(*digest)},
          {"discard_digest", kelvo_base::hashing::hex(*discarded)},
          {"native", text(spec.native_image)},
          {"aot", spec.title_aot_image ? JsonValue(text(*spec.title_aot_image)) : JsonValue()},
          {"recipe", spec.recipe},
          {"triple", spec.target_triple},
          {"source", spec.source_identity},
          {"translator", spec.translator_identity},
          {"services", std::move(service_ids)},
          {"regions", std::move(regions)},
      };
      std::fputs(kelvo_base::legacy_json::compact_line_bytes(line).c_str(), stdout);
      // Advances once per container, since n names the files and picks the recipe, triple and
      // letter case.
      ++n;
    }
  }
  return 0;
}
