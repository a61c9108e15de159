/*
 * Tests open_bundle and its helpers on zip archives that make_test_bundle builds from a JSON spec
 * naming files, extra members, packing options and manifest overrides. Each made bundle comes with
 * a reference holding its path, format, size and two digests. A test may edit that reference
 * before passing it to open_bundle with the provider descriptor and an optional requested scope.
 * Accepted cases check the files, modes and passport returned, while refusals run through
 * expect_refusals, which compares the exact code and message per case. verify_manifest_identity
 * and read_setup_passport are also tested on their own.
 */
#include "provider_v3/bundle/verification.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "support/bundle_maker.hpp"

namespace vss::bundle {
namespace {

using testing::make_test_bundle;
using testing::MadeBundle;
using testing::ScratchDirectory;

// Passed as the requested scope when none is given at all. It differs from TargetScope::none: a
// project-bound bundle is accepted under not_given but refused under none.
constexpr std::optional<TargetScope> not_given = std::nullopt;

// Pads text with zeros to 64 hex digits behind sha256:, e.g. digest_of("ab") is sha256:ab followed
// by 62 zeros. The tests use such values as claims that do not match the real digests.
std::string digest_of(std::string_view text) { return "sha256:" + std::string(64, '0').replace(0, text.size(), text); }

// An adaptation of stable_id with these member paths; overrides (JSON
// members, starting with a comma) replace the canonical values.
std::string adaptation(const std::string& stable_id, const std::string& member_paths_json,
                       const std::string& overrides = "") {
  // The repeated a, b and c digits fill each digest to 64 lowercase hex characters. Overrides land
  // after member_paths, so a key they replace appears twice in the object.
  return R"({"stable_id":")" + stable_id + R"(","version":"1","passport_digest":"sha256:)" + std::string(64, 'a') +
         R"(","adaptation_id":"adaptation_)" + std::string(64, 'b') + R"(","projection_artifact":{"digest":"sha256:)" +
         std::string(64, 'c') + R"(","size_bytes":1},"provider_component_kind":"skill",)"
         R"("projection_kind":"native_files","member_paths":)" + member_paths_json + overrides + "}";
}

// The two paths the default made bundle carries, in strictly sorted order, so an adaptation
// listing them matches its files.
const std::string alpha_paths = R"(["commands/run.sh","skills/alpha/SKILL.md"])";

// A spec whose one adaptation of "skill.alpha" lists these member paths as
// given; the caller closes the object.
std::string alpha_adaptation(const std::string& member_paths_json) {
  return R"({"adaptations":[)" + adaptation("skill.alpha", member_paths_json) + "]";
}

// count declared files skills/f0000.md and on, owned by skill.alpha; the
// archive carries none of them.
std::string many_declared_files(int count) {
  std::string files;
  for (int i = 0; i < count; ++i) {
    char path[32];
    // %04d gives names of one width, skills/f0000.md up to skills/f2000.md for a count of 2001,
    // and 32 bytes hold them.
    std::snprintf(path, sizeof path, "skills/f%04d.md", i);
    // A comma goes before every record but the first, so the result drops straight into a files
    // array.
    files += std::string(i == 0 ? "" : ",") + R"({"path":")" + path + R"(","data":"x","owner":"skill.alpha","carry":false})";
  }
  return files;
}

// With the empty spec the made bundle carries two files, a passport for setup.test and one
// adaptation for skill.alpha. The file map is keyed by path without the files/ prefix that archive
// member names carry.
TEST(OpenBundle, AcceptsTheMadeBundleAndKeepsItsFilesAndPassport) {
  ScratchDirectory dir;
  const MadeBundle made = make_test_bundle(dir.path(), "ok.zip", "{}");
  auto bundle = open_bundle(provider_descriptor(), made.reference, not_given);
  ASSERT_TRUE(bundle) << bundle.error().message;
  ASSERT_EQ(bundle->files.size(), 2u);
  EXPECT_EQ(bundle->files.at("commands/run.sh").bytes, "#!/bin/sh\necho run\n");
  EXPECT_EQ(bundle->files.at("commands/run.sh").mode, 0755u);
  EXPECT_EQ(bundle->files.at("skills/alpha/SKILL.md").bytes, "# Alpha\nA skill.\n");
  EXPECT_EQ(bundle->files.at("skills/alpha/SKILL.md").mode, 0644u);
  EXPECT_EQ(bundle->passport.stable_id, "setup.test");
  EXPECT_EQ(bundle->passport.version, "1.2.3");
  EXPECT_EQ(bundle->manifest.bundle_digest, made.reference.bundle_digest);
  ASSERT_EQ(bundle->manifest.component_adaptations.size(), 1u);
  EXPECT_EQ(bundle->manifest.component_adaptations[0].stable_id, "skill.alpha");
}

