// Steps of the fake outside program for the shader tools and the device helper:
//   write-json OPTION TEXT       write TEXT to the file named after OPTION, with every
//                                "@{--opt}" in it replaced by the argument after --opt as a
//                                JSON string body (backslashes and quotes escaped)
//   write-in OPTION NAME TEXT    write TEXT to NAME in the folder named after OPTION, creating
//                                the folder
//   pack OPTION SCHEMA MODULES BYTES
//                                write a portable shader pack of BYTES bytes to the file named
//                                after OPTION: its 24-byte header (magic, version 1, SCHEMA,
//                                MODULES, reserved 0) and zeros after it
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_runtime_steps.hpp"
#include "fixtures/shader_pack.hpp"

namespace fake_runtime {

namespace {

std::string json_body(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string substituted(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = text.find("@{", i);
    if (start == std::string::npos) break;
    const auto end = text.find('}', start);
    if (end == std::string::npos) break;
    out += text.substr(i, start - i);
    out += json_body(option_value(text.substr(start + 2, end - start - 2)));
    i = end + 1;
  }
  out += text.substr(i);
  return out;
}

void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace

bool shader_step(const std::string& step, const std::string& first, const std::string& second) {
  if (step == "write-json") {
    put_file(path_of(option_value(first)), substituted(unescape_text(second)));
    return true;
  }
  if (step == "write-in") {
    const auto sp = second.find(' ');
    const std::string name = second.substr(0, sp);
    const std::string text = sp == std::string::npos ? "" : second.substr(sp + 1);
    const std::filesystem::path folder = path_of(option_value(first));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    put_file(folder / path_of(name), unescape_text(text));
    return true;
  }
  if (step == "pack") {
    std::istringstream in(second);
    std::uint64_t schema = 0, modules = 0, bytes = 0;
    in >> schema >> modules >> bytes;
    put_file(path_of(option_value(first)),
             kelvo_fixtures::portable_shader_pack(static_cast<std::uint32_t>(schema), static_cast<std::uint32_t>(modules),
                                                  static_cast<std::size_t>(bytes)));
    return true;
  }
  return false;
}

}  // namespace fake_runtime
