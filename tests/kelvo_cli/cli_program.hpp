#pragma once
// The ostrelin-kelvo of this build, started as a child process with an argument list. For the
// test programs that are given its file name as KELVO_CLI_EXECUTABLE_NAME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "support/build_tree.hpp"
#include "support/run_program.hpp"

#ifndef KELVO_CLI_EXECUTABLE_NAME
#error "KELVO_CLI_EXECUTABLE_NAME must name the built ostrelin-kelvo"
#endif

namespace kelvo_cli_test {

// The program as this test program must name it (under Wine, on drive Z:).
inline std::filesystem::path cli_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + KELVO_CLI_EXECUTABLE_NAME);
}

inline kelvo_test::ProgramRun run_cli(const std::vector<std::string>& args, const std::string& stdin_bytes = "") {
  return kelvo_test::run_program(cli_program(), args, stdin_bytes);
}

// A run that prints one JSON object on standard output, with that object read back.
struct CliDocument {
  int status = -1;
  kelvo_base::JsonObject doc;  // empty when the output is not a JSON object
  std::string out, err;
};

// A failed expectation when standard output is not a JSON object.
inline CliDocument run_cli_document(const std::vector<std::string>& args) {
  const auto run = run_cli(args);
  CliDocument printed;
  printed.status = run.status;
  printed.out = run.out;
  printed.err = run.err;
  auto doc = kelvo_base::legacy_json::load_object(run.out);
  EXPECT_TRUE(doc.has_value()) << run.out << run.err;
  if (doc) printed.doc = std::move(*doc);
  return printed;
}

}  // namespace kelvo_cli_test
