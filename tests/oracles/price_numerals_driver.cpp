// Reads one JSON text per line from standard input and prints, per line, what the price plan
// makes of it as a message's only text run: {"currency": whether the text begins with a currency
// word, "priced": the text with its price numerals doubled, or null, "changes": the count,
// "error": the failure, or null}. For price_numerals_oracle.py.
#include <cstdio>
#include <iostream>
#include <string>

#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_base/legacy_json.hpp"

int main() {
  namespace mm = kelvo_assets::mm3d_messages;
  using kelvo_base::JsonObject;
  using kelvo_base::JsonValue;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto parsed = kelvo_base::legacy_json::parse(line);
    if (!parsed || !parsed->value.is_string()) {
      std::fprintf(stderr, "not a JSON text: %s\n", line.c_str());
      return 2;
    }
    const std::string& text = *parsed->value.as_string();
    JsonObject out;
    out.append_new("currency", JsonValue(mm::currency(text)));
    const auto priced = mm::price_tokens({mm::Text{text}, mm::Control{mm::kTerminator, {}}}, nullptr);
    if (priced) {
      out.append_new("priced", JsonValue(std::get<mm::Text>(priced->tokens.front()).text));
      out.append_new("changes", JsonValue(priced->changes));
      out.append_new("error", JsonValue(nullptr));
    } else {
      out.append_new("priced", JsonValue(nullptr));
      out.append_new("changes", JsonValue(0));
      out.append_new("error", JsonValue(priced.error().message));
    }
    std::fputs(kelvo_base::legacy_json::compact_line_bytes(JsonValue(std::move(out))).c_str(), stdout);
  }
  return 0;
}
