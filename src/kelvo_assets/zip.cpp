#include "kelvo_assets/zip.hpp"

#include "kelvo_base/zip_reader.hpp"

#include <algorithm>
#include <stdexcept>

namespace kelvo_assets::zip {

namespace {

constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kDosDate1980 = 0x0021;  // 1 January 1980; the time field stays 0
constexpr std::uint32_t kExternalAttributes = 0x01800000;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) { out.insert(out.end(), name.begin(), name.end()); }

// Room for `more` bytes. A large member gets a quarter more than it needs, so that the small
// members after it and the central directory fit without copying the archive again; small
// members grow the buffer geometrically.
void reserve_for(std::vector<std::uint8_t>& bytes, std::size_t more) {
  const std::size_t needed = bytes.size() + more;
  if (needed <= bytes.capacity()) return;
  bytes.reserve(std::max(needed + needed / 4 + 65536, 2 * bytes.capacity()));
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  return kelvo_base::zip::crc32_update(0, data.data(), data.size());
}

std::optional<std::string> add_limit_fault(std::string_view name, std::uint64_t data_size, std::uint64_t archive_size,
                                           std::size_t members) {
  for (unsigned char c : name) {
    if (c > 0x7F) return "stored ZIP member names are ASCII";
  }
  if (name.size() > kMaxNameBytes) return "stored ZIP member names are at most 65,535 bytes";
  if (data_size > kMaxMemberBytes) return "member below 4 GiB";
  if (archive_size > kMaxArchiveBytes) return "archive below 4 GiB";
  if (members >= kMaxMembers) return "stored ZIP archives hold at most 65,535 members";
  return std::nullopt;
}

void StoredZip::add(std::string_view name, std::span<const std::uint8_t> data) {
  if (auto fault = add_limit_fault(name, data.size(), bytes_.size(), entries_.size())) throw std::logic_error(*fault);
  Entry entry;
  entry.name = std::string(name);
  entry.crc = crc32(data);
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.offset = static_cast<std::uint32_t>(bytes_.size());

  reserve_for(bytes_, 30 + name.size() + data.size());

  put32(bytes_, 0x04034B50);
  put16(bytes_, kZipVersion);
  put16(bytes_, 0);  // flags
  put16(bytes_, 0);  // stored
  put16(bytes_, 0);  // time
  put16(bytes_, kDosDate1980);
  put32(bytes_, entry.crc);
  put32(bytes_, entry.size);
  put32(bytes_, entry.size);
  put16(bytes_, static_cast<std::uint16_t>(name.size()));
  put16(bytes_, 0);  // extra field length
  put_name(bytes_, name);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  entries_.push_back(std::move(entry));
}

void StoredZip::add(std::string_view name, std::string_view data) {
  add(name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::vector<std::uint8_t> StoredZip::finish() && {
  const std::uint64_t directory_offset = bytes_.size();
  std::size_t directory_bytes = 0;
  for (const Entry& e : entries_) directory_bytes += 46 + e.name.size();
  // The end record must be able to name where the directory starts and how long it is.
  if (directory_offset + directory_bytes > kMaxArchiveBytes) throw std::logic_error("archive below 4 GiB");
  reserve_for(bytes_, directory_bytes + 22);
  for (const Entry& e : entries_) {
    put32(bytes_, 0x02014B50);
    bytes_.push_back(static_cast<std::uint8_t>(kZipVersion));  // made by: specification version
    bytes_.push_back(0);                                        // made by: host system
    put16(bytes_, kZipVersion);
    put16(bytes_, 0);  // flags
    put16(bytes_, 0);  // stored
    put16(bytes_, 0);  // time
    put16(bytes_, kDosDate1980);
    put32(bytes_, e.crc);
    put32(bytes_, e.size);
    put32(bytes_, e.size);
    put16(bytes_, static_cast<std::uint16_t>(e.name.size()));
    put16(bytes_, 0);  // extra field length
    put16(bytes_, 0);  // comment length
    put16(bytes_, 0);  // disk number start
    put16(bytes_, 0);  // internal attributes
    put32(bytes_, kExternalAttributes);
    put32(bytes_, e.offset);
    put_name(bytes_, e.name);
  }
  put32(bytes_, 0x06054B50);
  put16(bytes_, 0);
  put16(bytes_, 0);
  put16(bytes_, static_cast<std::uint16_t>(entries_.size()));
  put16(bytes_, static_cast<std::uint16_t>(entries_.size()));
  put32(bytes_, static_cast<std::uint32_t>(directory_bytes));
  put32(bytes_, static_cast<std::uint32_t>(directory_offset));
  put16(bytes_, 0);  // comment length
  entries_.clear();
  return std::move(bytes_);
}

}  // namespace kelvo_assets::zip
