// The program's library; its parts arrive with their own changes.
namespace vss::setup_system_detail {}
