// The protocol model library; its parts arrive with their own changes.
namespace vss::provider_v3_detail {}
