// The platform-neutral parts of the HTTPS client: redirect targets and the environment's proxy.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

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

TEST(HttpsEnvironmentProxy, ReadsTheVariablesAsLibcurlDoes) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env env;
    const char* host;
    std::optional<std::string> want;  // "host port user password"; none: no proxy
  };
  const Case cases[] = {
      {"nothing set", {}, "a.example", std::nullopt},
      {"https_proxy first", {{"https_proxy", "http://p1:3128"}, {"HTTPS_PROXY", "p2:1"}, {"all_proxy", "p3:1"}},
       "a.example", "p1 3128  "},
      {"an empty value is skipped", {{"https_proxy", ""}, {"ALL_PROXY", "p3"}}, "a.example", "p3 1080  "},
      {"HTTP_PROXY is not for HTTPS", {{"http_proxy", "p:1"}, {"HTTP_PROXY", "p:1"}}, "a.example", std::nullopt},
      {"credentials, decoded", {{"HTTPS_PROXY", "HTTP://us%40er:p%3Ass@proxy.example:8080/ignored"}}, "a.example",
       "proxy.example 8080 us@er p:ss"},
      {"IPv6 proxy", {{"https_proxy", "[::1]:9"}}, "a.example", "[::1] 9  "},
      {"no_proxy names the host", {{"https_proxy", "p:1"}, {"no_proxy", "b.example, A.Example"}}, "a.example.",
       std::nullopt},
      {"no_proxy covers subdomains", {{"https_proxy", "p:1"}, {"no_proxy", ".example"}}, "cdn.a.example",
       std::nullopt},
      {"no_proxy is not a text suffix", {{"https_proxy", "p:1"}, {"no_proxy", "example"}}, "badexample",
       "p 1  "},
      {"no_proxy before NO_PROXY", {{"https_proxy", "p:1"}, {"no_proxy", "b.example"}, {"NO_PROXY", "a.example"}},
       "a.example", "p 1  "},
      {"NO_PROXY alone", {{"https_proxy", "p:1"}, {"NO_PROXY", "a.example"}}, "a.example", std::nullopt},
      {"no_proxy star", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "a.example", std::nullopt},
      {"an IP address only itself", {{"https_proxy", "p:1"}, {"no_proxy", "0.0.1"}}, "10.0.0.1", "p 1  "},
      {"an IPv6 address", {{"https_proxy", "p:1"}, {"no_proxy", "::1"}}, "[::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.env.find(std::string(name));
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const auto got = kelvo_base::os::https_environment_proxy(c.host, lookup);
    ASSERT_TRUE(got) << got.error();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const auto& p = **got;
    EXPECT_EQ(p.host + " " + std::to_string(p.port) + " " + p.user + " " + p.password, *c.want);
  }
}

TEST(HttpsEnvironmentProxy, RefusesWhatItCannotUse) {
  for (const char* value : {"socks5://p:1080", "https://p:443", "http://:8080", "p:0", "p:65536", "p:8o", "[::1"}) {
    SCOPED_TRACE(value);
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HTTPS_PROXY") return std::string(value);
      return std::nullopt;
    };
    const auto got = kelvo_base::os::https_environment_proxy("a.example", lookup);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(value), std::string::npos) << got.error();
  }
}

}  // namespace
