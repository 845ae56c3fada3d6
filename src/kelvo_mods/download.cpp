/*
 * Tries the given sources one after another and returns the stored path of the first body that
 * matches the contract's size and hash. download_archive picks the address list, wraps the
 * caller's write check so that its refusal can be told from a source's failure, and folds the
 * errors into one when no source delivers. An attempt runs in download_from_source: check the
 * address, ask for permission, make a part file, open the response, then hash and write chunk by
 * chunk before keep_archive takes the file. Nothing of a body carries over between attempts, so
 * the next source starts again from zero bytes.
 */
#include "kelvo_mods/download.hpp"

#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_mods/catalog.hpp"

namespace kelvo_mods::download {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// Shared by the error visitor and both redirect checks, so the sentence is the same whether the
// transport refused the hop or the final address is not HTTPS.
constexpr std::string_view kInsecureRedirect = "Download redirected to an insecure URL";

struct DownloadMessageText {
  std::string operator()(const HttpStatusError& e) const {
    std::string text = "HTTP Error " + std::to_string(e.status);
    if (!e.detail.empty()) text += ": " + e.detail;
    return text;
  }
  std::string operator()(const HttpTransportError& e) const { return e.text; }
  std::string operator()(const HttpInsecureRedirect&) const { return std::string(kInsecureRedirect); }
};

// One source: stream the body into a fresh ".part" file and store it when it matches.
// The temporary file is removed on every failure, since `temp` discards it when dropped.
Result<fs::path> download_from_source(const fs::path& data_root, const catalog::CataloguedArchive& archive,
                                      const archive::ArchiveContract& contract, const std::string& address,
                                      Downloader& downloader, const ProgressFn& progress,
                                      const kelvo_base::CancelToken& cancel, const archive::WriteCheck& may_write) {
  // Refused before the part file is made, so a bad address costs neither a file nor a request.
  if (insecure_url(address)) return kelvo_base::fail(KelvoError::invalid("Download URL is not HTTPS"));
  KELVO_TRY(may_write());
  auto temp = KELVO_TRY(archive::part_file(data_root));

  HttpRequest request;
  request.url = address;
  request.user_agent = std::string(kUserAgent);
  request.timeout = kTimeout;
  auto opened = downloader.open(request);
  if (!opened) {
    // The kind chosen here matters later: download_archive compares the kinds of all failures to
    // decide what the combined error keeps.
    if (std::holds_alternative<HttpInsecureRedirect>(opened.error())) {
      return kelvo_base::fail(KelvoError::invalid(std::string(kInsecureRedirect)));
    }
    return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed, http_error_message(opened.error())));
  }
  HttpResponse response = std::move(*opened);
  // The transport may have followed redirects, so the address it ended at is checked before the
  // first byte is read.
  if (insecure_url(response.url)) return kelvo_base::fail(KelvoError::invalid(std::string(kInsecureRedirect)));

  kelvo_base::hashing::Sha256 sha;
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    KELVO_TRY(cancel.check());
    auto got = response.body->read(buffer.data(), buffer.size());
    if (!got) {
      // An interrupted read is no failure: the loop goes back through the cancel check and reads
      // again, with the total and the hash unchanged.
      if (got.error().klass == kelvo_base::os::IoClass::Interrupted) continue;
      return kelvo_base::fail(KelvoError::io("Download failed", std::move(got).error()));
    }
    // Zero bytes mean the end of the body; whether it came too early is decided by the size
    // comparison after the loop.
    if (*got == 0) break;
    // Counted before the write: with a contract of 100 bytes, chunks of 60 and 50 give 110, so the
    // second one fails and at most 100 bytes reach the part file.
    total += *got;
    // The chunk that carries the total past the contract is refused unwritten.
    if (total > contract.bytes) return kelvo_base::fail(too_large(archive));
    sha.update(buffer.data(), *got);
    if (auto written = temp.write_all(std::string_view(buffer.data(), *got)); !written) {
      return kelvo_base::fail(KelvoError::io("Cannot write the download", std::move(written).error()));
    }
    if (progress) progress(total, contract.bytes);
  }
  if (auto flushed = temp.flush(); !flushed) {
    return kelvo_base::fail(KelvoError::io("Cannot write the download", std::move(flushed).error()));
  }
  // A short body already fails on its size. The hashes are compared as text, so contract.sha256
  // must use the letter case that hashing::hex produces.
  if (total != contract.bytes || kelvo_base::hashing::hex(sha.finish()) != contract.sha256) {
    return kelvo_base::fail(KelvoError::make(
        ErrorKind::ArtifactIntegrity, "the file is not the " + archive.title() + " " + archive.version() + " archive"));
  }
  kelvo_base::kill_point::reach("download.received");
  // Asked again because the answer may have changed during a long transfer; a refusal here drops
  // the finished part file.
  KELVO_TRY(may_write());
  return archive::keep_archive(std::move(temp), data_root, contract);
}

}  // namespace

