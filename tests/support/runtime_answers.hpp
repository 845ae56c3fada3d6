#pragma once
// What a playable runtime prints for the queries an install asks of it, for the tests that
// stand in for the runtime (in process, or through the fake program's scenario). The answers
// themselves are the fixtures' (the demo's runtime gives the same).
#include <string>
#include <string_view>

#include "fixtures/runtime_answers.hpp"

namespace kelvo_test {

using kelvo_fixtures::kRuntimeGameLanguages;
using kelvo_fixtures::kRuntimeProductInfo;

// A fake program scenario that answers both queries, each when it is asked, and an
// interior-sun prebuild that falls back for the one room it finds.
inline std::string runtime_answers_scenario() {
  // The scenario's "out" text takes backslash escapes of its own: the answers' are doubled.
  const auto out_text = [](std::string_view answer) {
    std::string text;
    for (char c : answer) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text + "\\n";
  };
  return "on --product-info out " + out_text(kRuntimeProductInfo) + "\non --verify-title-plugin out " +
         out_text(kRuntimeProductInfo) + "\non --game-language-info out " + out_text(kRuntimeGameLanguages) +
         "\non --prebuild-interior-sun sun-entry {\"status\": \"fallback\", \"reason\": \"no window\"}\n"
         "on --prebuild-interior-sun sun-manifest \"precomputed\": 0, \"fallback\": 1\n";
}

}  // namespace kelvo_test
