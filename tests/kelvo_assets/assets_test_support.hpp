#pragma once
// Helpers shared by the asset tests: JSON from text, checks of a failure's fields, and a probe
// of the largest single allocation made while a piece of code runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "support/json_print.hpp"
#include "support/plain_failure.hpp"

namespace assets_test {

using kelvo_base::ErrorKind;

using kelvo_test::json;
using kelvo_test::object;

using kelvo_test::fails_plainly;
using kelvo_test::is_plain_failure;

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> to_bytes(std::string_view text);

// The largest size passed to operator new since the last reset (this test program replaces the
// global operator new to record it).
// Every entry below `root`, links not followed: "/"-separated relative path to its kind, and for
// files and folders their last-write time and for files the SHA-256 of their bytes. Equal states
// before and after a call show that it wrote, created, replaced and deleted nothing there.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root);
// Gives the root and every file and folder below it (not links) one old last-write time, so that
// a rewrite with the same bytes still changes the tree's state.
void age_tree(const std::filesystem::path& root);

void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace assets_test
