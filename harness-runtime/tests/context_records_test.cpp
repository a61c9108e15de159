/*
 * Checks how the forward operation context is written to JSON and read back. write_context turns a
 * Context into a JSON value whose compact text is compared byte for byte with fixed strings, and
 * read_context and read_context_text parse it back into a Context. The reader tests splice fixed
 * per-member fragments through context_of, so each case changes one member while the rest stay
 * valid. Accepted spellings (reordered members, positional arrays, omitted optional members, white
 * space) must read as the sample; wrong shapes, duplicate or extra members, out-of-range integers
 * and trailing text must be refused.
 */
#include "harness_runtime/wire/forward/context_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"

namespace vss {
namespace {

using forward::Observation;
using forward::Stamp;

// Builds a context that exercises every member shape: several written paths, a name needing a JSON
// escape, one ledger parent, one state stamp, and every applied field except the two digests,
// which therefore encode as null.
Context sample_context() {
  Context context;
  // The keys are not in byte order here, so the expected text proves the writer sorts them, while
  // the value list ["z","a"] keeps its given order.
  context.written_fields = {{"a/b.json", {"z", "a"}}, {"a.b.toml", {"k"}}, {"B.jsonc", {"q\"uote"}}};
  context.ledger_before.parents = {{".vexlor-setup-system", {7, 8}}};
  // The stamp's values appear in the text as identity, digest, length and mode; the octal mode
  // 0644 shows up as 420 because JSON carries it in decimal.
  context.state_before.file = Stamp{{1, 2}, "sha256:ab", 17, 0644};
  context.applied.setup_id = "setup";
  context.applied.setup_version = "1.0";
  context.applied.written_paths = {"VEXLOR.md", "settings.json"};
  context.applied.bundle_format = "kelvo-bundle/2";
  context.applied.bundle_digest = "sha256:bd";
  context.applied.artifact_digest = "sha256:ad";
  context.applied.component_refs = {"c1", "c2"};
  return context;
}

// The exact compact encoding of sample_context(): no spaces, members in a fixed order, unset
// optional strings written as null rather than left out, and no provider_release_digest member
// because the sample has none.
const std::string kSampleText =
    R"({"written_fields":{"B.jsonc":["q\"uote"],"a.b.toml":["k"],"a/b.json":["z","a"]},)"
    R"("ledger_before":{"parents":{".vexlor-setup-system":[7,8]},"file":null},)"
    R"("state_before":{"parents":{},"file":{"identity":[1,2],"digest":"sha256:ab","length":17,"mode":420}},)"
    R"("applied":{"setup_id":"setup","setup_definition_digest":null,"setup_version":"1.0",)"
    R"("setup_version_passport_digest":null,"written_paths":["VEXLOR.md","settings.json"],)"
    R"("bundle_format":"kelvo-bundle/2","bundle_digest":"sha256:bd","artifact_digest":"sha256:ad",)"
    R"("component_refs":["c1","c2"]}})";

// On a write failure this records a test failure and returns an empty string, so the caller's
// equality check fails instead of dereferencing an error.
std::string encoded(const Context& context) {
  auto value = write_context(context);
  EXPECT_TRUE(value) << value.error().message;
  return value ? json::to_compact_json(*value) : std::string();
}

