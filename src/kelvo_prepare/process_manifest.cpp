/*
 * Turns a title's ExHeader, code and RomFS image into one JSON object that describes the process
 * to start. Both public overloads end in build(), which hashes the ExHeader and the code, finds
 * the RomFS window, checks segments, BSS and stack against each other, and assembles the JSON only
 * after those checks. The helpers that index the ExHeader directly rely on build() having refused
 * a short one first. Every failure returns early as an error, so a half-filled manifest never
 * reaches the caller.
 */
#include "kelvo_prepare/process_manifest.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_prepare::process_manifest {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::fail;

namespace {

// The unit of the ExHeader's page counts. Segment addresses and the stack size must be multiples
// of it, and the BSS is rounded up to it.
constexpr std::uint64_t kPage = 0x1000;
// read_exheader() keeps this much and build() refuses less, which keeps the direct reads at 0x20D
// and 0x20F in bounds.
constexpr std::size_t kExheaderFields = 0x400;  // every field read lies below this
// The end of the main stack, whose base is this minus its size: 0x4000 bytes of stack start at
// 0x0FFFC000.
constexpr std::uint64_t kStackTop = 0x10000000;
// Written both as the first thread's TLS address and as its thread pointer; the two must stay
// equal.
constexpr std::uint64_t kTlsBase = 0x1FF82000;
// Only the base is fixed. The size written beside it is the application memory of the title's
// memory mode.
constexpr std::uint64_t kLinearHeapBase = 0x14000000;
constexpr std::uint64_t kHeapBase = 0x08000000;
constexpr std::uint64_t kHeapSize = 0x08000000;
// The first little-endian word of a Level-3 part, bytes 28 00 00 00, and the only sign by which
// such a part is recognised here.
constexpr std::uint32_t kLevel3HeaderLength = 40;
constexpr std::string_view kLayoutAuthority =
    "CTR ExHeader; page/BSS/stack/TLS semantics verified against Azahar NCCH loader";

// For error messages: 4096 becomes "0x1000". The longest result, "0x" with 16 digits and the NUL,
// takes 19 of the 24 bytes.
std::string hex_number(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Built from single bytes, so neither host byte order nor alignment matters. The caller must make
// sure that four bytes exist at `at`.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The size is tested first because size() - 4 would wrap on a shorter span, and `offset` is never
// added to, so it cannot overflow. With 0x400 bytes the last offset accepted is 0x3FC.
Result<std::uint32_t> u32_at(std::span<const std::uint8_t> exheader, std::size_t offset) {
  if (exheader.size() < 4 || offset > exheader.size() - 4) {
    return fail(KelvoError::invalid("u32 at " + hex_number(offset) + " is outside ExHeader"));
  }
  return le32(exheader, offset);
}

// One segment as the ExHeader states it. The 32-bit fields are widened to 64 bits so that pages *
// 0x1000 and address + mapped() cannot wrap: even 0xFFFFFFFF pages give only 0xFFFFFFFF000.
struct CodeSet {
  std::uint64_t address = 0;
  std::uint64_t pages = 0;
  std::uint64_t size = 0;
  std::uint64_t mapped() const { return pages * kPage; }
};

// Reads three words in a row: address, page count, size in bytes. For text at 0x10 they lie at
// 0x10, 0x14 and 0x18; the word that follows, 0x1C, is the stack size, which build() reads itself.
Result<CodeSet> segment(std::span<const std::uint8_t> exheader, std::size_t offset) {
  CodeSet s;
  s.address = KELVO_TRY(u32_at(exheader, offset));
  s.pages = KELVO_TRY(u32_at(exheader, offset + 4));
  s.size = KELVO_TRY(u32_at(exheader, offset + 8));
  return s;
}

// The title ends at the first NUL or after 8 bytes; it must be ASCII up to there, and the
// message for a byte that is not is the one the earlier tool's decoder gave.
Result<std::string> ascii_name(std::span<const std::uint8_t> exheader) {
  std::string name;
  // There is no bounds check, so the caller must have made sure of the length. A title of eight
  // full bytes has no NUL and ends on the count.
  for (std::size_t i = 0; i < 8 && exheader[i] != 0; ++i) {
    if (exheader[i] >= 0x80) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in range(128)",
                    exheader[i], i);
      return fail(KelvoError::invalid(buf));
    }
    name += static_cast<char>(exheader[i]);
  }
  return name;
}

