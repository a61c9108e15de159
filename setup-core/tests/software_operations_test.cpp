/*
 * Tests the format checks of operation refs, prefix markers, intent records and outcomes, and the
 * store calls that load, expect and finish a software operation. The record tests run fixed bytes
 * and values through the readers and checks and compare "ok" or the error message. The store tests
 * seed an empty store's SQLite tables with raw SQL through `PrefixWithStore`, call the store
 * functions on the prefix descriptor, and compare the table rows a later writer's open would see.
 * One test fails each file-changing call of a finish in turn, to show that the finish lands all or
 * nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/empty_prefix.hpp"
#include "support/software_store_error.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Two well-formed digests that differ, so a row can be bound to one digest and asked for with the
// other.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOther = "sha256:" + std::string(64, 'b');

// Builds the ref as compact JSON with no escaping, so an id is written exactly as given.
std::string ref_json(const std::string& id, const std::string& digest) {
  return "{\"id\":\"" + id + "\",\"digest\":\"" + digest + "\"}";
}

// An intent record as the admission writes it; `tail` goes after the last
// required member.
std::string intent_json(const std::string& kind, const std::string& id = "op-1", const std::string& tail = "",
                        const std::string& control = ".vexlor-control", const std::string& member = "package/vexlor") {
  // Every required member is present, and `tail` lands just before the closing brace of the outer
  // object. `outside_digest` differs from `initial_digest`, so a read can show which of the two it
  // filled. For the "bad binding" case, the id text a\tb is JSON's tab escape, so the decoded id
  // holds a real tab.
  return "{\"schema_version\":1,\"intent\":{\"binding\":" + ref_json(id, kDigest) +
         ",\"command\":\"vexlor\",\"version\":\"2.1\",\"kind\":\"" + kind +
         "\"},\"root_identity\":{\"device\":1,\"inode\":2},\"control\":\"" + control + "\",\"member\":\"" + member +
         "\",\"bin_was_absent\":true,\"initial_digest\":\"" + kDigest + "\",\"outside_digest\":\"" + kOther + "\"" +
         tail + "}";
}

// Turns a status into "ok" or its message, so one equality covers both outcomes.
std::string check_text(const Status& status) { return status ? "ok" : status.error().message; }
using testing::kStoreError;

// The id must be 1 to 256 bytes: 256 passes, while 257 and the empty id fail. A tab, DEL, the
// sequence \xC2\x85 and a cut-off multibyte sequence are refused, while a well-formed multibyte
// character passes. The digest must be the lowercase "sha256:" followed by exactly 64 lowercase
// hex digits, so 63 or 65 digits, one uppercase digit or an uppercase prefix each fail.
TEST(OperationRecords, OperationRefs) {
  struct Case {
    std::string id;
    std::string digest;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"op-1", kDigest, true},
      {std::string(256, 'x'), kDigest, true},
      {"a\xC2\xA0" "b", kDigest, true},
      {std::string(257, 'x'), kDigest, false},
      {"", kDigest, false},
      {"a\tb", kDigest, false},
      {"a\x7F" "b", kDigest, false},
      {"a\xC2\x85" "b", kDigest, false},
      {"a\xC2", kDigest, false},
      {"op", "sha256:" + std::string(63, 'a') + "A", false},
      {"op", "sha256:" + std::string(63, 'a'), false},
      {"op", "sha256:" + std::string(65, 'a'), false},
      {"op", "SHA256:" + std::string(64, 'a'), false},
  };
  for (const Case& c : cases) {
    // Each failure prints the id and digest, so the failing case can be named.
    EXPECT_EQ(check_text(check_operation_ref({c.id, c.digest})), c.ok ? "ok" : kStoreError) << c.id << " " << c.digest;
  }
}

TEST(OperationRecords, PrefixMarkers) {
  // Pins the exact marker name, so any change to how it is derived from the leaf fails here.
  EXPECT_EQ(prefix_marker_name("abc"),
            ".kelvo-prefix-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A marker passes only when its name is the one derived from its own leaf. A leaf with a slash
  // is refused even when the name matches it.
  EXPECT_TRUE(check_prefix_marker({{1, 2}, "abc", prefix_marker_name("abc")}));
  EXPECT_FALSE(check_prefix_marker({{1, 2}, "abd", prefix_marker_name("abc")}));
  EXPECT_FALSE(check_prefix_marker({{1, 2}, "a/b", prefix_marker_name("a/b")}));
}

// Two layers are tested. The reader refuses an unknown member, trailing bytes that are not white
// space, and an unknown kind, but accepts an allocation that is absent or null. The check then
// refuses a stage that is not the leaf's marker, a control that names the metadata directory, a
// control without a leading dot or that is just ".", an absolute member, and a binding whose id
// fails the ref rules.
TEST(OperationRecords, IntentRecords) {
  const std::string allocation = ",\"allocation\":{\"parent\":{\"device\":3,\"inode\":4},\"leaf\":\"abc\",\"stage\":\"" +
                                 prefix_marker_name("abc") + "\"}";
  struct Case {
    std::string label;
    std::string bytes;
    std::string outcome;  // "ok", "read" (refused by the reader) or the check's message
  };
  const std::vector<Case> cases = {
      {"no allocation", intent_json("install"), "ok"},
      {"null allocation", intent_json("install", "op-1", ",\"allocation\":null"), "ok"},
      {"allocation", intent_json("install", "op-1", allocation), "ok"},
      {"trailing white space", intent_json("install") + " \n", "ok"},
      {"extra member", intent_json("install", "op-1", ",\"extra\":1"), "read"},
      {"trailing bytes", intent_json("install") + "x", "read"},
      {"unknown kind", intent_json("reinstall"), "read"},
      {"bad marker", intent_json("install", "op-1", ",\"allocation\":{\"parent\":{\"device\":3,\"inode\":4},"
                                                    "\"leaf\":\"abc\",\"stage\":\".kelvo-prefix-x\"}"),
       kStoreError},
      {"metadata as control", intent_json("install", "op-1", "", ".kelvo-software"), kStoreError},
      {"control without dot", intent_json("install", "op-1", "", "control"), kStoreError},
      {"dot control", intent_json("install", "op-1", "", "."), kStoreError},
      {"absolute member", intent_json("install", "op-1", "", ".c", "/vexlor"), kStoreError},
      {"bad binding", intent_json("install", "a\\tb"), kStoreError},
  };
  for (const Case& c : cases) {
    auto read = read_intent_record(c.bytes);
    // A record the reader refuses must be one the table expects to be refused there, and the check
    // never runs on it.
    if (!read) {
      EXPECT_EQ("read", c.outcome) << c.label << ": " << read.error().display();
      continue;
    }
    EXPECT_EQ(check_text(check_intent_record(*read)), c.outcome) << c.label;
  }
  // Reads an update record with an allocation, to show the kind, the parent identity and the
  // outside digest land in the right fields.
  auto with_allocation = read_intent_record(intent_json("update", "op-1", allocation));
  ASSERT_TRUE(with_allocation);
  EXPECT_EQ(with_allocation->intent.kind, IntentKind::update);
  ASSERT_TRUE(with_allocation->allocation);
  EXPECT_EQ(with_allocation->allocation->parent, (Identity{3, 4}));
  EXPECT_EQ(with_allocation->outside_digest, kOther);

  // The positional form, with the kind as a one-member object.
  auto positional = read_intent_record("[1,[[\"op-1\",\"" + kDigest + "\"],\"vexlor\",\"2.1\",{\"remove\":null}]," +
                                       "[5,6],\".c\",\"m\",false,\"" + kDigest + "\",\"" + kDigest + "\",null]");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->intent.kind, IntentKind::remove);
  EXPECT_EQ(positional->root_identity, (Identity{5, 6}));
  // The record passes the check: ".c" is a dot control other than the metadata directory, and the
  // member "m" is relative.
  EXPECT_TRUE(check_intent_record(*positional));
}

// Each accepted outcome is written back in compact form, so the table shows what the reader keeps.
// `kind` comes first. White space around the object is dropped, and an unknown member is tolerated
// only beside "cancelled". `files` must be an integer from 1 to 65536, and it must not appear
// twice. "removed" needs its flag. `kept_aside` is allowed only on "installed": it must be a
// ".kept-" name with no path parts, and null is refused.
TEST(OperationRecords, Outcomes) {
  struct Case {
    std::string bytes;
    std::string read;  // the compact form it reads as, or "" when refused
  };
  const std::vector<Case> cases = {
      {"{\"kind\":\"cancelled\"}", "{\"kind\":\"cancelled\"}"},
      {" {\"note\":1,\"kind\":\"cancelled\"}\n", "{\"kind\":\"cancelled\"}"},
      {"{\"files\":65536,\"kind\":\"installed\"}", "{\"kind\":\"installed\",\"files\":65536}"},
      {"{\"kind\":\"installed\",\"files\":1}", "{\"kind\":\"installed\",\"files\":1}"},
      {"{\"kind\":\"removed\",\"removed\":false}", "{\"kind\":\"removed\",\"removed\":false}"},
      {"{\"kind\":\"installed\",\"files\":0}", ""},
      {"{\"kind\":\"installed\",\"files\":65537}", ""},
      {"{\"kind\":\"installed\",\"files\":\"1\"}", ""},
      {"{\"kind\":\"installed\",\"files\":1,\"files\":2}", ""},
      {"{\"kind\":\"installed\",\"files\":1,\"note\":1}", ""},
      {"{\"kind\":\"removed\",\"removed\":true,\"note\":1}", ""},
      {"{\"kind\":\"removed\"}", ""},
      {"{\"kind\":\"other\"}", ""},
      {"{\"removed\":true}", ""},
      {"{\"kind\":\"cancelled\"} x", ""},
      {"{\"kind\":\"installed\",\"files\":2,\"kept_aside\":\".kept-vexlor-1-2-3\"}",
       "{\"kind\":\"installed\",\"files\":2,\"kept_aside\":\".kept-vexlor-1-2-3\"}"},
      {"{\"kind\":\"installed\",\"files\":2,\"kept_aside\":\"2.1.296\"}", ""},
      {"{\"kind\":\"installed\",\"files\":2,\"kept_aside\":\".kept-x/../y\"}", ""},
      {"{\"kind\":\"installed\",\"files\":2,\"kept_aside\":null}", ""},
      {"{\"kind\":\"removed\",\"removed\":true,\"kept_aside\":\".kept-vexlor-1\"}", ""},
  };
  for (const Case& c : cases) {
    auto read = read_outcome(c.bytes);
    // A refused outcome compares as "", the table's mark for refusal.
    EXPECT_EQ(read ? write_outcome_json(*read) : "", c.read) << c.bytes;
    if (!read) {
      // Every refusal carries the store error rather than a more specific message.
      EXPECT_EQ(read.error().message, kStoreError);
    }
  }
}

// An install admits only "installed". An update admits "installed" or "cancelled". A removal
// admits "removed" or "cancelled". The range of 1 to 65536 files is checked here as well as by the
// reader.
TEST(OperationRecords, OutcomeKindsAdmittedByIntents) {
  const Outcome cancelled = OutcomeCancelled{};
  const Outcome installed = OutcomeInstalled{1};
  const Outcome removed = OutcomeRemoved{true};
  struct Case {
    IntentKind kind;
    Outcome outcome;
    bool ok;
  };
  const std::vector<Case> cases = {
      {IntentKind::install, cancelled, false}, {IntentKind::install, installed, true},
      {IntentKind::install, removed, false},   {IntentKind::update, cancelled, true},
      {IntentKind::update, installed, true},   {IntentKind::update, removed, false},
      {IntentKind::remove, cancelled, true},   {IntentKind::remove, installed, false},
      {IntentKind::remove, removed, true},     {IntentKind::install, OutcomeInstalled{0}, false},
      {IntentKind::install, OutcomeInstalled{65536}, true}, {IntentKind::update, OutcomeInstalled{65537}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_outcome_kind(c.kind, c.outcome).has_value(), c.ok)
        << static_cast<int>(c.kind) << " " << write_outcome_json(c.outcome);
  }
}

// A prefix whose software store exists, empty.
struct PrefixWithStore : testing::EmptyPrefix {
  // Opening for writing creates the store's tables, and `*made` being true shows that a store was
  // really made.
  PrefixWithStore() {
    auto made = open_software_store(fd(), StoreMode::write);
    EXPECT_TRUE(made && *made);
  }
  // SQL on the database file through SQLite's own file layer, while no store is open.
  void sql(const std::string& text) const { testing::build_file(db, text); }
  void active(const std::string& id, const std::string& digest, const std::string& intent) const {
    sql("INSERT INTO operations VALUES ('" + id + "','" + digest + "',1,CAST('" + intent + "' AS BLOB),NULL)");
  }
  // Inserts a record row with an empty JSON object as its body. Pending records leave the version
  // as "".
  void record(const std::string& kind, const std::string& command, const std::string& version = "") const {
    sql("INSERT INTO records VALUES ('" + kind + "','" + command + "','" + version + "',CAST('{}' AS BLOB))");
  }
  // What the next run sees: a writer's open first takes up a journal that a
  // failed commit left behind, then SQLite's own file layer reads the file.
  Rows state() const {
    {
      // The store is opened in its own block, so it is closed before the file is queried.
      auto recovered = open_software_store(handle.get(), StoreMode::write);
      EXPECT_TRUE(recovered && *recovered);
    }
    // Returns the operations rows (id, active flag, outcome text, NULL when absent) followed by
    // the records rows. A failed query becomes a single "unreadable" row that matches no expected
    // state.
    return testing::query_file(db, "SELECT id,quote(active),quote(CAST(outcome AS TEXT)) FROM operations ORDER BY id;"
                                   "SELECT kind,command FROM records ORDER BY kind,command")
        .value_or(Rows{{"unreadable"}});
  }
};

// The ref of the row that `active("op-1", kDigest, ...)` seeds.
const OperationRef kRef{"op-1", kDigest};

// Finishing in one step stores the outcome, clears the active flag to NULL and deletes the pending
// installation record, while the receipt stays. Afterwards no operation is active and no work is
// pending.
TEST(SoftwareOperations, FinishingEndsTheOperationAndItsRecordTogether) {
  PrefixWithStore p;
  p.active("op-1", kDigest, intent_json("install"));
  p.record("installation", "vexlor");
  p.record("receipt", "vexlor", "1.0");
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), kRef)), "ok");
  EXPECT_EQ(has_pending_work(p.fd(), kRef).value_or(false), true);

  auto loaded = load_software_operation(p.fd(), kRef);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->outcome);
  EXPECT_EQ((*loaded)->intent.intent.command, "vexlor");

  // The key names the pending installation of the intent's command, which is the record that this
  // finish deletes.
  const RecordKey installation = RecordKey::pending(RecordKind::installation, "vexlor");
  ASSERT_EQ(check_text(finish_software_operation(p.fd(), kRef, installation, OutcomeInstalled{7})), "ok");
  EXPECT_EQ(p.state(), (Rows{{"op-1", "NULL", "'{\"kind\":\"installed\",\"files\":7}'"}, {"receipt", "vexlor"}}));
  auto finished = load_software_operation(p.fd(), kRef);
  ASSERT_TRUE(finished && *finished && (*finished)->outcome);
  EXPECT_EQ(write_outcome_json(*(*finished)->outcome), "{\"kind\":\"installed\",\"files\":7}");
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), std::nullopt)), "ok");
  EXPECT_EQ(has_pending_work(p.fd(), std::nullopt).value_or(true), false);

  // A second finish finds the outcome already there.
  EXPECT_EQ(check_text(finish_software_operation(p.fd(), kRef, std::nullopt, OutcomeInstalled{7})), kStoreError);
}

TEST(SoftwareOperations, RefusedFinishesLeaveTheOperationActive) {
  struct Case {
    std::string label;
    std::string extra_record;  // kind:command of one more pending record, if any
    std::optional<RecordKey> key;
    Outcome outcome;
  };
  // Each case is refused with the store error. The finish must use an outcome the install admits,
  // and its key must be the existing pending installation of the same command. No other pending
  // record may remain afterwards, and leaving the key empty counts as leaving the installation
  // behind.
  const std::vector<Case> cases = {
      {"cancelled install", "", RecordKey::pending(RecordKind::installation, "vexlor"), OutcomeCancelled{}},
      {"no files", "", RecordKey::pending(RecordKind::installation, "vexlor"), OutcomeInstalled{0}},
      {"too many files", "", RecordKey::pending(RecordKind::installation, "vexlor"), OutcomeInstalled{65537}},
      {"another command", "", RecordKey::pending(RecordKind::installation, "other"), OutcomeInstalled{1}},
      {"receipt key", "", RecordKey::receipt("vexlor", "2.1"), OutcomeInstalled{1}},
      {"preparation key", "preparation:vexlor", RecordKey::pending(RecordKind::preparation, "vexlor"),
       OutcomeInstalled{1}},
      {"switch key", "switch:vexlor", RecordKey::pending(RecordKind::switch_, "vexlor"), OutcomeInstalled{1}},
      {"record left behind", "", std::nullopt, OutcomeInstalled{1}},
      {"another pending record", "preparation:other", RecordKey::pending(RecordKind::installation, "vexlor"),
       OutcomeInstalled{1}},
      {"missing record", "", RecordKey::pending(RecordKind::removal, "vexlor"), OutcomeInstalled{1}},
  };
  for (const Case& c : cases) {
    PrefixWithStore p;
    p.active("op-1", kDigest, intent_json("install"));
    p.record("installation", "vexlor");
    if (!c.extra_record.empty()) {
      // `extra_record` is written as "kind:command" and split at the first colon.
      const auto colon = c.extra_record.find(':');
      p.record(c.extra_record.substr(0, colon), c.extra_record.substr(colon + 1));
    }
    // The snapshot is taken after `state()` has already done its writer's open, so a refused
    // finish must leave the rows exactly as they are.
    const Rows before = p.state();
    EXPECT_EQ(check_text(finish_software_operation(p.fd(), kRef, c.key, c.outcome)), kStoreError) << c.label;
    EXPECT_EQ(p.state(), before) << c.label;
    EXPECT_EQ(check_text(expect_active_operation(p.fd(), kRef)), "ok") << c.label;
  }
}

// Each of the five listed call kinds fails with EIO at its first, second, third call and so on.
// After each failure the store must read as either fully active or fully finished, and a retry
// must reach finished.
TEST(SoftwareOperations, AFailureAtAnyCallFinishesAllOrNothing) {
  const RecordKey installation = RecordKey::pending(RecordKind::installation, "vexlor");
  auto fresh = [] {
    auto p = std::make_unique<PrefixWithStore>();
    p->active("op-1", kDigest, intent_json("install"));
    p->record("installation", "vexlor");
    return p;
  };
  const Rows active = fresh()->state();
  Rows finished;
  {
    auto p = fresh();
    ASSERT_TRUE(finish_software_operation(p->fd(), kRef, installation, OutcomeInstalled{3}));
    finished = p->state();
  }
  // If the two states were equal, the either-or check below could never fail.
  ASSERT_NE(active, finished);
  // Every call that changes or settles a file, one at a time, until the
  // finish makes no more calls of that group.
  for (os::Call call : {os::Call::write, os::Call::fsync, os::Call::unlink, os::Call::ftruncate, os::Call::lock}) {
    // `n` is the call of that kind that fails. The loop ends at the first `n` whose fault never
    // fires, meaning the finish made fewer than `n` such calls.
    std::uint64_t n = 1;
    for (;; ++n) {
      auto p = fresh();
      Status result;
      bool fired = false;
      {
        os::ScopedFault fault(os::FaultPlan{.call = call, .nth = n, .error = EIO});
        result = finish_software_operation(p->fd(), kRef, installation, OutcomeInstalled{3});
        // A plan still pending after the finish means no call reached the `n`-th one.
        fired = !os::fault_pending();
      }
      if (!fired) break;
      // `state()` runs after the fault's scope has ended, so the recovering open is not faulted
      // itself.
      const Rows after = p->state();
      EXPECT_TRUE(after == active || after == finished) << static_cast<int>(call) << " call " << n;
      // A reported success has finished it.
      if (result) {
        EXPECT_EQ(after, finished) << static_cast<int>(call) << " call " << n;
      }
      // Whatever happened, a later run ends in the finished state.
      if (after == active) {
        // A finish that left the store active can be run again and then completes.
        EXPECT_TRUE(finish_software_operation(p->fd(), kRef, installation, OutcomeInstalled{3}));
      }
      EXPECT_EQ(p->state(), finished) << static_cast<int>(call) << " call " << n;
    }
    // The finish writes and syncs, so those groups were really aimed at.
    if (call == os::Call::write || call == os::Call::fsync) {
      // `n` reaching 2 proves at least one write and one fsync were failed. The other groups may
      // see no call from the finish at all.
      EXPECT_GT(n, 1u) << static_cast<int>(call);
    }
  }
}

// Loading refuses a row bound to another digest, an intent whose binding names another id, an
// intent that does not parse, and an oversized intent. The oversized one is padded only with white
// space inside the object, which the reader otherwise accepts, so its size alone refuses it.
TEST(SoftwareOperations, RowsThatCannotBeTrusted) {
  struct Case {
    std::string label;
    std::string id;      // the row's id
    std::string digest;  // the row's digest
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"other digest", "op-1", kOther, intent_json("install")},
      {"intent of another id", "op-1", kDigest, intent_json("install", "op-2")},
      {"damaged intent", "op-1", kDigest, "{"},
      {"oversized intent", "op-1", kDigest, intent_json("install", "op-1", std::string(32768, ' '))},
  };
  for (const Case& c : cases) {
    PrefixWithStore p;
    p.active(c.id, c.digest, c.intent);
    auto loaded = load_software_operation(p.fd(), kRef);
    ASSERT_FALSE(loaded) << c.label;
    EXPECT_EQ(loaded.error().message, kStoreError) << c.label;
  }
  {
    // A finished row whose outcome its intent does not admit.
    PrefixWithStore p;
    // A finished install with a cancelled outcome is refused on load, because an install does not
    // admit that outcome.
    p.sql("INSERT INTO operations VALUES ('op-1','" + kDigest + "',NULL,CAST('" + intent_json("install") +
          "' AS BLOB),CAST('{\"kind\":\"cancelled\"}' AS BLOB))");
    EXPECT_FALSE(load_software_operation(p.fd(), kRef));
  }
  {
    PrefixWithStore p;
    // With no row for the ref, loading succeeds with an empty result.
    auto absent = load_software_operation(p.fd(), kRef);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
  }
}

TEST(SoftwareOperations, ActiveOperationAndPendingWork) {
  {
    // No store at all.
    TempDir dir;
    // A bare directory with no store. Expecting no operation is fine, but expecting `kRef` is
    // refused. Pending work reads false when no operation is named and true when one is.
    testing::make_dir(dir / "bare");
    os::UniqueFd bare = testing::open_dir(dir / "bare");
    EXPECT_EQ(check_text(expect_active_operation(bare.get(), std::nullopt)), "ok");
    EXPECT_EQ(check_text(expect_active_operation(bare.get(), kRef)), kStoreError);
    EXPECT_EQ(has_pending_work(bare.get(), std::nullopt).value_or(true), false);
    EXPECT_EQ(has_pending_work(bare.get(), kRef).value_or(false), true);
    auto none = load_software_operation(bare.get(), kRef);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  PrefixWithStore p;
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), std::nullopt)), "ok");
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), kRef)), kStoreError);
  // With op-1 active, expecting none is refused, and so is expecting op-1 under another digest.
  // Pending work reads false when `kRef` is the active operation and no record is pending, and
  // true when no operation is named.
  p.active("op-1", kDigest, intent_json("install"));
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), std::nullopt)), kStoreError);
  EXPECT_EQ(check_text(expect_active_operation(p.fd(), OperationRef{"op-1", kOther})), kStoreError);
  EXPECT_EQ(has_pending_work(p.fd(), kRef).value_or(true), false);
  EXPECT_EQ(has_pending_work(p.fd(), std::nullopt).value_or(false), true);
  // Any pending record counts, whatever the operation.
  p.record("switch", "other");
  EXPECT_EQ(has_pending_work(p.fd(), kRef).value_or(false), true);

  PrefixWithStore bad;
  // The SQL concatenation stores the id as "op", a tab and "1". The id check refuses it, so both
  // calls fail, and `has_pending_work` returns an error rather than a value.
  bad.active("op'||char(9)||'1", kDigest, intent_json("install"));
  EXPECT_EQ(check_text(expect_active_operation(bad.fd(), std::nullopt)), kStoreError);
  EXPECT_FALSE(has_pending_work(bad.fd(), std::nullopt));
}

}  // namespace
}  // namespace vss::software