TEST(ContextRecords, WrittenBytes) {
  // Paths in byte order: upper case first, and "a.b" (dot) before "a/b".
  EXPECT_EQ(encoded(sample_context()), kSampleText);

  // A remove: no bundle, no ledger entries, nothing observed.
  EXPECT_EQ(encoded(Context{}),
            R"({"written_fields":{},"ledger_before":{"parents":{},"file":null},)"
            R"("state_before":{"parents":{},"file":null},)"
            R"("applied":{"setup_id":null,"setup_definition_digest":null,"setup_version":null,)"
            R"("setup_version_passport_digest":null,"written_paths":[],"bundle_format":null,"bundle_digest":null,)"
            R"("artifact_digest":null,"component_refs":[]}})");

  // A string that is not valid UTF-8 cannot be encoded, so the whole write is refused with a fixed
  // message rather than producing bytes.
  Context unencodable = sample_context();
  unencodable.applied.setup_id = "bad\xff";
  auto refused = write_context(unencodable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot encode the forward operation context");
  unencodable = sample_context();
  // The same refusal applies to map keys: one invalid byte in a ledger parent path fails the whole
  // write.
  unencodable.ledger_before.parents.emplace("dir\xc0", forward::IdentityPair{1, 1});
  EXPECT_FALSE(write_context(unencodable));
}

TEST(ContextRecords, ReadsBackWhatWasWritten) {
  Context with_release = sample_context();
  with_release.provider_release_digest = "sha256:re";
  // Covers a full context, a default one and one carrying a release digest; each must survive
  // write then read and compare equal member by member.
  for (const Context& context : {sample_context(), Context{}, with_release}) {
    auto value = write_context(context);
    ASSERT_TRUE(value);
    auto read = read_context(*value);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, context);
  }
}

// The sample's members, to build variants of it.
const std::string kWritten = R"({"B.jsonc":["q\"uote"],"a.b.toml":["k"],"a/b.json":["z","a"]})";
// kLedger has a null file, while kState holds the stamp; later tests swap in other spellings of
// each.
const std::string kLedger = R"({"parents":{".vexlor-setup-system":[7,8]},"file":null})";
const std::string kState = R"({"parents":{},"file":{"identity":[1,2],"digest":"sha256:ab","length":17,"mode":420}})";
const std::string kApplied =
    R"({"setup_id":"setup","setup_definition_digest":null,"setup_version":"1.0",)"
    R"("setup_version_passport_digest":null,"written_paths":["VEXLOR.md","settings.json"],)"
    R"("bundle_format":"kelvo-bundle/2","bundle_digest":"sha256:bd","artifact_digest":"sha256:ad",)"
    R"("component_refs":["c1","c2"]})";
// The applied record in positional form: its nine values follow the member order of kApplied, with
// null for the two unset digests.
const std::string kAppliedArray =
    R"(["setup",null,"1.0",null,["VEXLOR.md","settings.json"],"kelvo-bundle/2","sha256:bd","sha256:ad",["c1","c2"]])";

// Joins four member texts into an object in the writer's member order, so a case can vary one
// member while the other three stay the valid sample fragments.
std::string context_of(const std::string& written, const std::string& ledger, const std::string& state,
                       const std::string& applied) {
  return R"({"written_fields":)" + written + R"(,"ledger_before":)" + ledger + R"(,"state_before":)" + state +
         R"(,"applied":)" + applied + "}";
}

// The plan's release digest is written last when the context carries it,
// and a context stored without it (as an earlier build stored it) reads.
TEST(ContextRecords, TheReleaseDigestIsTheLastMemberWhenPresent) {
  Context with_release = sample_context();
  with_release.provider_release_digest = "sha256:re";
  // Cutting off the final brace and appending the member shows that the digest comes after applied
  // instead of among the other members.
  EXPECT_EQ(encoded(with_release), kSampleText.substr(0, kSampleText.size() - 1) +
                                       R"(,"provider_release_digest":"sha256:re"})");
  // All three spellings must read as with_release: the member last, the member first (object
  // members are matched by name), and a five-element array whose last element is the digest.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"object", kSampleText.substr(0, kSampleText.size() - 1) + R"(,"provider_release_digest":"sha256:re"})"},
      {"first", R"({"provider_release_digest":"sha256:re",)" + kSampleText.substr(1)},
      {"array of five", "[" + kWritten + "," + kLedger + "," + kState + "," + kApplied + R"(,"sha256:re"])"},
  };
  for (const auto& [name, text] : forms) {
    auto read = read_context_text(text);
    ASSERT_TRUE(read) << name << ": " << read.error().display();
    EXPECT_EQ(*read, with_release) << name;
  }
  // A text with no digest member and one with an explicit null both read as the plain sample, so
  // absent and null give the same Context here.
  for (const std::string& earlier : {kSampleText, R"({"provider_release_digest":null,)" + kSampleText.substr(1)}) {
    auto read = read_context_text(earlier);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, sample_context());
  }
}

