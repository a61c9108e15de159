#include "edit/plain_run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::edit {
namespace {

// The eight-byte look must stop exactly where a byte-by-byte look stops,
// for every byte value at every place in and across words.
TEST(PlainRun, StopsWhereAByteByByteLookStops) {
  for (const char quote : {'"', '\''})
    for (const bool stop_at_delete : {false, true})
      for (int value = 0; value < 256; ++value) {
        const auto c = static_cast<unsigned char>(value);
        const bool stops = c == static_cast<unsigned char>(quote) || c == '\\' || c < 0x20 || (stop_at_delete && c == 0x7f);
        for (std::size_t at = 0; at < 20; ++at) {
          std::string text(24, 'x');
          text[3] = '\xc3';  // UTF-8 bytes never stop a run
          text[4] = '\xa9';
          if (at == 3 || at == 4) continue;
          text[at] = static_cast<char>(c);
          for (const std::size_t from : {std::size_t{0}, std::size_t{1}}) {
            const std::size_t expected = stops && at >= from ? at : text.size();
            ASSERT_EQ(plain_run_end(text, from, quote, stop_at_delete), expected)
                << "byte " << value << " at " << at << " from " << from << " quote " << quote;
          }
        }
      }
}

}  // namespace
}  // namespace vss::edit
