/*
 * Joins a stored "/"-separated text to a root piece by piece, testing each piece before it is
 * appended. The test is purely textual and does not look at links on disk.
 */
#include "kelvo_catalog/paths.hpp"

#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_catalog::paths {

namespace {

// The same pieces are refused on every host, so a stored text does not depend on where it is read.
// On Windows, appending a piece such as "C:" could replace the root.
bool unsafe_piece(std::string_view piece) {
  return piece == ".." || piece.find('\\') != std::string_view::npos || piece.find(':') != std::string_view::npos;
}

}  // namespace

kelvo_base::Result<std::filesystem::path> join_posix(const std::filesystem::path& root, std::string_view relative) {
  auto refuse = [&] {
    return kelvo_base::fail(kelvo_base::KelvoError::invalid("unsafe relative path: " + kelvo_base::pyvalue::repr_str(relative)));
  };
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return refuse();
  std::filesystem::path out = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string_view piece = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (unsafe_piece(piece)) return refuse();
    // An empty piece is still appended, so "a/" keeps its trailing separator.
    if (piece != ".") out /= kelvo_base::os::path_from_utf8(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace kelvo_catalog::paths
