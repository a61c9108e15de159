/*
 * Tests the argument helpers that the protocol parsers are built on. Each test builds
 * ParsedArguments directly: flags are a list and options map a name to its values. It then drives
 * the take_ and has_ helpers, byte-count parsing, the bundle, prefix, scope and plan-request
 * parsers, and command_of. The parsers consume the options they read, so a successful parse leaves
 * the map empty, and reject_leftover_arguments reports whatever is left. Errors are compared by
 * their display text, which reads "kind: message".
 */
#include "provider_v3/argv/protocol_request.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vss {
namespace {

using Option = std::pair<std::string, std::vector<std::string>>;

// Lets each test state only the arguments it cares about; the flag list defaults to empty, so most
// calls pass only options.
ParsedArguments arguments(std::initializer_list<Option> options, std::vector<std::string> flags = {}) {
  ParsedArguments a;
  a.flags = std::move(flags);
  for (const Option& o : options) a.options.emplace(o.first, o.second);
  return a;
}

// Every expected error string below is in this display form, with the error kind before the colon
// and the message after it.
std::string shown(const ProviderError& e) { return display_provider_error(e); }

// The five options that together name a bundle; only --bundle-size is parsed as a number, here 42.
// The bundle and plan tests reuse this list.
const std::initializer_list<Option> full_bundle = {
    {"--bundle", {"/b.zip"}},          {"--bundle-format", {"zotrel-bundle/2"}},
    {"--bundle-digest", {"sha256:aa"}}, {"--artifact-digest", {"sha256:bb"}},
    {"--bundle-size", {"42"}},
};

TEST(ParsedArgumentsOps, TakesRemoveWhatTheyReturn) {
  ParsedArguments a = arguments({{"--target", {"/t"}}, {"--software-artifact", {"a", "b"}}}, {"--json", "--cancel"});
  EXPECT_TRUE(has_option(a, "--json"));
  EXPECT_TRUE(has_option(a, "--target"));
  EXPECT_FALSE(has_option(a, "--cancel-not"));
  // "--json" lives among the flags; an option of that name would not count.
  ParsedArguments only_option = arguments({{"--json", {"x"}}});
  EXPECT_FALSE(has_option(only_option, "--json"));

  // take_flag removes the flag it reports, so a second take and a later has_option both find
  // nothing.
  EXPECT_TRUE(take_flag(a, "--json"));
  EXPECT_FALSE(take_flag(a, "--json"));
  EXPECT_FALSE(has_option(a, "--json"));

  // A repeated option comes back as all of its values, in order; taking it removes them, so the
  // next take returns no value.
  auto values = take_option_values(a, "--software-artifact");
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(take_option_values(a, "--software-artifact").has_value());

  auto target = take_required_option(a, "--target");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, "/t");
  // With --target already taken, the required form turns its absence into a provider_unavailable
  // error that names the option.
  auto again = take_required_option(a, "--target");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(shown(again.error()), "provider_unavailable: --target is required");
  // The optional form of the same lookup yields no value here rather than an error.
  EXPECT_FALSE(take_optional_option(a, "--target").has_value());
}

// Only one leftover is reported, and options come before flags: the smallest option name wins, and
// among flags the first in list order wins. The ordering is bytewise. "--a" sorts before "--ab"
// because it is a prefix, and "--B" sorts before "--a" because uppercase letters have smaller byte
// values.
TEST(ParsedArgumentsOps, LeftoversNameTheSmallestOptionThenTheFirstFlag) {
  struct Case {
    ParsedArguments args;
    std::string expected;  // empty: accepted
  };
  // The second case leaves both options and a flag, and the option "--alpha" is the one named, not
  // "--prepare".
  Case cases[] = {
      {arguments({}), ""},
      {arguments({{"--zeta", {"1"}}, {"--alpha", {"2"}}}, {"--prepare"}),
       "provider_unavailable: --alpha is not an argument of this command"},
      {arguments({{"--ab", {"1"}}, {"--a", {"2"}}}), "provider_unavailable: --a is not an argument of this command"},
      {arguments({{"--a", {"1"}}, {"--B", {"2"}}}), "provider_unavailable: --B is not an argument of this command"},
      {arguments({}, {"--prepare", "--cancel"}), "provider_unavailable: --prepare is not an argument of this command"},
  };
  // An empty expected string marks arguments that have nothing left over, and these must pass.
  for (const Case& c : cases) {
    auto r = reject_leftover_arguments(c.args);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.expected;
      EXPECT_EQ(shown(r.error()), c.expected);
    }
  }
}

// A byte count is one optional leading '+' followed by ASCII decimal digits, with leading zeros
// allowed, and it must fit 64 bits. 18446744073709551615 is UINT64_MAX and fits, even behind '+0',
// while one more overflows and fails. An empty text, a lone '+', '-', '++', exponents, spaces,
// underscores and a 0x prefix are all refused.
TEST(ByteCount, AcceptsDigitsWithAnOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"000017", 17},
      {"18446744073709551615", UINT64_MAX},
      {"+018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {"1 000", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_count(c.text), c.value) << c.text;
}

