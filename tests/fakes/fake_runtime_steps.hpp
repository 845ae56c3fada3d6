#pragma once
// The steps of the fake outside program that live in sources of their own, and the few
// helpers of fake_runtime.cpp they use.
#include <filesystem>
#include <string>

namespace fake_runtime {

// TEXT with the escapes \\ \n \r \t \xHH resolved.
std::string unescape_text(const std::string& text);
// The argument after OPTION, or empty.
std::string option_value(const std::string& option);
// A UTF-8 text as a path.
std::filesystem::path path_of(const std::string& text);

// The steps of the shader tools and the device helper (fake_runtime_shaders.cpp); false when
// the step is not one of theirs.
bool shader_step(const std::string& step, const std::string& first, const std::string& second);

// The steps of the interior-sun prebuild (fake_runtime_sun.cpp), `rest` being the line after
// the step word; false when the step is not one of theirs.
bool sun_step(const std::string& step, const std::string& rest);

}  // namespace fake_runtime