TEST(OpenBundle, AcceptedForms) {
  struct Case {
    const char* label;
    std::string spec;
    std::optional<TargetScope> scope;
  };
  // With no scope binding the bundle opens under none or with no scope given, and a project
  // binding opens under project or with no scope. A project bundle writing skills opens only with
  // no scope; the refusal list shows it refused under project.
  const Case cases[] = {
      {"Info-ZIP stored, no extra fields", R"({"packer":"zip-X-D-0"})", not_given},
      {"global binding, requested none", "{}", TargetScope::none},
      {"project binding, no scope requested", R"({"scope":"project"})", not_given},
      {"project binding, project requested", R"({"scope":"project"})", TargetScope::project},
      {"project binding packed by Info-ZIP", R"({"scope":"project","packer":"zip-X-D-0"})", TargetScope::project},
      {"a project bundle writing skills passes without a scope",
       R"({"scope":"project","files":[{"path":"skills/x.md","data":"x","owner":"instruction.main"}]})", not_given},
      {"passport that is not JSON", R"({"passport":"not json"})", not_given},
      {"a file named like a namespace itself", R"({"files":[{"path":"skills","data":"x","owner":"skill.alpha"}]})",
       not_given},
      {"members outside files/ and directory-like names are ignored",
       R"({"extra_members":[{"name":"notes.txt","data":"n"},{"name":"files/skills/","data":""}]})", not_given},
      {"unlisted members of bundle.json count only for the identity", R"({"manifest":{"Files":{"any":[1,[2]]}}})",
       not_given},
      {"an adaptation may list a path that no file declares",
       alpha_adaptation(R"(["commands/run.sh","skills/alpha/SKILL.md","skills/zeta.md"])") + "}", not_given},
  };
  ScratchDirectory dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case writes its own numbered archive in the shared directory, so no case reads
    // another's bytes.
    const MadeBundle made = make_test_bundle(dir.path(), std::to_string(n++) + ".zip", c.spec);
    auto bundle = open_bundle(provider_descriptor(), made.reference, c.scope);
    EXPECT_TRUE(bundle) << c.label << ": " << (bundle ? "" : bundle.error().message);
  }
}

TEST(OpenBundle, IdentityIgnoresMemberOrderAndWhiteSpace) {
  ScratchDirectory dir;
  const MadeBundle made = make_test_bundle(dir.path(), "ok.zip", "{}");
  const std::string artifact = testing::read_whole_file(made.path);
  // The archive's first member holds bundle.json as it was written, which verifies against the
  // declared identity.
  auto members = read_zip_directory(artifact);
  ASSERT_TRUE(members);
  const std::string pretty(members->front().data);
  ASSERT_TRUE(verify_manifest_identity(pretty, made.reference.bundle_digest));
  auto value = json::parse_json(pretty);
  ASSERT_TRUE(value);
  auto& object_members = value->as_object().members();
  // Reversing every member and compacting keeps the identity, so it is computed over a canonical
  // form, not over the stored bytes.
  std::reverse(object_members.begin(), object_members.end());
  EXPECT_TRUE(verify_manifest_identity(json::to_compact_json(*value), made.reference.bundle_digest));
  // Adding one member changes that form and so the hash, which the reordering did not.
  value->as_object().insert("added", json::Value("x"));
  auto changed = verify_manifest_identity(json::to_compact_json(*value), made.reference.bundle_digest);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "the manifest does not hash to the identity it declares");
  EXPECT_EQ(changed.error().code, ProviderErrorCode::digest_mismatch);
  // Text that parses but is not an object is refused with its own message.
  auto not_object = verify_manifest_identity("[1]", made.reference.bundle_digest);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "bundle.json is not an object");
}