TEST(ContextRecords, ReaderFormsThatReadTheSame) {
  // Each spelling must read back equal to sample_context(). Observations and stamps may also be
  // positional: an observation as [parents, file] and a stamp as [identity, digest, length, mode].
  // A path repeated inside written_fields is accepted and its later keys win, unlike a repeated
  // top-level member, which the refusal cases reject.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"members in another order", R"({"applied":)" + kApplied + R"(,"state_before":)" + kState +
                                       R"(,"written_fields":)" + kWritten + R"(,"ledger_before":)" + kLedger + "}"},
      {"positional context", "[" + kWritten + "," + kLedger + "," + kState + "," + kApplied + "]"},
      {"positional applied", context_of(kWritten, kLedger, kState, kAppliedArray)},
      {"positional observations",
       context_of(kWritten, R"([{".vexlor-setup-system":[7,8]},null])", R"([{},[[1,2],"sha256:ab",17,420]])",
                  kApplied)},
      {"positional stamp in an object", context_of(kWritten, kLedger,
                                                   R"({"file":[[1,2],"sha256:ab",17,420],"parents":{}})", kApplied)},
      {"observation without file", context_of(kWritten, R"({"parents":{".vexlor-setup-system":[7,8]}})", kState,
                                              kApplied)},
      {"absent optional members", context_of(kWritten, kLedger, kState,
                                             R"({"setup_id":"setup","setup_version":"1.0","written_paths":)"
                                             R"(["VEXLOR.md","settings.json"],"bundle_format":"kelvo-bundle/2",)"
                                             R"("bundle_digest":"sha256:bd","artifact_digest":"sha256:ad",)"
                                             R"("component_refs":["c1","c2"]})")},
      {"a path given twice keeps the later keys",
       context_of(R"({"B.jsonc":["q\"uote"],"a/b.json":["x"],"a.b.toml":["k"],"a/b.json":["z","a"]})", kLedger,
                  kState, kApplied)},
      {"white space", " \n" + context_of(kWritten, kLedger, kState, kApplied) + "\t\r\n"},
  };
  const Context want = sample_context();
  for (const auto& [name, text] : cases) {
    auto read = read_context_text(text);
    ASSERT_TRUE(read) << name << ": " << read.error().display();
    EXPECT_EQ(*read, want) << name;
  }
  // A setup version left out reads as absent.
  auto without_version = read_context_text(context_of(
      kWritten, kLedger, kState, R"({"written_paths":[],"component_refs":[]})"));
  ASSERT_TRUE(without_version);
  // An applied object holding only the two required lists reads, and every optional field is left
  // absent.
  EXPECT_FALSE(without_version->applied.setup_version);
  EXPECT_FALSE(without_version->applied.setup_id);
}