// One row of the mode table with its mode. The application size is used three times: in the
// configuration memory, as a resource limit and as the size of the linear heap.
struct MemoryLayout {
  std::uint64_t mode = 0;
  std::uint64_t application = 0;
  std::uint64_t system = 0;
  std::uint64_t base = 0;
};

// Application, system and base memory of each memory mode of the 3DS kernel; mode 1 is unused.
Result<MemoryLayout> ctr_memory_layout(std::span<const std::uint8_t> exheader) {
  // Only the low four bits count, so 0x23 means mode 3. Values run from 0 to 15, which makes both
  // refusals below reachable: 8 to 15 lie past the table and 1 meets the zero row.
  const std::uint64_t mode = exheader[0x20D] & 0x0F;
  static constexpr std::array<std::array<std::uint64_t, 3>, 8> kModes{{
      {0x4000000, 0x2C00000, 0x1400000},
      {0, 0, 0},
      {0x6000000, 0x0C00000, 0x1400000},
      {0x5000000, 0x1C00000, 0x1400000},
      {0x4800000, 0x2400000, 0x1400000},
      {0x2000000, 0x4C00000, 0x1400000},
      {0x7C00000, 0x6400000, 0x2000000},
      {0xB200000, 0x2E00000, 0x2000000},
  }};
  // This check must stay ahead of the next one, which already indexes the table.
  if (mode >= kModes.size()) return fail(KelvoError::invalid("unsupported CTR memory mode " + std::to_string(mode)));
  if (kModes[mode][0] == 0) return fail(KelvoError::invalid("unused CTR memory mode " + std::to_string(mode)));
  return MemoryLayout{mode, kModes[mode][0], kModes[mode][1], kModes[mode][2]};
}

// Nothing compares an entry with the region it goes into. The furthest one used below ends at
// 0x87, well inside the 0x1000 bytes mapped there.
JsonValue initial_value(std::uint64_t offset, std::uint64_t size, std::uint64_t value) {
  return JsonObject{{"offset", offset}, {"size", size}, {"value", value}};
}

// `executable` is fixed to false, so no system region can be marked as code. Empty `values` still
// produce the "initial_values" member, as an empty list.
JsonValue region(std::string_view name, std::uint64_t address, std::uint64_t size, bool writable, JsonArray values) {
  return JsonObject{{"name", name},         {"address", address},   {"mapped_size", size},
                    {"writable", writable}, {"executable", false}, {"initial_values", std::move(values)}};
}

// VRAM, DSP RAM, the configuration memory and the shared page as the game finds them at start.
Result<JsonArray> ctr_system_regions(std::span<const std::uint8_t> exheader) {
  // Four configuration entries, at 0x30, 0x40, 0x44 and 0x48, come from this layout; the others
  // are the same for every title. Mode 0 writes 0, 0x4000000, 0x2C00000 and 0x1400000 there.
  const MemoryLayout m = KELVO_TRY(ctr_memory_layout(exheader));
  JsonArray config{
      initial_value(0x01, 1, 0x3A),
      initial_value(0x03, 1, 2),
      initial_value(0x08, 8, 0x0004013000008002ull),
      initial_value(0x10, 4, 2),
      initial_value(0x14, 1, 1),
      initial_value(0x16, 1, 1),
      initial_value(0x18, 4, 0xF450),
      initial_value(0x30, 4, m.mode),
      initial_value(0x40, 4, m.application),
      initial_value(0x44, 4, m.system),
      initial_value(0x48, 4, m.base),
      initial_value(0x62, 1, 0x3A),
      initial_value(0x63, 1, 2),
      initial_value(0x64, 4, 2),
      initial_value(0x68, 4, 0xF450),
  };
  JsonArray shared{
      initial_value(0x04, 1, 1), initial_value(0x66, 1, 3), initial_value(0x67, 1, 2),
      initial_value(0x85, 1, 0x17), initial_value(0x86, 1, 1),
  };
  return JsonArray{
      region("ctr_vram", 0x1F000000, 0x600000, true, {}),
      region("ctr_dsp_ram", 0x1FF00000, 0x80000, true, {}),
      region("ctr_config_memory", 0x1FF80000, 0x1000, false, std::move(config)),
      region("ctr_shared_page", 0x1FF81000, 0x1000, false, std::move(shared)),
  };
}

// Passes on how many bytes were read. Callers compare that count with what they asked for before
// they look at the buffer.
Result<std::size_t> read_up_to(os::File& file, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                               const fs::path& path) {
  auto got = os::read_exactly_at(file, offset, out, n);
  if (!got) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(got).error()));
  return *got;
}