TEST(OpenBundle, PassportThatDoesNotReadIsEmpty) {
  struct Case {
    std::string passport;
    std::string stable_id;
    std::string version;
  };
  // The reader takes an object or a two-element array and skips unknown members. A member left out
  // only defaults to empty, but a null, a repeated key, a third element, trailing text or a bare
  // number fails the whole read.
  const Case cases[] = {
      {R"({"stable_id":"a","version":"2","other":[{"x":null}]})", "a", "2"},
      {R"(["a","2"])", "a", "2"},
      {R"({"version":"2"})", "", "2"},
      {R"({"stable_id":null,"version":"2"})", "", ""},
      {R"({"stable_id":"a","stable_id":"b"})", "", ""},
      {R"(["a","2","3"])", "", ""},
      {R"({"stable_id":"a"} x)", "", ""},
      {"7", "", ""},
  };
  for (const Case& c : cases) {
    // value_or turns a failed read into an empty passport, which is why the failing cases expect
    // both fields empty.
    auto passport = read_setup_passport(c.passport).value_or(SetupPassport{});
    EXPECT_EQ(passport.stable_id, c.stable_id) << c.passport;
    EXPECT_EQ(passport.version, c.version) << c.passport;
  }
}

// One refusal: the spec to build, an optional edit to the reference, the expected code and
// message, and the scope to request.
struct Broken {
  const char* label;
  std::string spec;
  std::function<void(BundleReference&)> claim;  // changes to the exact claim
  ProviderErrorCode code;
  std::string detail;  // "{size}" and "{size+1}" stand for the real length and one more
  // Left unset, open_bundle gets no requested scope, as with not_given.
  std::optional<TargetScope> scope = std::nullopt;
};

// Builds, opens and checks each case in turn. A case that opens successfully ends the remaining
// cases, since ASSERT_FALSE returns from this function.
void expect_refusals(const std::vector<Broken>& cases) {
  ScratchDirectory dir;
  int n = 0;
  for (const Broken& c : cases) {
    MadeBundle made = make_test_bundle(dir.path(), std::to_string(n++) + ".zip", c.spec);
    std::string detail = c.detail;
    // Every occurrence is replaced, e.g. for a 1500-byte artifact {size+1} becomes 1501. "{size}"
    // never matches inside "{size+1}", so the two loops do not disturb each other.
    for (std::size_t at; (at = detail.find("{size+1}")) != std::string::npos;)
      detail.replace(at, 8, std::to_string(made.reference.bundle_size + 1));
    for (std::size_t at; (at = detail.find("{size}")) != std::string::npos;)
      detail.replace(at, 6, std::to_string(made.reference.bundle_size));
    // The placeholders are filled before claim runs, so {size} is the real artifact length even
    // when the claim then changes bundle_size.
    if (c.claim) c.claim(made.reference);
    auto bundle = open_bundle(provider_descriptor(), made.reference, c.scope);
    ASSERT_FALSE(bundle) << c.label;
    EXPECT_EQ(bundle.error().message, detail) << c.label;
    EXPECT_EQ(bundle.error().code, c.code) << c.label;
  }
}

// The data is "text of " plus the path, so skills/a.md gives 19 bytes, the length the
// declared-length case names.
std::string skill_file(const std::string& path, const std::string& extra = "") {
  return R"({"path":")" + path + R"(","data":"text of )" + path + R"(","owner":"skill.alpha")" + extra + "}";
}

std::string with_files(std::initializer_list<std::string> files, const std::string& more = "") {
  std::string spec = R"({"files":[)";
  // The first record follows '[' without a comma. The more text lands after the array, inside the
  // spec object, so it must begin with a comma.
  for (const std::string& f : files) spec += (spec.back() == '[' ? "" : ",") + f;
  return spec + "]" + more + "}";
}