// The result is an expected holding an optional. With none of the five options present the parse
// succeeds with no bundle. With all five it returns a filled reference and removes the options.
// Any other subset is an error.
TEST(BundleReferenceParser, AllFiveOrNone) {
  ParsedArguments none = arguments({{"--target", {"/t"}}});
  auto r = parse_bundle_reference(none);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  ParsedArguments all = arguments(full_bundle);
  auto b = parse_bundle_reference(all);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->bundle, "/b.zip");
  EXPECT_EQ((*b)->bundle_format, "zotrel-bundle/2");
  EXPECT_EQ((*b)->bundle_digest, "sha256:aa");
  EXPECT_EQ((*b)->artifact_digest, "sha256:bb");
  EXPECT_EQ((*b)->bundle_size, 42u);
  // On success all five bundle options are consumed, so nothing remains for
  // reject_leftover_arguments.
  EXPECT_TRUE(all.options.empty());

  ParsedArguments some = arguments({{"--bundle", {"/b.zip"}}, {"--bundle-size", {"1"}}});
  auto s = parse_bundle_reference(some);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(shown(s.error()),
            "provider_unavailable: a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, "
            "--artifact-digest and --bundle-size");
  EXPECT_EQ(some.options.size(), 2u) << "a partial bundle takes none of its options";

  // Even with all five options present, the size must still parse as a byte count; the bad text is
  // quoted in the message.
  ParsedArguments bad_size = arguments(full_bundle);
  bad_size.options["--bundle-size"] = {"1 2"};
  auto z = parse_bundle_reference(bad_size);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(shown(z.error()), "provider_unavailable: --bundle-size \"1 2\" is not a decimal byte count");
}

// A prefix may be absent, which gives no value, or a path that starts with '/'. A bad value is
// quoted with escapes, so a tab shows as \t. For the scope, absence maps to TargetScope::none, but
// the spelled word "none", the empty string and case variants are refused. Only "project" and
// "user_root" are accepted as text.
TEST(SmallOptionParsers, PrefixAndTargetScope) {
  struct PrefixCase {
    std::optional<std::string> given;
    std::string expected;  // value, or the error display
    bool ok;
  };
  const PrefixCase prefixes[] = {
      {std::nullopt, "", true},
      {"/", "/", true},
      {"/opt/x", "/opt/x", true},
      {"", "provider_unavailable: --prefix \"\" is not an absolute path", false},
      {"rel/x", "provider_unavailable: --prefix \"rel/x\" is not an absolute path", false},
      {"./x\t", "provider_unavailable: --prefix \"./x\\t\" is not an absolute path", false},
  };
  for (const PrefixCase& c : prefixes) {
    // Each case builds fresh arguments, so an option taken in one case cannot affect the next.
    ParsedArguments a = c.given ? arguments({{"--prefix", {*c.given}}}) : arguments({});
    auto r = take_prefix_option(a);
    ASSERT_EQ(r.has_value(), c.ok) << c.expected;
    if (!c.ok) {
      EXPECT_EQ(shown(r.error()), c.expected);
    } else {
      // value_or("") maps the absent prefix to the empty expected string. A given "" is told apart
      // by ok being false, since it is an error.
      EXPECT_EQ(r->value_or(""), c.expected);
    }
  }

  struct ScopeCase {
    std::optional<std::string> given;
    std::optional<TargetScope> scope;
  };
  const ScopeCase scopes[] = {
      {std::nullopt, TargetScope::none},
      {"project", TargetScope::project},
      {"user_root", TargetScope::user_root},
      {"Project", std::nullopt},
      {"none", std::nullopt},
      {"", std::nullopt},
  };
  for (const ScopeCase& c : scopes) {
    ParsedArguments a = c.given ? arguments({{"--target-scope", {*c.given}}}) : arguments({});
    auto r = parse_target_scope_option(a);
    if (c.scope) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.scope);
    } else {
      ASSERT_FALSE(r.has_value());
      // The refusal lists every scope the parser accepts, so adding a scope changes this message.
      EXPECT_EQ(shown(r.error()), "unsupported_operation: \"" + *c.given +
                                      "\" is not a target scope this build knows; it knows project, user_root");
    }
  }
}

// The four options a plan request needs, all valid. The plan tests overwrite or add options on top
// of this base.
ParsedArguments plan_arguments() {
  return arguments({{"--operation", {"install"}},
                    {"--provider-release-digest", {"sha256:rel"}},
                    {"--operation-id", {"op-1"}},
                    {"--expires-at", {"2030-01-01T00:00:00.000Z"}}});
}