// The part of the image file that holds Level 3. In both forms built below, offset plus size
// equals the size of the file.
struct ServiceWindow {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A whole IVFC image keeps its Level-3 part at 0x1000; a service view is that part alone.
Result<ServiceWindow> romfs_service_window(const fs::path& path, std::uint64_t size) {
  auto file = os::File::open_read_regular(path);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(file).error()));
  std::uint8_t head[4];
  const std::size_t got = KELVO_TRY(read_up_to(*file, 0, head, 4, path));
  // The count is tested before the bytes, since a shorter read leaves part of `head`
  // uninitialised.
  if (got == 4 && head[0] == 'I' && head[1] == 'V' && head[2] == 'F' && head[3] == 'C') {
    // Must precede the subtraction below, which would otherwise give zero or wrap. An image of
    // 0x5000 bytes yields offset 0x1000 and size 0x4000.
    if (size <= 0x1000) return fail(KelvoError::invalid("raw NCCH RomFS is smaller than its IVFC superblock"));
    std::uint8_t level3[4];
    const std::size_t n = KELVO_TRY(read_up_to(*file, 0x1000, level3, 4, path));
    if (n == 4 && le32(level3, 0) == kLevel3HeaderLength) return ServiceWindow{0x1000, size - 0x1000};
    return fail(KelvoError::invalid("raw NCCH RomFS has no Level-3 header after its IVFC superblock"));
  }
  if (got == 4 && le32(head, 0) == kLevel3HeaderLength) return ServiceWindow{0, size};
  return fail(KelvoError::invalid("RomFS image is neither raw NCCH IVFC nor a Level-3 service view"));
}

struct ExheaderFile {
  std::vector<std::uint8_t> head;  // at most the first 0x400 bytes: every field read
  std::string sha256;              // of the whole file
};