TEST(ContextRecords, ReaderRefusals) {
  // Each text here must be refused. Duplicate or unknown members are refused in the context, in
  // applied and in observations. Arrays must have exactly the expected length: four or five for
  // the context, nine for applied, two for an observation, four for a stamp, two for an identity.
  // Integers must be whole and non-negative, and mode must fit in 32 bits, which 4294967296 (2^32)
  // does not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a string", R"("context")"},
      {"null", "null"},
      {"extra member", R"({"extra":1,)" + context_of(kWritten, kLedger, kState, kApplied).substr(1)},
      {"member twice", R"({"applied":)" + kApplied + "," + context_of(kWritten, kLedger, kState, kApplied).substr(1)},
      {"missing applied", R"({"written_fields":{},"ledger_before":)" + kLedger + R"(,"state_before":)" + kState + "}"},
      {"three elements", "[" + kWritten + "," + kLedger + "," + kState + "]"},
      {"six elements", "[" + kWritten + "," + kLedger + "," + kState + "," + kApplied + ",null,null]"},
      {"release digest a number", R"({"provider_release_digest":1,)" + context_of(kWritten, kLedger, kState, kApplied).substr(1)},
      {"trailing text", context_of(kWritten, kLedger, kState, kApplied) + " {}"},
      {"written fields not a map", context_of("[]", kLedger, kState, kApplied)},
      {"written fields value a string", context_of(R"({"a.json":"k"})", kLedger, kState, kApplied)},
      {"written fields key a number", context_of(R"({"a.json":[1]})", kLedger, kState, kApplied)},
      {"applied extra member",
       context_of(kWritten, kLedger, kState, R"({"x":null,)" + kApplied.substr(1))},
      {"applied member twice",
       context_of(kWritten, kLedger, kState, R"({"setup_id":null,)" + kApplied.substr(1))},
      {"applied without written paths",
       context_of(kWritten, kLedger, kState, R"({"component_refs":[]})")},
      {"applied without component refs",
       context_of(kWritten, kLedger, kState, R"({"written_paths":[]})")},
      {"applied optional a number",
       context_of(kWritten, kLedger, kState, R"({"setup_id":1,"written_paths":[],"component_refs":[]})")},
      {"applied paths holding a number",
       context_of(kWritten, kLedger, kState, R"({"written_paths":[1],"component_refs":[]})")},
      {"applied of eight elements",
       context_of(kWritten, kLedger, kState, R"([null,null,null,null,[],null,null,null])")},
      {"applied of ten elements",
       context_of(kWritten, kLedger, kState, R"([null,null,null,null,[],null,null,null,[],null])")},
      {"observation of one element", context_of(kWritten, R"([{}])", kState, kApplied)},
      {"observation of three elements", context_of(kWritten, R"([{},null,null])", kState, kApplied)},
      {"observation extra member",
       context_of(kWritten, R"({"parents":{},"file":null,"x":1})", kState, kApplied)},
      {"observation without parents", context_of(kWritten, R"({"file":null})", kState, kApplied)},
      {"stamp with size", context_of(kWritten, kLedger,
                                     R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":1,"mode":1,"size":1}})",
                                     kApplied)},
      {"stamp of three elements", context_of(kWritten, kLedger, R"({"parents":{},"file":[[1,2],"d",1]})", kApplied)},
      {"identity of one", context_of(kWritten, R"({"parents":{"a":[1]},"file":null})", kState, kApplied)},
      {"identity of three", context_of(kWritten, R"({"parents":{"a":[1,2,3]},"file":null})", kState, kApplied)},
      {"negative inode", context_of(kWritten, R"({"parents":{"a":[1,-2]},"file":null})", kState, kApplied)},
      {"fractional device", context_of(kWritten, R"({"parents":{"a":[1.0,2]},"file":null})", kState, kApplied)},
      {"mode beyond 32 bits",
       context_of(kWritten, kLedger, R"({"parents":{},"file":[[1,2],"d",1,4294967296]})", kApplied)},
      {"negative length", context_of(kWritten, kLedger, R"({"parents":{},"file":[[1,2],"d",-1,1]})", kApplied)},
  };
  // Only refusal is checked here; the error text is not compared for these cases.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(read_context_text(text)) << name;
  }
  // The stored value form refuses the same way.
  auto value = json::parse_json(R"({"written_fields":{},"applied":{"written_paths":[],"component_refs":[]}})");
  ASSERT_TRUE(value);
  auto refused = read_context(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "missing field `ledger_before`");
}

}  // namespace
}  // namespace vss