// The target comes in as a separate argument, not from the options. The bare set fills the
// required fields, leaves every optional field empty with scope none, and consumes all four
// options. The full set fills every field and likewise leaves the map empty.
TEST(PlanRequestParser, FillsEveryFieldAndLeavesAbsentOnesAbsent) {
  ParsedArguments bare = plan_arguments();
  auto r = parse_plan_request(bare, "/t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->target, "/t");
  EXPECT_EQ(r->operation, OperationKind::install);
  EXPECT_EQ(r->provider_release_digest, "sha256:rel");
  EXPECT_EQ(r->operation_id, "op-1");
  EXPECT_EQ(r->expires_at, "2030-01-01T00:00:00.000Z");
  EXPECT_FALSE(r->backup_ref || r->capture_mode || r->recovery_mode || r->permission_profile || r->bundle ||
               r->prefix || r->software_version || r->instruction_section);
  EXPECT_EQ(r->target_scope, TargetScope::none);
  EXPECT_TRUE(bare.options.empty());

  ParsedArguments full = plan_arguments();
  full.options["--operation"] = {"launch"};
  // The bundle names do not clash with the plan options, so inserting them adds five entries.
  for (const Option& o : full_bundle) full.options.insert(o);
  full.options["--backup-ref"] = {"slot-000000000001"};
  full.options["--capture-mode"] = {"complete_native"};
  full.options["--recovery-mode"] = {"forward"};
  full.options["--permission-profile"] = {"default"};
  full.options["--prefix"] = {"/p"};
  full.options["--software-version"] = {"2.1.288"};
  full.options["--target-scope"] = {"user_root"};
  // A given empty value counts as present; it is not the same as leaving the option out.
  full.options["--instruction-section"] = {""};
  auto f = parse_plan_request(full, "/t");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->operation, OperationKind::launch);
  EXPECT_EQ(f->backup_ref, "slot-000000000001");
  EXPECT_EQ(f->capture_mode, "complete_native");
  EXPECT_EQ(f->recovery_mode, "forward");
  EXPECT_EQ(f->permission_profile, "default");
  ASSERT_TRUE(f->bundle.has_value());
  EXPECT_EQ(f->bundle->bundle_size, 42u);
  EXPECT_EQ(f->prefix, "/p");
  EXPECT_EQ(f->software_version, "2.1.288");
  EXPECT_EQ(f->target_scope, TargetScope::user_root);
  EXPECT_EQ(f->instruction_section, "") << "an empty value is present, not absent";
  EXPECT_TRUE(full.options.empty());
}

// Most cases set two faulty options, so the error shows which one parse_plan_request checks first.
// The order is operation, then bundle size, then prefix, then target scope. Operation names match
// case-sensitively, so "Install" is refused.
TEST(PlanRequestParser, ReportsTheFirstFaultInFieldOrder) {
  struct Case {
    const char* name;
    std::vector<Option> changes;
    std::string expected;
  };
  const Case cases[] = {
      {"case differs", {{"--operation", {"Install"}}},
       "unsupported_operation: \"Install\" is not an operation this protocol defines"},
      {"operation before size",
       {{"--operation", {"upgrade"}}, {"--bundle", {"b"}}},
       "unsupported_operation: \"upgrade\" is not an operation this protocol defines"},
      {"size before prefix",
       {{"--bundle", {"b"}}, {"--bundle-format", {"f"}}, {"--bundle-digest", {"d"}}, {"--artifact-digest", {"a"}},
        {"--bundle-size", {"-1"}}, {"--prefix", {"rel"}}},
       "provider_unavailable: --bundle-size \"-1\" is not a decimal byte count"},
      {"prefix before scope", {{"--prefix", {"rel"}}, {"--target-scope", {"x"}}},
       "provider_unavailable: --prefix \"rel\" is not an absolute path"},
      {"scope", {{"--target-scope", {"global"}}},
       "unsupported_operation: \"global\" is not a target scope this build knows; it knows project, user_root"},
  };
  for (const Case& c : cases) {
    ParsedArguments a = plan_arguments();
    // operator[] overwrites, which lets a case replace the valid --operation from plan_arguments.
    for (const Option& o : c.changes) a.options[o.first] = o.second;
    auto r = parse_plan_request(a, "/t");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(shown(r.error()), c.expected) << c.name;
  }
}

// command_of maps each alternative of the ProtocolRequest variant to a ProviderCommand. The test
// name ties the variant index to the command value, so the order of the alternatives must follow
// the enum.
TEST(ProtocolRequestForms, IndexIsTheCommandByte) {
  EXPECT_EQ(command_of(ProtocolRequest{ProviderInfoRequest{}}), ProviderCommand::provider_info);
  EXPECT_EQ(command_of(ProtocolRequest{PlanOperationRequest{}}), ProviderCommand::plan_operation);
  EXPECT_EQ(command_of(ProtocolRequest{StatusRequest{}}), ProviderCommand::status);
  EXPECT_EQ(command_of(ProtocolRequest{LaunchRequest{}}), ProviderCommand::launch);
}

}  // namespace
}  // namespace vss
