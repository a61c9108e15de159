// Fault injection for tests: makes the Nth matching call of the OS layer fail
// with a chosen errno, or end the process on the spot (a crash stand-in), so
// fault and crash tests need no mocks; and a trace of the calls a run makes,
// so a crash test can choose where to aim. Unarmed and untraced, each layer
// call costs one relaxed atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vss::os {

// The groups of layer calls a fault can aim at.
enum class Call : std::uint8_t {
  any,
  open,        // every open, openat2 and directory handle
  stat,        // fstat, fstatat, statx
  read,
  write,
  fsync,
  fchmod,
  ftruncate,
  seek,
  dup,
  mkdir,
  unlink,
  rename,
  symlink,
  readlink,
  list,        // getdents64
  lock,        // flock
  canonicalize,
  random,
  exec,        // replacing the process image
};

// run_hook: the call runs the plan's hook first, then goes ahead as usual;
// lets a test change the file system at an exact point of an operation.
enum class FaultAction : std::uint8_t { fail, exit_process, run_hook };

struct FaultPlan {
  Call call = Call::any;
  std::uint64_t nth = 1;   // 1 = the next matching call
  int error = 5;           // EIO
  FaultAction action = FaultAction::fail;
  int exit_status = 86;    // for exit_process: _exit status, no cleanup runs
  std::function<void()> hook;  // for run_hook: runs once the fault has disarmed
};

// Arms one fault (replacing any armed one). It fires once, then disarms.
void arm_fault(const FaultPlan& plan);
void disarm_fault();
// True while an armed fault has not fired yet.
[[nodiscard]] bool fault_pending();
// Number of layer calls made by the process so far (fault points passed);
// lets a test find how many calls an operation makes before aiming at each.
[[nodiscard]] std::uint64_t layer_call_count();

// One layer call as a call trace records it.
struct TracedCall {
  Call call = Call::any;
  // The call creates, renames, removes, links or syncs a name: a mkdir, an
  // open that may create (O_CREAT, O_TMPFILE), a rename, an unlink or rmdir,
  // a symlink, an fsync or syncfs.
  bool changes_name = false;

  friend bool operator==(const TracedCall&, const TracedCall&) = default;
};

// The calls a trace holds one by one; a run making more is recorded only by
// its count, each call past this many as Call::any changing a name.
inline constexpr std::uint64_t kCallTraceCapacity = std::uint64_t{1} << 24;

// Starts a trace of the layer calls made from now on, replacing any trace
// begun before: those of this process, and those of the children it forks
// before the trace stops (the trace lives in memory it shares with them).
// False, with no trace begun, when that memory cannot be had.
[[nodiscard]] bool start_call_trace();
// Stops the trace and answers its calls in the order they were made (empty
// when no trace was begun). Read it once the children that wrote into it
// have ended.
std::vector<TracedCall> stop_call_trace();

// Pins the realtime clock of the layer to a fixed value in milliseconds since
// the epoch (nullopt restores the system clock).
void override_realtime_clock(std::optional<std::int64_t> unix_milliseconds);

// Arms on construction, disarms on destruction.
class ScopedFault {
 public:
  explicit ScopedFault(const FaultPlan& plan) { arm_fault(plan); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
  ~ScopedFault() { disarm_fault(); }
};

}  // namespace vss::os