// The claim and the archive: the file, its format, size and digests, and the
// one physical form.
TEST(OpenBundle, RefusesClaimsAndArchivesThatDoNotMatch) {
  using C = ProviderErrorCode;
  // A 20000-byte member makes the duplicated central entries claim more than the artifact holds,
  // so the refusal is a malformed entry rather than a duplicate.
  const std::string big = R"({"path":"skills/big.md","data":")" + std::string(20000, 'b') + R"(","owner":"skill.alpha"})";
  // The claim edits come first: size, format, digest spelling and identity. The rest give archives
  // the reader refuses for their shape: a comment, extra fields, compression, flags, creator,
  // duplicated or overlapping entries, or a changed data byte whose digests were recomputed so
  // that only the CRC can tell.
  expect_refusals({
      {"size claim one above", "{}", [](BundleReference& r) { r.bundle_size += 1; }, C::digest_mismatch,
       "the artifact is {size} bytes, not {size+1}"},
      {"format claim", "{}", [](BundleReference& r) { r.bundle_format = "zotrel-bundle/1"; },
       C::unsupported_bundle_format, "\"zotrel-bundle/1\" is not a supported bundle format"},
      {"uppercase artifact digest", "{}",
       [](BundleReference& r) {
         // Index 7 skips the seven characters of sha256:, so only the hex digits change case. The
         // value names the same hash, yet the claim is refused.
         for (std::size_t i = 7; i < r.artifact_digest.size(); ++i)
           r.artifact_digest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.artifact_digest[i])));
       },
       C::digest_mismatch, "the artifact bytes do not hash to the digest that named them"},
      {"bundle digest claim", "{}", [](BundleReference& r) { r.bundle_digest = digest_of("1"); }, C::digest_mismatch,
       "the manifest's identity is not the one the caller named"},
      {"archive comment", R"({"comment":"x"})", nullptr, C::unsupported_bundle_format,
       "the artifact does not end with a comment-free end-of-central-directory record"},
      {"Info-ZIP extra fields", R"({"packer":"zip-plain"})", nullptr, C::unsupported_bundle_format,
       "a bundle member carries no extra or comment field"},
      {"deflated member", R"({"packer":"zip-6"})", nullptr, C::unsupported_bundle_format,
       "a bundle member is stored, never compressed"},
      {"non-ASCII name sets the UTF-8 flag",
       R"({"extra_members":[{"name":"files/skills/\u00e9t\u00e9.md","data":"x"}]})", nullptr,
       C::unsupported_bundle_format, "a bundle member sets no general-purpose flags"},
      {"MS-DOS creator", R"({"create_system":0})", nullptr, C::unsupported_bundle_format,
       "every bundle member is written by a Unix creator"},
      {"duplicated central entry", R"({"duplicate_central":4})", nullptr, C::path_duplicate,
       "member \"files/commands/run.sh\" appears twice"},
      {"overlapping central entries claiming more than the artifact",
       R"({"duplicate_central":4,"files":[)" + big + "]}", nullptr, C::unsupported_bundle_format,
       "central directory entry 5 is malformed"},
      {"flipped data byte, digests recomputed", R"({"flip_data_byte":"files/skills/alpha/SKILL.md"})", nullptr,
       C::digest_mismatch, "member \"files/skills/alpha/SKILL.md\" does not match its recorded CRC"},
  });
}

TEST(OpenBundle, RefusesMissingAndNonRegularFilesWithoutBlocking) {
  ScratchDirectory dir;
  MadeBundle made = make_test_bundle(dir.path(), "ok.zip", "{}");
  struct Case {
    std::string path;
    std::string format;
    std::string detail;
    ProviderErrorCode code;
  };
  const std::string fifo = dir.path() + "/fifo";
  // A FIFO with no writer, which a blocking open or read would wait on. The expected EINVAL shows
  // it is refused instead, as are /dev/zero, which never ends, and a directory.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      // The file is read before the format is looked at.
      {dir.path() + "/absent.zip", "zotrel-bundle/1",
       "cannot read the bundle at " + dir.path() + "/absent.zip: No such file or directory (os error 2)",
       ProviderErrorCode::digest_mismatch},
      {fifo, "zotrel-bundle/2", "cannot read the bundle at " + fifo + ": Invalid argument (os error 22)",
       ProviderErrorCode::digest_mismatch},
      {"/dev/zero", "zotrel-bundle/2", "cannot read the bundle at /dev/zero: Invalid argument (os error 22)",
       ProviderErrorCode::digest_mismatch},
      {dir.path(), "zotrel-bundle/2",
       "cannot read the bundle at " + dir.path() + ": Is a directory (os error 21)", ProviderErrorCode::digest_mismatch},
      {made.path, "zotrel-bundle/1", "\"zotrel-bundle/1\" is not a supported bundle format",
       ProviderErrorCode::unsupported_bundle_format},
  };
  for (const Case& c : cases) {
    // Each case starts from the good reference and changes only path and format, so size and
    // digests still belong to the made bundle.
    BundleReference reference = made.reference;
    reference.bundle = c.path;
    reference.bundle_format = c.format;
    auto bundle = open_bundle(provider_descriptor(), reference, not_given);
    ASSERT_FALSE(bundle) << c.path;
    EXPECT_EQ(bundle.error().message, c.detail);
    EXPECT_EQ(bundle.error().code, c.code);
  }
}

