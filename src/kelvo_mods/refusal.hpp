#pragma once
// The RomFS overlay work ends in a result, a refusal or an error. A refusal is a plain English
// sentence saying why this game data or these replacements cannot take an overlay: callers
// report it and go on with the native files. An error (KelvoError, the outer layer) stops them.
#include <expected>
#include <string>

#include "kelvo_base/error.hpp"

namespace kelvo_mods::overlay {

struct Refusal {
  std::string sentence;
};

// A value or a refusal; wrapped in kelvo_base::Result where errors are possible as well.
template <class T>
using Refusable = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(std::string sentence) {
  return std::unexpected<Refusal>(Refusal{std::move(sentence)});
}

// The refusal as the outcome of an operation that may also fail with an error.
template <class T>
kelvo_base::Result<Refusable<T>> refused(Refusal refusal) {
  return Refusable<T>(std::unexpected<Refusal>(std::move(refusal)));
}
template <class T>
kelvo_base::Result<Refusable<T>> refused(std::string sentence) {
  return refused<T>(Refusal{std::move(sentence)});
}

}  // namespace kelvo_mods::overlay