std::string http_error_message(const HttpError& error) { return std::visit(DownloadMessageText{}, error); }

bool insecure_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return true;
  // UTF-8 continuation bytes look like 10xxxxxx: 0xA9 masked with 0xC0 gives 0x80 and is refused,
  // while 'e' (0x65) gives 0x40 and passes. The size test keeps the index in range for a bare
  // scheme.
  if (url.size() > scheme.size() && (static_cast<unsigned char>(url[scheme.size()]) & 0xC0) == 0x80) return true;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return true;
  }
  return false;
}

KelvoError too_large(const catalog::CataloguedArchive& archive) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, "the file is larger than " + archive.title() + " " +
                                                            archive.version() +
                                                            ": the source may offer another release");
}

Result<fs::path> download_archive(const fs::path& data_root, const catalog::CataloguedArchive& archive,
                                  const archive::ArchiveContract& contract,
                                  const std::optional<std::vector<std::string>>& sources, Downloader& downloader,
                                  const ProgressFn& progress, const MessageFn& message,
                                  const kelvo_base::CancelToken& cancel, const archive::WriteCheck& may_write) {
  // A given but empty list does not fall back to the archive's own addresses; it ends in the error
  // below. That return also guarantees that errors.front() has an element later.
  const std::vector<std::string>& addresses = sources ? *sources : archive.downloads();
  if (addresses.empty()) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed, "no download source is configured")
                                .with_subject(kelvo_base::Subject::OptionalEnhancement)
                                .with_operation(kelvo_base::ErrorOperation::OptionalDownload));
  }
  // A refusal of the caller's check is the download's answer, not one source's failure.
  bool refused = false;
  // Without the flag a refusal would look like any other error and the next source would be tried.
  // A missing check counts as permission, so download_from_source can call this one
  // unconditionally.
  const archive::WriteCheck checked = [&]() -> kelvo_base::Status {
    if (!may_write) return {};
    kelvo_base::Status allowed = may_write();
    refused = !allowed;
    return allowed;
  };
  std::vector<std::string> failures;
  std::vector<KelvoError> errors;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    auto stored = download_from_source(data_root, archive, contract, address, downloader, progress, cancel, checked);
    if (stored) return stored;
    KelvoError error = std::move(stored).error();
    // Both answers concern the whole download, so they are returned unchanged and the failures of
    // earlier sources are dropped.
    if (error.kind == ErrorKind::Cancelled || refused) return kelvo_base::fail(std::move(error));
    failures.push_back(address + ": " + error.message);
    if (i + 1 < addresses.size() && message) {
      message("Download from " + address + " failed (" + error.message + "); trying the next source...");
    }
    // Moved last, since the failure text and the message above still read the error.
    errors.push_back(std::move(error));
  }

  std::string joined;
  for (const auto& entry : failures) {
    if (!joined.empty()) joined += "; ";
    joined += entry;
  }
  const KelvoError& first = errors.front();
  bool same_kind = true;
  for (const auto& e : errors) same_kind = same_kind && e.kind == first.kind;
  KelvoError combined;
  combined.message = std::move(joined);
  // Two PreparationFailed errors keep that kind with the first one's OS code and reason.
  // PreparationFailed followed by ArtifactIntegrity gives PreparationFailed without them, as one
  // source's details would not describe the other.
  if (same_kind) {
    combined.kind = first.kind;
    combined.os_code = first.os_code;
    combined.reason = first.reason;
    combined.operation = first.operation.value_or(kelvo_base::ErrorOperation::OptionalDownload);
    combined.subject = first.subject.value_or(kelvo_base::Subject::OptionalEnhancement);
  } else {
    combined.kind = ErrorKind::PreparationFailed;
    combined.operation = kelvo_base::ErrorOperation::OptionalDownload;
    combined.subject = kelvo_base::Subject::OptionalEnhancement;
  }
  return kelvo_base::fail(std::move(combined));
}

}  // namespace kelvo_mods::download
