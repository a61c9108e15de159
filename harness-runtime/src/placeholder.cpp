// The provider runtime library; its parts arrive with their own changes.
namespace vss::harness_runtime_detail {}
