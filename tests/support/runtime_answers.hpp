#pragma once
// What a playable runtime prints for the queries an install asks of it, for the tests that
// stand in for the runtime (in process, or through the fake program's scenario).
#include <string>

namespace kelvo_test {

// "--product-info" and "--verify-title-plugin": the playable runtime's product document, with
// the title plugin loaded.
inline constexpr const char* kRuntimeProductInfo =
    R"({"format": "ostrelin_product_info_v1", "runtime": "dir3o_native_game", "whole_aot_plugin_abi": 2, )"
    R"("capabilities": {"nri": true, "f1": true, "topscreen": true}, "titles": ["dir3o", "mm3d"], )"
    R"("default_config": {"Graphics": {"Preset": "Enhanced", "FrameRate": {"Mode": "Interpolatedx2"}}}, )"
    R"("private_title_loaded": true})";

// "--game-language-info": two languages, English chosen by the runtime.
inline constexpr const char* kRuntimeGameLanguages =
    R"({"format": "ostrelin_game_language_v1", "available": [{"code": "en", "label": "English", "system_id": 1},)"
    R"( {"code": "de", "label": "Deutsch", "system_id": 3}], "selected": "en"})";

// A fake program scenario that answers both queries, each when it is asked, and an
// interior-sun prebuild that falls back for the one room it finds.
inline std::string runtime_answers_scenario() {
  return std::string("on --product-info out ") + kRuntimeProductInfo + "\\n\non --verify-title-plugin out " +
         kRuntimeProductInfo + "\\n\non --game-language-info out " +
         kRuntimeGameLanguages +
         "\\n\non --prebuild-interior-sun sun-entry {\"status\": \"fallback\", \"reason\": \"no window\"}\n"
         "on --prebuild-interior-sun sun-manifest \"precomputed\": 0, \"fallback\": 1\n";
}

}  // namespace kelvo_test
