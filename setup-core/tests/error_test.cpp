/*
 * Pins the error vocabulary. Each runtime error kind has a fixed value, a display name and the
 * provider code it converts to. Each provider code has a fixed value and name. The display formats
 * always keep the "name: message" separator and leave out the OS cause. Several runtime kinds
 * share one provider code, so the kind's name and the code's name can differ.
 */
#include "setup_core/error.hpp"

#include <gtest/gtest.h>

namespace vss {
namespace {

TEST(RuntimeErrorKinds, ConvertToTheirReasonCodes) {
  struct Case {
    RuntimeErrorKind kind;
    std::string_view kind_name;
    std::string_view code_name;
  };
  const Case cases[] = {
      {RuntimeErrorKind::unsupported_operation, "unsupported_operation", "unsupported_operation"},
      {RuntimeErrorKind::unsupported_component_kind, "unsupported_component_kind", "unsupported_component_kind"},
      {RuntimeErrorKind::unsupported_native_surface, "unsupported_native_surface", "unsupported_native_surface"},
      {RuntimeErrorKind::unsupported_bundle_format, "unsupported_bundle_format", "unsupported_bundle_format"},
      {RuntimeErrorKind::unsupported_protocol_version, "unsupported_protocol_version", "unsupported_protocol_version"},
      {RuntimeErrorKind::projection_profile_mismatch, "projection_profile_mismatch", "projection_profile_mismatch"},
      {RuntimeErrorKind::unsupported_permission_profile, "unsupported_permission_profile", "unsupported_permission_profile"},
      {RuntimeErrorKind::unsupported_platform, "unsupported_platform", "unsupported_platform"},
      {RuntimeErrorKind::unsupported_architecture, "unsupported_architecture", "unsupported_architecture"},
      {RuntimeErrorKind::recovery_required, "recovery_required", "recovery_required"},
      {RuntimeErrorKind::stale, "stale", "stale"},
      {RuntimeErrorKind::invalid_target, "invalid_target", "provider_unavailable"},
      {RuntimeErrorKind::lock_unavailable, "lock_unavailable", "provider_unavailable"},
      {RuntimeErrorKind::state_unavailable, "state_unavailable", "provider_unavailable"},
      {RuntimeErrorKind::integrity_mismatch, "integrity_mismatch", "digest_mismatch"},
  };
  for (const Case& c : cases) {
    // &c - cases is the case's index, so inserting or reordering a kind in the enum shifts every
    // later value and fails here.
    EXPECT_EQ(static_cast<int>(c.kind), &c - cases) << c.kind_name;  // listed in byte order
    EXPECT_EQ(display_runtime_error_kind(c.kind), c.kind_name);
    // The cause carries an OS error number and text. The checks below show that only the message,
    // not the cause, reaches the provider error.
    RuntimeError e(c.kind, "it broke", ErrorCause{2, "No such file or directory"});
    ProviderError p = to_provider_error(e);
    // Each listed kind converts to a refusal with a code, never a declaration, so *p.code is read
    // only after that is asserted. invalid_target, lock_unavailable and state_unavailable all
    // become provider_unavailable, and integrity_mismatch becomes digest_mismatch.
    ASSERT_FALSE(p.is_declaration()) << c.kind_name;
    EXPECT_EQ(display_error_code(*p.code), c.code_name) << c.kind_name;
    EXPECT_EQ(p.message, "it broke") << c.kind_name;
    EXPECT_EQ(display_provider_error(p), std::string(c.code_name) + ": it broke");
  }
}

// Every code: its enumerator, its byte and its name. The codes that no
// runtime kind converts to are covered only here.
TEST(ProviderErrorCodes, AreStableBytes) {
  using C = ProviderErrorCode;
  struct Case {
    ProviderErrorCode code;
    int value;
    std::string_view name;
  };
  const Case cases[] = {
      {C::adaptation_binding_missing, 0, "adaptation_binding_missing"},
      {C::adaptation_binding_mismatch, 1, "adaptation_binding_mismatch"},
      {C::digest_mismatch, 2, "digest_mismatch"},
      {C::limit_exceeded, 3, "limit_exceeded"},
      {C::link_not_allowed, 4, "link_not_allowed"},
      {C::path_duplicate, 5, "path_duplicate"},
      {C::path_escapes_target, 6, "path_escapes_target"},
      {C::path_not_relative, 7, "path_not_relative"},
      {C::special_file_not_allowed, 8, "special_file_not_allowed"},
      {C::unsupported_bundle_format, 9, "unsupported_bundle_format"},
      {C::unsupported_component_kind, 10, "unsupported_component_kind"},
      {C::unsupported_native_surface, 11, "unsupported_native_surface"},
      {C::unsupported_protocol_version, 12, "unsupported_protocol_version"},
      {C::unsupported_operation, 13, "unsupported_operation"},
      {C::projection_profile_mismatch, 14, "projection_profile_mismatch"},
      {C::unsupported_permission_profile, 15, "unsupported_permission_profile"},
      {C::unsupported_platform, 16, "unsupported_platform"},
      {C::unsupported_architecture, 17, "unsupported_architecture"},
      {C::recovery_required, 18, "recovery_required"},
      {C::stale, 19, "stale"},
      {C::provider_unavailable, 20, "provider_unavailable"},
  };
  for (const Case& c : cases) {
    // The values must run 0 to 20 in the order listed, since each code's number is fixed.
    EXPECT_EQ(static_cast<int>(c.code), c.value) << c.name;
    EXPECT_EQ(display_error_code(c.code), c.name) << c.value;
    // refusal(code, message) displays as the code's name, a colon and a space, then the message.
    EXPECT_EQ(display_provider_error(ProviderError::refusal(c.code, "m")), std::string(c.name) + ": m");
  }
}

TEST(ErrorDisplays, KeepSeparatorAndHideCause) {
  // An empty message still displays the separator, giving "stale: " with its trailing space.
  RuntimeError empty(RuntimeErrorKind::stale, "");
  EXPECT_EQ(display_runtime_error(empty), "stale: ");
  RuntimeError with_cause(RuntimeErrorKind::state_unavailable, "cannot read x", ErrorCause{13, "secret cause"});
  EXPECT_EQ(display_runtime_error(with_cause), "state_unavailable: cannot read x");
  // The cause text must not reach the converted provider message either.
  EXPECT_EQ(to_provider_error(with_cause).message.find("secret"), std::string::npos);
  // A declaration error has no code and displays with its own fixed prefix instead of a code name.
  EXPECT_EQ(display_provider_error(ProviderError::declaration("bad profile")),
            "provider declaration is invalid: bad profile");
  // The system's message for the number is followed by "(os error N)"; the expected text is the
  // platform's message for error 2.
  EXPECT_EQ(describe_os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vss
