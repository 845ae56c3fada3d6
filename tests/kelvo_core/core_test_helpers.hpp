#pragma once
// Small helpers that many installation tests use: one definition, so that tests compiled in one
// unit do not define them twice.
#include <filesystem>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/temp_dir.hpp"

namespace core_test {

// The path as the path functions resolve it; the path must resolve.
inline std::filesystem::path resolved(const std::filesystem::path& p) { return *kelvo_prepare::paths::resolve(p); }

// Writes the text, creating the folders above it.
inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  kelvo_test::write_file(p, text);
}

// Appends to the file, so that its digest changes.
inline void change(const std::filesystem::path& p) { kelvo_test::write_file(p, kelvo_test::read_file(p) + " changed"); }

// A member of a document by its dotted path: a text as itself, anything else as compact JSON,
// "<missing>" when absent and "<not an object>" when a step is not an object.
inline std::string member(const kelvo_base::JsonObject& doc, const std::string& path) {
  const kelvo_base::JsonObject* o = &doc;
  std::string rest = path;
  for (;;) {
    const auto dot = rest.find('.');
    const auto* v = o->find(rest.substr(0, dot));
    if (!v) return "<missing>";
    if (dot == std::string::npos) return v->as_string() ? *v->as_string() : kelvo_base::legacy_json::dumps(*v, {});
    if (!v->as_object()) return "<not an object>";
    o = v->as_object();
    rest = rest.substr(dot + 1);
  }
}

}  // namespace core_test