// The whole ExHeader is hashed, but only the part that holds fields is kept: a file passed
// in error can be large, and nothing past 0x400 is needed.
Result<ExheaderFile> read_exheader(const fs::path& path, const kelvo_base::CancelToken& cancel) {
  auto file = os::File::open_read_regular(path);
  const std::string context = "Cannot read " + os::path_to_utf8(path);
  if (!file) return fail(KelvoError::io(context, std::move(file).error()));
  ExheaderFile out;
  kelvo_base::hashing::Sha256 hash;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    // Checked before every read, so that hashing a large file can be stopped between two blocks.
    KELVO_TRY(cancel.check());
    auto r = file->read(buffer.data(), buffer.size());
    if (!r) {
      // An interrupted read is not a failure. The loop starts over and passes the token check on
      // its way, so repeated interruptions cannot hold off a cancel.
      if (r.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io(context, std::move(r).error()));
    }
    if (*r == 0) break;
    hash.update(buffer.data(), *r);
    // Keeps only what `head` still lacks: if the first read gives 0x300 bytes, the next adds at
    // most 0x100, and later ones add none. `head` never exceeds 0x400 bytes, so the subtraction
    // cannot wrap.
    const std::size_t keep = std::min(*r, kExheaderFields - out.head.size());
    out.head.insert(out.head.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  out.sha256 = kelvo_base::hashing::hex(hash.finish());
  return out;
}

struct CodeIdentity {
  std::uint64_t size = 0;
  std::string sha256;
};

// A null `cache` means the file is hashed here. With a cache, the digest comes from it and the
// size from a separate stat.
Result<CodeIdentity> hash_code(const fs::path& path, hash_cache::HashCache* cache,
                               const kelvo_base::CancelToken& cancel) {
  if (cache) {
    const auto s = KELVO_TRY(hash_cache::stat(path));
    return CodeIdentity{s.bytes, KELVO_TRY(cache->digest(path, cancel))};
  }
  const auto id = KELVO_TRY(kelvo_base::hashing::sha256_file(path, cancel));
  return CodeIdentity{id.size, kelvo_base::hashing::hex(id.digest)};
}

// The absolute spelling keeps the manifest's source paths independent of the working folder. A
// path that is not valid Unicode fails here.
Result<std::string> resolved_text(const fs::path& p) { return paths::path_string(KELVO_TRY(paths::resolve(p))); }

// The order of the checks decides which error is seen when several inputs are bad: an unreadable
// code file, for example, is reported before a truncated ExHeader.
Result<JsonObject> build(const fs::path& exheader_path, const fs::path& code_path, const fs::path& romfs_path,
                         hash_cache::HashCache* cache, const kelvo_base::CancelToken& cancel) {
  const ExheaderFile exheader_file = KELVO_TRY(read_exheader(exheader_path, cancel));
  const CodeIdentity code = KELVO_TRY(hash_code(code_path, cache, cancel));
  // From here on `x` covers exactly 0x400 bytes. It is a view into exheader_file, which must live
  // as long as it does.
  if (exheader_file.head.size() < kExheaderFields) return fail(KelvoError::invalid("ExHeader is truncated"));
  const std::span<const std::uint8_t> x(exheader_file.head);

  // This one status supplies the type, the size that bounds the service window, and the file size
  // written to the manifest.
  auto romfs = os::status_follow(romfs_path);
  if (!romfs || romfs->type != os::FileType::Regular) {
    return fail(KelvoError::invalid("RomFS image does not exist: " + KELVO_TRY(paths::path_string(romfs_path))));
  }
  if (romfs->size == 0) return fail(KelvoError::invalid("RomFS image is empty"));
  const ServiceWindow window = KELVO_TRY(romfs_service_window(romfs_path, romfs->size));

  CodeSet sets[3];
  // Offsets of the three address, pages and size triples. These names serve the messages only; the
  // manifest calls the last two "rodata" and "data_bss".
  const std::pair<const char*, std::size_t> names[3] = {{"text", 0x10}, {"ro", 0x20}, {"data", 0x30}};
  for (int i = 0; i < 3; ++i) {
    sets[i] = KELVO_TRY(segment(x, names[i].second));
    const std::string name = names[i].first;
    if (sets[i].address % kPage != 0) return fail(KelvoError::invalid(name + " address is not page aligned"));
    if (sets[i].pages == 0) return fail(KelvoError::invalid(name + " has no physical pages"));
    // The declared size may fall short of the mapped one but not pass it: three pages allow up to
    // 0x3000 bytes.
    if (sets[i].size > sets[i].mapped()) return fail(KelvoError::invalid(name + " code size exceeds mapped pages"));
  }
  const CodeSet& text = sets[0];
  const CodeSet& ro = sets[1];
  const CodeSet& data = sets[2];
  // The code file must hold whole pages, not the declared sizes: 2, 1 and 1 pages require exactly
  // 0x4000 bytes. The file offsets below depend on this.
  const std::uint64_t page_total = text.mapped() + ro.mapped() + data.mapped();
  if (code.size != page_total) {
    return fail(KelvoError::invalid("decompressed code size " + hex_number(code.size) +
                                    " does not match ExHeader page total " + hex_number(page_total)));
  }
  // Together these two checks force the order text, ro, data. Gaps are allowed and so is touching:
  // text at 0x100000 with two pages lets ro start at 0x102000.
  if (text.address + text.mapped() > ro.address) return fail(KelvoError::invalid("text and ro virtual ranges overlap"));
  if (ro.address + ro.mapped() > data.address) return fail(KelvoError::invalid("ro and data virtual ranges overlap"));

  const std::uint64_t stack_size = KELVO_TRY(u32_at(x, 0x1C));
  const std::uint64_t bss_size = KELVO_TRY(u32_at(x, 0x3C));
  if (stack_size == 0 || stack_size % kPage != 0) {
    return fail(KelvoError::invalid("main stack size is zero or not page aligned"));
  }
  // Rounds up to whole pages: 0x1234 becomes 0x2000, 0x1000 stays, and 0 stays 0. The 64-bit
  // operands keep the addition from wrapping.
  const std::uint64_t bss_mapped = (bss_size + kPage - 1) / kPage * kPage;
  const std::uint64_t image_end = data.address + data.mapped() + bss_mapped;
  // The first test guards the subtraction in the second. Since `>=` is used and both sides are
  // page multiples, at least one free page remains: with a 0x4000 stack, an image ending at
  // 0x0FFFC000 is refused and one ending at 0x0FFFB000 passes.
  if (stack_size > kStackTop || image_end >= kStackTop - stack_size) {
    return fail(KelvoError::invalid("process image collides with the main stack"));
  }
  const std::uint64_t stack_base = kStackTop - stack_size;
  const std::string name = KELVO_TRY(ascii_name(x));

  // File offsets are running sums of mapped sizes: 2, 1 and 1 pages give 0, 0x2000 and 0x3000. The
  // BSS shares the data segment as a tail with no bytes in the file, so only there does
  // mapped_size exceed file_size.
  JsonArray segments{
      JsonObject{{"name", "text"}, {"address", text.address}, {"mapped_size", text.mapped()},
                 {"declared_code_size", text.size}, {"file_offset", 0}, {"file_size", text.mapped()},
                 {"writable", false}, {"executable", true}},
      JsonObject{{"name", "rodata"}, {"address", ro.address}, {"mapped_size", ro.mapped()},
                 {"declared_code_size", ro.size}, {"file_offset", text.mapped()}, {"file_size", ro.mapped()},
                 {"writable", false}, {"executable", false}},
      JsonObject{{"name", "data_bss"}, {"address", data.address}, {"mapped_size", data.mapped() + bss_mapped},
                 {"declared_code_size", data.size}, {"file_offset", text.mapped() + ro.mapped()},
                 {"file_size", data.mapped()}, {"writable", true}, {"executable", false}},
  };
  const MemoryLayout memory = KELVO_TRY(ctr_memory_layout(x));
  JsonArray regions = KELVO_TRY(ctr_system_regions(x));
  // What the process occupies at the start, without the heaps. Four code pages, a BSS of 0x1234
  // and a stack of 0x4000 add up to 0xA000.
  const std::uint64_t committed = text.mapped() + ro.mapped() + data.mapped() + bss_mapped + stack_size;

  std::string exheader_text = KELVO_TRY(resolved_text(exheader_path));
  std::string code_text = KELVO_TRY(resolved_text(code_path));
  std::string romfs_text = KELVO_TRY(resolved_text(romfs_path));
  JsonObject source{
      {"exheader_path", std::move(exheader_text)},
      {"exheader_sha256", exheader_file.sha256},
      {"code_bin_path", std::move(code_text)},
      {"code_bin_sha256", code.sha256},
      {"code_bin_size", code.size},
      {"romfs_image_path", std::move(romfs_text)},
      {"romfs_image_file_size", romfs->size},
      {"romfs_service_offset", window.offset},
      {"romfs_service_size", window.size},
      {"layout_authority", kLayoutAuthority},
  };
  // Execution starts at the first byte of text. The two ten-entry resource lists match by
  // position, so their order must not change: the second entries set the application memory
  // against the bytes already committed.
  JsonObject process{
      {"name", name},
      {"entrypoint", text.address},
      {"page_size", kPage},
      {"bss_declared_size", bss_size},
      {"bss_mapped_size", bss_mapped},
      {"segments", std::move(segments)},
      {"system_regions", std::move(regions)},
      {"resource_limit",
       JsonObject{{"limit_values", JsonArray{24, memory.application, 32, 32, 32, 8, 8, 16, 2, 0}},
                  {"initial_values", JsonArray{0, committed, 1, 0, 0, 0, 0, 0, 0, 0}}}},
      {"linear_heap", JsonObject{{"base_address", kLinearHeapBase}, {"size", memory.application}}},
      {"heap", JsonObject{{"base_address", kHeapBase}, {"size", kHeapSize}}},
  };
  // stack_base_address is the low end; adding stack_size gives 0x10000000 again. The priority is
  // the ExHeader byte at 0x20F, passed on unchecked.
  JsonObject thread{
      {"stack_base_address", stack_base},
      {"stack_size", stack_size},
      {"tls_base_address", kTlsBase},
      {"tls_size", 0x1000},
      {"thread_pointer", kTlsBase},
      {"argument0", 0},
      {"initial_cpsr", 0x10},
      {"initial_fpscr", 0x03C00010},
      {"priority", x[0x20F]},
  };
  return JsonObject{{"format", kFormat},
                    {"source", std::move(source)},
                    {"process", std::move(process)},
                    {"primary_thread", std::move(thread)}};
}

}  // namespace

// Reads the whole code file on every call, as no digest is remembered.
Result<JsonObject> build_manifest(const fs::path& exheader, const fs::path& code, const fs::path& romfs,
                                  const kelvo_base::CancelToken& cancel) {
  return build(exheader, code, romfs, nullptr, cancel);
}

// The cache is only borrowed for the call.
Result<JsonObject> build_manifest(const fs::path& exheader, const fs::path& code, const fs::path& romfs,
                                  hash_cache::HashCache& cache, const kelvo_base::CancelToken& cancel) {
  return build(exheader, code, romfs, &cache, cancel);
}

}  // namespace kelvo_prepare::process_manifest
