// Resolving a redirect's Location against the address that answered with it.
#include <gtest/gtest.h>

#include "kelvo_base/os/https.hpp"

namespace {

TEST(HttpsRedirectTarget, ResolvesEveryFormOfReference) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  };
  const Case cases[] = {
      {"https://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y", "HTTP://b.example/z", "HTTP://b.example/z"},
      {"https://a.example/x/y", "//b.example:8443/z", "https://b.example:8443/z"},
      {"https://a.example:444/x/y?q=1", "/z?r=2", "https://a.example:444/z?r=2"},
      {"https://a.example/x/y?q=1", "z", "https://a.example/x/z"},
      {"https://a.example/x/y/", "z", "https://a.example/x/y/z"},
      {"https://a.example", "z", "https://a.example/z"},
      {"https://a.example/x/y", "?r=2", "https://a.example/x/y?r=2"},
      {"https://a.example/x/y/w", "../z", "https://a.example/x/z"},
      {"https://a.example/x/y", "../../../z", "https://a.example/z"},
      {"https://a.example/x/y", "./z/./w/..", "https://a.example/x/z/"},
      {"https://a.example/x/y#top", "z#part", "https://a.example/x/z"},
      {"https://a.example/x?q=/p/", "z", "https://a.example/z"},
      // A reference whose first segment holds a colon after a character a scheme cannot have
      // is a path, not an address.
      {"https://a.example/x/y", "a_b:c", "https://a.example/x/a_b:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    EXPECT_EQ(kelvo_base::os::https_redirect_target(c.base, c.location), c.want);
  }
}

}  // namespace
