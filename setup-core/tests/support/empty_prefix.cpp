/*
 * Makes the prefix directory, then holds it open through open_dir.
 */
#include "support/empty_prefix.hpp"

#include "support/store_fixture.hpp"

namespace vss::testing {

EmptyPrefix::EmptyPrefix() {
  make_dir(path);
  handle = open_dir(path);
}

}  // namespace vss::testing