TEST(OpenBundle, FileLargerThanItsClaimIsRefusedBySize) {
  ScratchDirectory dir;
  MadeBundle made = make_test_bundle(dir.path(), "ok.zip", "{}");
  const std::uint64_t real = made.reference.bundle_size;
  // A claim of 100, below the real size. The message gives the real length, so the size is
  // measured rather than cut off at the claim.
  made.reference.bundle_size = 100;
  auto bundle = open_bundle(provider_descriptor(), made.reference, not_given);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().message, "the artifact is " + std::to_string(real) + " bytes, not 100");
  // A link to the bundle is the bundle.
  const std::string link = dir.path() + "/link.zip";
  ASSERT_EQ(symlink(made.path.c_str(), link.c_str()), 0);
  made.reference.bundle = link;
  made.reference.bundle_size = real;
  EXPECT_TRUE(open_bundle(provider_descriptor(), made.reference, not_given));
}

// The manifest, its identity, the bundle v2 rules and the declared files.
TEST(OpenBundle, RefusesManifestsAndDeclaredFiles) {
  using C = ProviderErrorCode;
  const std::string deep_tail = " at line 2 column 137";  // the 127th bracket opens level 128
  // Each case breaks one rule on an otherwise valid bundle. In the final-sigma case ΟΣ before '/'
  // lowercases to ος, so the two paths clash. Declared limits only lower the built-in caps:
  // max_files 5000 still refuses 2001 files, and a 4194305-byte file fails under a declared
  // 8388608. A floating-point value is refused by the canonical identity check even where the
  // manifest reader would skip it. A user_root or capitalised scope is not mapped to a known one.
  expect_refusals({
      {"climbing path", with_files({skill_file("skills/../x.md")}), nullptr, C::path_escapes_target,
       "\"skills/../x.md\" climbs out of the target"},
      {"credential name", with_files({skill_file("skills/.env")}), nullptr, C::special_file_not_allowed,
       "\"skills/.env\" is named like a credential and is refused by name"},
      {"case clash", with_files({skill_file("skills/a.md"), skill_file("Skills/A.md")}), nullptr, C::path_duplicate,
       "\"Skills/A.md\" and \"skills/a.md\" differ only in case"},
      {"case clash through final sigma",
       with_files({skill_file("skills/\u03bf\u03c2/a.md"), skill_file("skills/\u039f\u03a3/a.md")},
                  R"(,"clear_utf8_flag":true)"),
       nullptr,
       C::path_duplicate, "\"skills/\u039f\u03a3/a.md\" and \"skills/\u03bf\u03c2/a.md\" differ only in case"},
      {"undeclared member", R"({"extra_members":[{"name":"files/skills/extra.md","data":"x"}]})", nullptr,
       C::unsupported_native_surface, "the archive carries \"skills/extra.md\", which the manifest does not declare"},
      {"declared but not carried", with_files({skill_file("skills/a.md", R"(,"carry":false)")}), nullptr,
       C::digest_mismatch, "the manifest declares \"skills/a.md\", which the archive does not carry"},
      {"declared length", with_files({skill_file("skills/a.md", R"(,"byte_length":3)")}), nullptr, C::digest_mismatch,
       "\"skills/a.md\" is 19 bytes, not 3"},
      {"declared digest", with_files({skill_file("skills/a.md", R"(,"digest":"sha256:)" + std::string(64, 'e') + "\"")}),
       nullptr, C::digest_mismatch, "\"skills/a.md\" does not hash to the digest that declares it"},
      {"the same path declared twice",
       alpha_adaptation(R"(["skills/a.md"])") +
           R"(,"files":[{"path":"skills/a.md","data":"a","owner":"skill.alpha"},)"
           R"({"path":"skills/a.md","data":"a","owner":"skill.alpha","carry":false}]})",
       nullptr, C::path_duplicate, "\"skills/a.md\" is declared twice"},
      {"two adaptations with one stable_id",
       R"({"adaptations":[)" + adaptation("skill.alpha", alpha_paths) + "," + adaptation("skill.alpha", alpha_paths) +
           "]}",
       nullptr, C::adaptation_binding_mismatch, "component_adaptations are not strictly sorted by stable_id"},
      {"adaptation id with uppercase digits",
       R"({"adaptations":[)" + adaptation("skill.alpha", alpha_paths, R"(,"adaptation_id":"adaptation_)" +
                                                                         std::string(64, 'B') + "\"") + "]}",
       nullptr, C::adaptation_binding_mismatch, "adaptation for \"skill.alpha\" is not canonical"},
      {"projection artifact of size 0",
       R"({"adaptations":[)" +
           adaptation("skill.alpha", alpha_paths,
                      R"(,"projection_artifact":{"digest":"sha256:)" + std::string(64, 'c') + R"(","size_bytes":0})") +
           "]}",
       nullptr, C::adaptation_binding_mismatch, "adaptation for \"skill.alpha\" is not canonical"},
      {"an adaptation that owns no declared file",
       R"({"adaptations":[)" + adaptation("skill.alpha", alpha_paths) + "," +
           adaptation("skill.beta", R"(["skills/beta.md"])") + "]}",
       nullptr, C::adaptation_binding_mismatch, "bundle files do not close over the declared component adaptations"},
      {"a declared max_files above the cap still allows 2000",
       R"({"files":[)" + many_declared_files(2001) + R"(],"manifest":{"limits":{"max_files":5000}}})", nullptr,
       C::limit_exceeded, "2001 files declared against a limit of 2000"},
      {"unsorted member paths", alpha_adaptation(R"(["skills/b.md","skills/a.md"])") + "}", nullptr,
       C::adaptation_binding_mismatch, "member_paths for \"skill.alpha\" are not strictly sorted"},
      {"climbing member path before its order", alpha_adaptation(R"(["skills/b.md","../x"])") + "}", nullptr,
       C::path_escapes_target, "\"../x\" climbs out of the target"},
      {"mode 0600", with_files({skill_file("skills/a.md", R"(,"mode":384)")}), nullptr, C::unsupported_native_surface,
       "\"skills/a.md\" declares mode 600, which is not allowed"},
      {"symbolic link", with_files({skill_file("skills/a.md", R"(,"kind":"symlink")")}), nullptr, C::link_not_allowed,
       "\"skills/a.md\" is declared as a link, which is never materialized"},
      {"unknown kind", with_files({skill_file("skills/a.md", R"(,"kind":"File")")}), nullptr,
       C::special_file_not_allowed, "\"skills/a.md\" is declared as neither a file nor a link"},
      {"file count limit 0", R"({"manifest":{"limits":{"max_files":0}}})", nullptr, C::limit_exceeded,
       "2 files declared against a limit of 0"},
      {"declared file limit above the cap still caps",
       with_files({R"({"path":"skills/big.md","data":")" + std::string(4194305, 'z') + R"(","owner":"skill.alpha"})"},
                  R"(,"manifest":{"limits":{"max_file_bytes":8388608}})"),
       nullptr, C::limit_exceeded, "\"skills/big.md\" is larger than the declared file limit"},
      {"bundle byte limit", R"({"manifest":{"limits":{"max_bundle_bytes":100}}})", nullptr, C::limit_exceeded,
       "the artifact is {size} bytes against a limit of 100"},
      {"wrong profile digest", R"({"binding":{"profile_digest":")" + digest_of("ab") + "\"}}", nullptr,
       C::projection_profile_mismatch, "bundle v2 was compiled for a different provider projection profile"},
      {"floating-point value skipped by the manifest reader", R"({"manifest":{"x_note":1.5}})", nullptr,
       C::digest_mismatch,
       "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here"},
      {"manifest nested 200000 levels deep", R"({"deep_member":["deep",200000]})", nullptr,
       C::unsupported_bundle_format, "bundle.json does not parse: recursion limit exceeded" + deep_tail},
      {"floating-point value in a listed member", R"({"manifest":{"schema_version":1.0}})", nullptr,
       C::unsupported_bundle_format,
       "bundle.json does not parse: invalid type: floating point `1.0`, expected u32 at line 2 column 23"},
      {"protocol 2", R"({"manifest":{"protocol_version":2}})", nullptr, C::unsupported_protocol_version,
       "the manifest declares bundle protocol 2, and this reader speaks 1"},
      {"another harness", R"({"manifest":{"harness_id":"other"}})", nullptr, C::projection_profile_mismatch,
       "the bundle is for harness \"other\", and this provider configures \"vexlor-code\""},
      {"manifest format", R"({"manifest":{"bundle_format":"zotrel-bundle/3"}})", nullptr, C::unsupported_bundle_format,
       "the manifest declares \"zotrel-bundle/3\""},
      {"no binding", R"({"manifest":{"projection_profile":null}})", nullptr, C::adaptation_binding_missing,
       "bundle v2 has no projection_profile"},
      {"no adaptations", R"({"adaptations":[]})", nullptr, C::adaptation_binding_missing,
       "bundle v2 has no component_adaptations"},
      {"binding names another scope", R"({"binding":{"target_scope":"project"}})", nullptr,
       C::projection_profile_mismatch, "bundle v2's profile binding is incomplete or names another scope"},
      {"file without an owner", with_files({R"({"path":"skills/a.md","data":"a"})", skill_file("skills/b.md")}),
       nullptr, C::adaptation_binding_mismatch, "bundle files do not close over the declared component adaptations"},
      {"capitalised scope on both sides", R"({"manifest":{"target_scope":"Project"},"binding":{"target_scope":"Project"}})",
       nullptr, C::projection_profile_mismatch, "bundle v2 names unknown target scope \"Project\""},
      {"user_root binding selects the global profile",
       R"({"manifest":{"target_scope":"user_root"},"binding":{"target_scope":"user_root"}})", nullptr,
       C::projection_profile_mismatch, "bundle v2 was compiled for a different provider projection profile"},
      {"global binding under a project request", "{}", nullptr, C::projection_profile_mismatch,
       "bundle v2's bound scope differs from the requested target scope", TargetScope::project},
      {"project binding under no scope", R"({"scope":"project"})", nullptr, C::projection_profile_mismatch,
       "bundle v2's bound scope differs from the requested target scope", TargetScope::none},
      {"outside the owned surfaces", with_files({skill_file("notes/a.md")}), nullptr, C::unsupported_native_surface,
       "the bundle writes \"notes/a.md\", which is outside the surface vexlor-setup-system owns"},
      {"a namespace's name as a prefix is not the namespace", with_files({skill_file("settings.json.bak")}), nullptr,
       C::unsupported_native_surface,
       "the bundle writes \"settings.json.bak\", which is outside the surface vexlor-setup-system owns"},
      {"project bundle writing skills under the project scope",
       R"({"scope":"project","files":[{"path":"skills/x.md","data":"x","owner":"instruction.main"}]})", nullptr,
       C::unsupported_native_surface,
       "the bundle writes \"skills/x.md\", which is outside the surface vexlor-setup-system owns", TargetScope::project},
      {"mcp component, no scope", R"({"manifest":{"conversion_report":{"entries":[{"stable_id":"m","component_type":"mcp"}]}}})",
       nullptr, C::unsupported_component_kind,
       "the bundle declares component \"m\" as kind \"mcp\", which vexlor-setup-system does not implement"},
      {"mcp component, no scope named",
       R"({"manifest":{"conversion_report":{"entries":[{"stable_id":"m","component_type":"mcp"}]}}})", nullptr,
       C::unsupported_component_kind,
       "the bundle declares component \"m\" as kind \"mcp\", which vexlor-setup-system does not implement at the "
       "global profile",
       TargetScope::none},
  });
}

}  // namespace
}  // namespace vss::bundle
