/*
 * Exercises the forward journal's observation layer. It covers the rules for change paths and file
 * contents, the strict text form of device and inode pairs, and the JSON reading and writing of
 * observations and after-records. It also covers observing a path below a directory opened as the
 * journal base. Most tests are table-driven: each case records whether its input must be accepted,
 * and every refusal must be the journal error. The ObservePath fixture opens a fresh target
 * directory in SetUp, so each of its tests observes paths relative to that descriptor. The last
 * test pins which differences between two observations count: file state by digest, length and
 * mode, and parents by exact identity.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/identity_pair.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/forward/record_json.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/files.hpp"
#include "support/journal_error.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward {
namespace {

using testing::TempDir;

// Uses lstat so a symbolic link reports its own device and inode, not its target's. A failed lstat
// is recorded as a test failure, but the zeroed pair is still returned so the caller's comparison
// fails visibly instead of crashing.
IdentityPair identity_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return IdentityPair{st.st_dev, st.st_ino};
}

using testing::expect_journal_error;

// Returns an empty descriptor when the directory cannot be opened, so SetUp carries on and the
// failure shows in the EXPECT rather than as a dereference of an empty result.
os::UniqueFd open_base(const std::string& path) {
  auto base = open_journal_directory(path);
  EXPECT_TRUE(base) << path;
  return base ? std::move(*base) : os::UniqueFd();
}

TEST(ForwardJournalError, MessageIsTheSystemsTextAndTheCauseNeverChangesIt) {
  // The fixed message's length is pinned so any edit to its text shows here. Attaching an I/O
  // cause keeps that message and records the errno in source, while a freshly made error carries
  // no source at all.
  EXPECT_EQ(kForwardJournalErrorMessage.size(), 105u);
  const RuntimeError with_cause = attach_io_cause(forward_journal_error_because("first"), ENOENT);
  expect_journal_error(with_cause, "io cause");
  ASSERT_TRUE(with_cause.source);
  EXPECT_EQ(with_cause.source->os_error, ENOENT);
  EXPECT_FALSE(new_forward_journal_error().source);
}

TEST(ChangePath, AcceptsAndRefuses) {
  // Both limits are probed at the boundary. 4096 bytes is accepted and 4097 refused. The loop runs
  // for i = 1..63, adding 63 "/p" pieces to the first "p", so sixty_four has 64 components (127
  // bytes) and is accepted, while one more component is refused.
  const std::string longest(4096, 'a');
  std::string sixty_four = "p";
  for (int i = 1; i < 64; ++i) sixty_four += "/p";
  struct Case {
    std::string path;
    bool accepted;
  };
  // Refused shapes include empty, absolute, a trailing slash, an empty component, "." and ".."
  // components, a component ending in a dot or a space, a drive-like colon, a backslash, NUL, and
  // control bytes such as 0x01, tab and DEL. Multi-byte UTF-8 such as é passes.
  const std::vector<Case> cases = {
      {"settings.json", true},
      {"a/b/settings.json", true},
      {".hidden/.x", true},
      {"a.b/c..d", true},
      {longest, true},
      {sixty_four, true},
      {longest + "a", false},
      {sixty_four + "/p", false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a/b.", false},
      {"a /b", false},
      {"C:x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a/b\x01", false},
      {"a\tb/c", false},
      {"a/b\x7f", false},
      {"caf\u00e9/b", true},
  };
  for (const Case& c : cases) {
    // Only the size and the first 40 bytes are printed, because the 4096-byte cases would flood
    // the failure output.
    EXPECT_EQ(check_change_path(c.path), c.accepted) << "path of " << c.path.size() << " bytes: " << c.path.substr(0, 40);
  }
}

TEST(FileContent, BoundsOfLengthAndMode) {
  struct Case {
    std::size_t length;
    std::uint32_t mode;
    bool accepted;
  };
  // Length is accepted up to exactly kMaxFileContentBytes and refused one byte past it. Mode 0400
  // passes, while 0377 (no owner-read bit) and 01000 (a bit above the permission bits) are
  // refused.
  const std::vector<Case> cases = {
      {kMaxFileContentBytes, 0400, true}, {0, 0777, true},       {10, 0644, true},
      {kMaxFileContentBytes + 1, 0644, false}, {1, 0377, false}, {1, 01000, false},
  };
  for (const Case& c : cases) {
    auto content = new_file_content(std::string(c.length, 'x'), c.mode);
    EXPECT_EQ(content.has_value(), c.accepted) << c.length << " bytes, mode " << std::oct << c.mode;
    // A refusal must come back as the journal error, not as some other error kind.
    if (!content) expect_journal_error(content.error(), "new_file_content");
  }
}

TEST(IdentityPairText, EncodesAndDecodesStrictly) {
  // The text form is a compact two-element array, device then inode, with no spaces, and covers
  // the whole 64-bit range.
  EXPECT_EQ(encode_identity_pair({2049, 131}), "[2049,131]");
  EXPECT_EQ(encode_identity_pair({0, UINT64_MAX}), "[0,18446744073709551615]");
  struct Case {
    std::string bytes;
    bool accepted;
  };
  // Whitespace around and inside the array is tolerated. A wrong element count, a negative or
  // fractional number, a value one past UINT64_MAX, the object spelling, trailing text, a second
  // array and empty input are all refused.
  const std::vector<Case> cases = {
      {"[2049,131]", true},
      {" [ 1 , 2 ]\n", true},
      {"[0,18446744073709551615]", true},
      {"[1]", false},
      {"[1,2,3]", false},
      {"[1,-2]", false},
      {"[1.0,2]", false},
      {"[1,18446744073709551616]", false},
      {"{\"device\":1,\"inode\":2}", false},
      {"[1,2] x", false},
      {"[1,2][3,4]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto pair = decode_identity_pair(c.bytes);
    EXPECT_EQ(pair.has_value(), c.accepted) << c.bytes;
    if (!pair) expect_journal_error(pair.error(), c.bytes);
  }
  EXPECT_EQ(*decode_identity_pair("[2049,131]"), (IdentityPair{2049, 131}));
  // A valid pair followed by a very long run of spaces is refused, although short whitespace is
  // accepted above, so the decoder bounds the input by length and not only by its content.
  EXPECT_FALSE(decode_identity_pair("[1,2]" + std::string(8388608, ' ')));
}

TEST(ObservationRecords, WriterFormAndRoundTrip) {
  Observation observation;
  // Parents are given out of order, yet the expected text lists "a" before "a/b", so parent keys
  // come out sorted. Mode 0644 appears in JSON as its decimal value 420.
  observation.parents = {{"a/b", {3, 4}}, {"a", {1, 2}}};
  observation.file = Stamp{{5, 6}, digest_bytes("x"), 1, 0644};
  const std::string text = encode_observation(observation);
  EXPECT_EQ(text, "{\"parents\":{\"a\":[1,2],\"a/b\":[3,4]},\"file\":{\"identity\":[5,6],\"digest\":\"" +
                      digest_bytes("x") + "\",\"length\":1,\"mode\":420}}");
  json::Cursor cursor(text);
  auto read = read_observation(cursor);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, observation);
  // An empty observation still writes both members: an empty parents object and a null file.
  EXPECT_EQ(encode_observation(Observation{}), "{\"parents\":{},\"file\":null}");

  std::string after;
  // write_after_json appends to the string it is given. The after form is positional, [digest,
  // length, mode], and 0600 is written as 384.
  write_after_json(FileContent{"x", 0600}, after);
  EXPECT_EQ(after, "[\"" + digest_bytes("x") + "\",1,384]");
  json::Cursor after_cursor(after);
  auto recorded = read_after(after_cursor);
  // read_after nests two layers: the outer Result says whether parsing succeeded, and the inner
  // optional is empty when the record is JSON null.
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(**recorded, (RecordedAfter{digest_bytes("x"), 1, 0600}));
}

TEST(ObservationRecords, ReaderAcceptsAndRefuses) {
  const std::string stamp = R"({"identity":[1,2],"digest":"d","length":3,"mode":420})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The file member may be omitted, but parents may not. Duplicate keys inside parents are
  // tolerated, while duplicate top-level or stamp members are refused. Digest text is not checked
  // for shape. Length may reach the uint64 maximum and mode the uint32 maximum, but one past
  // either, a negative or fractional number, an extra or missing stamp member, or a positional
  // stamp is refused in this default form.
  const std::vector<Case> cases = {
      {R"({"parents":{}})", true},
      {R"({ "file" : null , "parents" : { "a" : [1,2] } })", true},
      {R"({"parents":{"a":[1,2],"a":[3,4]},"file":null})", true},
      {R"({"parents":{},"file":)" + stamp + "}", true},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"not a digest","length":18446744073709551615,"mode":4294967295}})", true},
      {R"({"file":null})", false},
      {R"([{},null])", false},
      {R"({"parents":{},"file":null,"extra":1})", false},
      {R"({"parents":{},"parents":{}})", false},
      {R"({"parents":[],"file":null})", false},
      {R"({"parents":{"a":[1]},"file":null})", false},
      {R"({"parents":{"a":{"device":1,"inode":2}},"file":null})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":3,"mode":420,"size":3}})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":3}})", false},
      {R"({"parents":{},"file":[[1,2],"d",3,420]})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":-1,"mode":420}})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":1.5,"mode":420}})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":1,"mode":4294967296}})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":7,"length":1,"mode":1}})", false},
      {R"({"parents":{},"file":{"identity":[1,2],"digest":"d","length":1,"mode":1,"mode":1}})", false},
  };
  for (const Case& c : cases) {
    json::Cursor cursor(c.text);
    auto read = read_observation(cursor);
    if (read) {
      // An accepted read must also leave the cursor at the end, so every accepted case is one
      // whole value with nothing after it.
      auto rest = cursor.finish();
      EXPECT_TRUE(rest) << c.text;
    }
    EXPECT_EQ(read.has_value(), c.accepted) << c.text.substr(0, 120);
  }
  // Within parents the later duplicate key replaces the earlier one; here "a" ends as [3,4].
  json::Cursor last_wins(R"({"parents":{"a":[1,2],"a":[3,4]}})");
  auto read = read_observation(last_wins);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->parents.at("a"), (IdentityPair{3, 4}));
  EXPECT_FALSE(read->file);

  // An after record is either null or an array of exactly three elements. The object spelling, a
  // negative length and a mode beyond 32 bits are refused.
  const std::vector<Case> afters = {
      {"null", true}, {R"(["d",1,2])", true}, {R"(["d",1])", false}, {R"(["d",1,2,3])", false},
      {R"(["d",-1,2])", false}, {R"(["d",1,4294967296])", false}, {R"({"digest":"d"})", false},
  };
  for (const Case& c : afters) {
    json::Cursor cursor(c.text);
    EXPECT_EQ(read_after(cursor).has_value(), c.accepted) << c.text;
  }
}

// The records kept beside the change log may also be spelled as arrays of
// their member values; the change log's own forms stay objects only.
TEST(ObservationRecords, PositionalFormOnlyWhereAsked) {
  struct Case {
    std::string text;
    bool object_form;  // read as the change log reads
    bool either_form;  // read as an operation's context reads
  };
  // The positional observation is [parents, file], and a positional stamp is [identity, digest,
  // length, mode]. Under object_or_array a positional stamp may also sit inside the object form,
  // and member order is free. Wrong element counts, a malformed identity, an object stamp with an
  // extra member and null parents fail in both forms.
  const std::vector<Case> cases = {
      {R"({"parents":{"a":[1,2]},"file":null})", true, true},
      {R"([{"a":[1,2]},null])", false, true},
      {R"([{},[[1,2],"d",3,420]])", false, true},
      {R"({"parents":{},"file":[[1,2],"d",3,420]})", false, true},
      {R"({"file":[[1,2],"d",3,420],"parents":{}})", false, true},
      {R"([{}])", false, false},
      {R"([])", false, false},
      {R"([{},null,null])", false, false},
      {R"([{},[[1,2],"d",3]])", false, false},
      {R"([{},[[1,2],"d",3,420,0]])", false, false},
      {R"([{},[[1],"d",3,420]])", false, false},
      {R"([{},{"identity":[1,2],"digest":"d","length":3,"mode":420,"size":3}])", false, false},
      {R"([null,null])", false, false},
  };
  for (const Case& c : cases) {
    for (const RecordForm form : {RecordForm::object, RecordForm::object_or_array}) {
      json::Cursor cursor(c.text);
      auto read = read_observation(cursor, form);
      // Trailing text is turned into a failure, so each expectation covers the whole input and not
      // just a leading value.
      if (read && !cursor.finish()) read = std::unexpected(json::ParseError{"trailing", 0, 0});
      const bool want = form == RecordForm::object ? c.object_form : c.either_form;
      EXPECT_EQ(read.has_value(), want) << c.text << (form == RecordForm::object ? " as object" : " as either");
    }
  }
  json::Cursor positional(R"([{"a":[1,2]},[[5,6],"d",3,420]])");
  auto read = read_observation(positional, RecordForm::object_or_array);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (Observation{{{"a", {1, 2}}}, Stamp{{5, 6}, "d", 3, 420}}));

  // The value form an operation's context is built from writes the same
  // bytes as the change log's writer.
  json::Object object;
  // observation_to_json stores the value under the given key. Writing "before" a second time
  // replaces it, so the final object holds a single member.
  observation_to_json(object, "before", *read);
  EXPECT_EQ(json::to_compact_json(*object.find("before")), encode_observation(*read));
  observation_to_json(object, "before", Observation{});
  EXPECT_EQ(json::to_compact_json(json::Value(object)), "{\"before\":{\"parents\":{},\"file\":null}}");
}

// Each test gets a new temporary directory with an empty "target" subdirectory opened as the base,
// and observe() resolves paths relative to that open descriptor.
class ObservePath : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_dir(dir / "target");
    base = open_base(dir / "target");
  }
  Result<FileObservation> observe(const std::string& path) { return observe_path(base.get(), path); }

  // dir is declared before base, so base is destroyed first and its descriptor is closed before
  // the temporary directory is removed.
  TempDir dir;
  os::UniqueFd base;
};

TEST_F(ObservePath, RecordsParentsFileStampAndBytes) {
  // The file is written with the set-user-id bit (04755), and the stamp below must keep only 0755.
  testing::write_file(dir / "target/a/b/settings.json", "{\"k\":1}", 04755);
  testing::write_file(dir / "target/root.json", "root", 0600);
  auto deep = observe("a/b/settings.json");
  ASSERT_TRUE(deep);
  // Parents hold every directory between the base and the file, keyed by path relative to the
  // base. The base itself and the file are not included.
  EXPECT_EQ(deep->observation.parents,
            (ParentMap{{"a", identity_of(dir / "target/a")}, {"a/b", identity_of(dir / "target/a/b")}}));
  ASSERT_TRUE(deep->observation.file);
  const Stamp& stamp = *deep->observation.file;
  EXPECT_EQ(stamp.identity, identity_of(dir / "target/a/b/settings.json"));
  EXPECT_EQ(stamp.digest, digest_bytes("{\"k\":1}"));
  EXPECT_EQ(stamp.length, 7u);
  EXPECT_EQ(stamp.mode, 0755u) << "set-id bits are not part of the mode";
  EXPECT_EQ(deep->bytes, "{\"k\":1}");

  auto root = observe("root.json");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->observation.parents.empty());
  EXPECT_EQ(root->bytes, "root");

  // Opening the directory by path and observing from it must give the same observation as
  // observing through the fixture's descriptor.
  auto via_directory = observe_directory_file(dir / "target", "a/b/settings.json");
  ASSERT_TRUE(via_directory);
  EXPECT_TRUE(same_observation(via_directory->observation, deep->observation));
}

TEST_F(ObservePath, MissingFilesAndParentsAreNoFile) {
  testing::make_dir(dir / "target/a");
  struct Case {
    std::string path;
    ParentMap parents;
  };
  // A missing file is not an error. Parents list the leading directories that exist, stopping at
  // the first missing one, and both file and bytes stay empty. For "a/b/f.json" only "a" exists,
  // so only "a" is recorded.
  const std::vector<Case> cases = {
      {"x/y/f.json", {}},
      {"a/b/f.json", {{"a", identity_of(dir / "target/a")}}},
      {"a/f.json", {{"a", identity_of(dir / "target/a")}}},
      {"f.json", {}},
  };
  for (const Case& c : cases) {
    auto observed = observe(c.path);
    ASSERT_TRUE(observed) << c.path;
    EXPECT_EQ(observed->observation.parents, c.parents) << c.path;
    EXPECT_FALSE(observed->observation.file) << c.path;
    EXPECT_FALSE(observed->bytes) << c.path;
  }
  // A missing base directory, unlike a missing file below it, is an error.
  auto missing_directory = observe_directory_file(dir / "absent", "f.json");
  ASSERT_FALSE(missing_directory);
  expect_journal_error(missing_directory.error(), "absent directory");
}

TEST_F(ObservePath, RefusesWhatIsNotOnePlainFileWithoutFollowingOrBlocking) {
  testing::write_file(dir / "target/linked", "x");
  ASSERT_EQ(::link((dir / "target/linked").c_str(), (dir / "target/second-name").c_str()), 0);
  testing::make_dir(dir / "target/directory");
  testing::make_fifo(dir / "target/fifo");
  testing::write_file(dir / "outside/f.json", "outside");
  testing::make_link("../outside/f.json", dir / "target/file-link");
  testing::make_link("../outside", dir / "target/dir-link");
  testing::make_link("nowhere", dir / "target/dangling");
  testing::write_file(dir / "target/plain", "p");
  testing::write_file(dir / "target/huge", std::string(kMaxFileContentBytes, 'h'));
  testing::write_file(dir / "target/too-huge", std::string(kMaxFileContentBytes + 1, 'h'));
  // Refused are: a file with a second hard link, a directory, a FIFO (which must fail without
  // blocking on open), links at the last piece or in the middle, a dangling link, a plain file
  // used as a directory, content one byte over the cap and a malformed path. Content of exactly
  // the cap is still observed.
  const std::vector<std::string> refused = {
      "linked", "directory", "fifo", "file-link", "dir-link/f.json", "dangling", "dangling/f.json",
      "plain/f.json", "too-huge", "a//b",
  };
  for (const std::string& path : refused) {
    auto observed = observe(path);
    ASSERT_FALSE(observed) << path;
    expect_journal_error(observed.error(), path);
  }
  auto huge = observe("huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->observation.file->length, kMaxFileContentBytes);
}

TEST_F(ObservePath, ObservingADirectoryByPathNeverFollowsItsLastPiece) {
  testing::write_file(dir / "real/f.json", "x");
  testing::make_link("real", dir / "alias");
  // A symbolic link as the directory's last component is refused instead of being followed.
  auto through_link = observe_directory_file(dir / "alias", "f.json");
  ASSERT_FALSE(through_link);
  expect_journal_error(through_link.error(), "link");
  // open_journal_directory refuses the root, a relative path, a path containing "..", and a
  // trailing slash.
  for (const std::string& path : {std::string("/"), std::string("relative/dir"), dir / "real/..", dir / "real/"}) {
    EXPECT_FALSE(open_journal_directory(path)) << path;
  }
  EXPECT_TRUE(observe_directory_file(dir / "real", "f.json"));
}

TEST_F(ObservePath, RecordedParentsMayGainButNeverLoseOrChange) {
  const ParentMap recorded = {{"a", {1, 2}}};
  // Every entry of the first map must appear with the same identity in the second; the second may
  // hold extra entries. So an empty record accepts anything, while a lost or changed entry is
  // refused.
  EXPECT_TRUE(check_recorded_parents({}, recorded));
  EXPECT_TRUE(check_recorded_parents(recorded, recorded));
  EXPECT_TRUE(check_recorded_parents(recorded, {{"a", {1, 2}}, {"a/b", {1, 3}}}));
  EXPECT_FALSE(check_recorded_parents(recorded, {}));
  EXPECT_FALSE(check_recorded_parents(recorded, {{"a", {1, 3}}}));
}

// A file's state is its bytes and mode; the directories that lead to it are
// the very directories recorded.
TEST(SameObservation, TheFileByItsStateTheParentsByTheirIdentity) {
  // The stamp's digest is built as a well-formed sha256 text, so only the field each case alters
  // differs from the recorded one.
  const Stamp stamp{{5, 10}, "sha256:" + std::string(64, 'a'), 6, 0644};
  const Observation recorded{{{"a", {5, 2}}}, stamp};
  struct Case {
    std::string name;
    std::function<void(Observation&)> change;
    bool same;
  };
  // The file's identity may change, whether a new inode or another device, as long as digest,
  // length and mode match. Any change to parents counts, including a gained entry, even though
  // check_recorded_parents tolerates gains.
  const std::vector<Case> cases = {
      {"unchanged", [](Observation&) {}, true},
      {"the same bytes and mode in a new inode", [](Observation& o) { o.file->identity = {5, 11}; }, true},
      {"on another device", [](Observation& o) { o.file->identity = {6, 10}; }, true},
      {"other bytes", [](Observation& o) { o.file->digest = "sha256:" + std::string(64, 'b'); }, false},
      {"another length", [](Observation& o) { o.file->length = 7; }, false},
      {"another mode", [](Observation& o) { o.file->mode = 0600; }, false},
      {"no file", [](Observation& o) { o.file.reset(); }, false},
      {"a parent directory swapped in", [](Observation& o) { o.parents["a"] = {5, 3}; }, false},
      {"a parent directory gained", [](Observation& o) { o.parents["a/b"] = {5, 4}; }, false},
      {"a parent directory lost", [](Observation& o) { o.parents.clear(); }, false},
  };
  for (const Case& c : cases) {
    Observation observed = recorded;
    c.change(observed);
    EXPECT_EQ(same_observation(observed, recorded), c.same) << c.name;
    // Each case is checked in both argument orders, so the comparison is required to be symmetric.
    EXPECT_EQ(same_observation(recorded, observed), c.same) << c.name;
  }
  EXPECT_TRUE(same_observation(Observation{}, Observation{}));
}

}  // namespace
}  // namespace vss::forward
