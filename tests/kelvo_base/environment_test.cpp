/*
 * Exercises reading process environment variables as UTF-8 text through an optional result. Values
 * are set, read back with environment_variable and compared, so an empty value, a missing variable
 * and undecodable bytes can be told apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo_base/os/environment.hpp"
#include "support/scoped_env.hpp"

namespace os = kelvo_base::os;

TEST(EnvironmentVariables, SetReadAndRemove) {
  kelvo_test::ScopedEnv env;
  env.set("KELVO_TEST_ENV_A", "value with blanks");
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_A"), "value with blanks");
  env.set("KELVO_TEST_ENV_A", "");
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_A"), "");  // set but empty is not unset
  env.unset("KELVO_TEST_ENV_A");
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_A"), std::nullopt);
}

TEST(EnvironmentVariables, NonAsciiValuesRoundTripAsUtf8) {
  kelvo_test::ScopedEnv env;
  const std::string value = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80";  // Zoë € and an emoji
  env.set("KELVO_TEST_ENV_B", value);
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_B"), value);
}

TEST(EnvironmentVariables, LongValueIsReadWhole) {
  kelvo_test::ScopedEnv env;
  // Long enough that a read through a smaller fixed buffer would come back shortened and fail the
  // comparison.
  std::string value(5000, 'x');
  env.set("KELVO_TEST_ENV_C", value);
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_C"), value);
}

#ifndef _WIN32
// The variable exists both times, yet the result is nullopt. Byte FF never occurs in UTF-8, and ED
// A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
TEST(EnvironmentVariables, BytesThatAreNotUtf8CountAsUnset) {
  ::setenv("KELVO_TEST_ENV_D", "bad \xFF byte", 1);
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_D"), std::nullopt);
  ::setenv("KELVO_TEST_ENV_D", "surrogate \xED\xA0\x80", 1);
  EXPECT_EQ(os::environment_variable("KELVO_TEST_ENV_D"), std::nullopt);
  ::unsetenv("KELVO_TEST_ENV_D");
}
#endif
