/*
 * Tests check_bundle_path against paths it must accept and paths it must refuse. The accepted list
 * sits just inside each rule: lengths at their limits, names that only resemble reserved devices
 * or credentials, and characters that are not controls. The refused list runs in the order the
 * rules apply, so each path breaks one rule after passing the earlier ones, or shows which rule
 * reports first when several fail. Each refusal pairs an error code with exact message text.
 */
#include "provider_v3/bundle/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::bundle {
namespace {

TEST(BundlePathRules, AcceptedPaths) {
  // Each entry sits just inside a rule. con-x, console and com0 only resemble reserved devices,
  // and .con has an empty stem. server.PEM and env differ from the refused server.pem and .env.
  // The long entries are exactly at the 1024-byte path and 255-byte segment limits.
  const std::string accepted[] = {
      "skills/a.md",
      "a/console",
      "a/con-x",
      "a/.con",  // its stem is empty
      "a/..b",
      "a/server.PEM",
      "a/env",
      "a/id_rsa.pub",
      "a/b\u00A0c",  // a no-break space is no control character
      // exactly 1024 bytes: four segments of 200 bytes and one of 220
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
          std::string(200, 'd') + "/" + std::string(220, 'e'),
      std::string(255, 's'),
      "com0/x",
      "a/com\u2074",  // superscript four is not among the reserved devices
  };
  for (const std::string& path : accepted) {
    auto checked = check_bundle_path(path);
    // The ternary keeps error() from being read on a success.
    EXPECT_TRUE(checked) << path << ": " << (checked ? "" : checked.error().message);
  }
}

TEST(BundlePathRules, RefusedPathsInRuleOrder) {
  struct Case {
    std::string path;
    ProviderErrorCode code;
    std::string message;
  };
  const auto rel = ProviderErrorCode::path_not_relative;
  // 1025 bytes. With "/../\\" appended the path also climbs and holds a backslash, yet the length
  // rule reports first.
  const std::string long_path(1025, 'a');
  // A 256-byte segment, one past the 255 that the accepted list allows.
  const std::string long_segment = "a/" + std::string(256, 'b');
  const std::string device_tail = " on Windows -- with or without an extension, and in any case";
  const std::string reserved_tail = ", one of the characters Windows reserves inside a name";
  const Case cases[] = {
      {"", rel, "a bundle path is not empty"},
      {long_path + "/../\\", ProviderErrorCode::limit_exceeded,
       "\"" + long_path + "/../\\\\\" is longer than 1024 bytes"},
      {"/etc/passwd", rel, "\"/etc/passwd\" is not relative"},
      {"\\a", rel, "\"\\\\a\" is not relative"},
      {"~x", rel, "\"~x\" is not relative"},
      {"c:x", rel, "\"c:x\" carries a drive letter"},
      {"1:", rel, "\"1:\" carries a drive letter"},
      {"a/../b", ProviderErrorCode::path_escapes_target, "\"a/../b\" climbs out of the target"},
      {"..", ProviderErrorCode::path_escapes_target, "\"..\" climbs out of the target"},
      {"a/", rel, "\"a/\" has an empty or bare-dot segment"},
      {"a//b", rel, "\"a//b\" has an empty or bare-dot segment"},
      {"a/./b", rel, "\"a/./b\" has an empty or bare-dot segment"},
      {long_segment, ProviderErrorCode::limit_exceeded, "\"" + long_segment + "\" has a segment longer than 255 bytes"},
      {"a/con.txt", rel, "\"a/con.txt\" has the segment \"con.txt\", which names the reserved device con" + device_tail},
      {"a/CON", rel, "\"a/CON\" has the segment \"CON\", which names the reserved device con" + device_tail},
      {"a/Com\u00B9.log", rel,
       "\"a/Com\u00B9.log\" has the segment \"Com\u00B9.log\", which names the reserved device com\u00B9" +
           device_tail},
      {"LPT9.a.b", rel, "\"LPT9.a.b\" has the segment \"LPT9.a.b\", which names the reserved device lpt9" + device_tail},
      {"a/b*c?", rel, "\"a/b*c?\" has the segment \"b*c?\", which carries '*'" + reserved_tail},
      {"a/x\"y", rel, "\"a/x\\\"y\" has the segment \"x\\\"y\", which carries '\"'" + reserved_tail},
      {"a/x:y", rel,
       "\"a/x:y\" has the segment \"x:y\", which carries a colon; on Windows that opens an alternate data stream "
       "rather than naming a file, wherever in the segment it appears"},
      {"x/...", rel,
       "\"x/...\" has the segment \"...\", which ends in a space or a period; Windows does not give a file or "
       "directory such a name"},
      {"a/b ", rel,
       "\"a/b \" has the segment \"b \", which ends in a space or a period; Windows does not give a file or "
       "directory such a name"},
      // Segments are checked before the whole path is searched for controls.
      {"a|b/c\td", rel, "\"a|b/c\\td\" has the segment \"a|b\", which carries '|'" + reserved_tail},
      {"a/c\td", rel, "\"a/c\\td\" contains a control character"},
      {"a/b\u0085", rel, "\"a/b\\u{85}\" contains a control character"},
      {"a/b\x7f", rel, "\"a/b\\u{7f}\" contains a control character"},
      {"a\\b", rel, "\"a\\\\b\" uses a backslash separator"},
      {"a/.env.local", ProviderErrorCode::special_file_not_allowed,
       "\"a/.env.local\" is named like a credential and is refused by name"},
      {"keys/id_rsa", ProviderErrorCode::special_file_not_allowed,
       "\"keys/id_rsa\" is named like a credential and is refused by name"},
      {".env", ProviderErrorCode::special_file_not_allowed, "\".env\" is named like a credential and is refused by name"},
      {"a/server.pem", ProviderErrorCode::special_file_not_allowed,
       "\"a/server.pem\" is named like a credential and is refused by name"},
      {"x/store.keystore", ProviderErrorCode::special_file_not_allowed,
       "\"x/store.keystore\" is named like a credential and is refused by name"},
      {"credentials", ProviderErrorCode::special_file_not_allowed,
       "\"credentials\" is named like a credential and is refused by name"},
  };
  for (const Case& c : cases) {
    auto checked = check_bundle_path(c.path);
    ASSERT_FALSE(checked) << c.path;
    // Many rules share path_not_relative, so the message is what pins down which rule refused.
    EXPECT_EQ(checked.error().message, c.message) << c.path;
    EXPECT_EQ(checked.error().code, c.code) << c.path;
  }
}

}  // namespace
}  // namespace vss::bundle
