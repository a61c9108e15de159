/*
 * Checks the conversion between seconds since 1970 and expiry stamps of the form
 * YYYY-MM-DDTHH:MM:SS.mmmZ, the day count behind it and the fixed-width field reader. It runs
 * first on hand-picked cases, then against a sweep from Python's calendar. The two directions
 * differ in range: formatting writes years past 9999 with more digits, while parsing takes exactly
 * four year digits, drops the milliseconds and reads second 60 as the start of the next minute.
 */
#include "setup_core/time/civil_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "support/python_reference.hpp"

namespace vss {
namespace {

// 86399 is 24 * 3600 - 1, the last second of the first day, and the int64 maximum still yields a
// stamp, with a twelve-digit year.
TEST(CivilTime, FormatsStamps) {
  struct Case {
    std::int64_t seconds;
    const char* stamp;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {1709208000, "2024-02-29T12:00:00.000Z"},
      {86399, "1970-01-01T23:59:59.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_expiry_stamp(c.seconds), c.stamp) << c.seconds;
  }
}

TEST(CivilTime, ParsesStamps) {
  struct Case {
    const char* stamp;
    std::optional<std::int64_t> seconds;
  };
  // Worked: 2024-03-01T00:00:00 is 1709251200, so second 60 gives 1709251260, the same as
  // 00:01:00. Year 0 is a leap year, so 0000-01-01 is 60 days before days_from_civil(0, 3, 1) =
  // -719468, giving -719528; 1900 is not a leap year, so its February 29 is refused.
  const Case cases[] = {
      {"2024-02-29T12:00:00.000Z", 1709208000},
      {"2000-02-29T00:00:00.000Z", 951782400},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-02-29T12:00:00.999Z", 1709208000},
      {"2024-03-01T00:00:60.000Z", 1709251260},
      {"2024-12-31T23:59:60.000Z", 1735689600},
      {"0000-01-01T00:00:00.000Z", -719528LL * 86400},
      {"0000-02-29T00:00:00.000Z", -719469LL * 86400},
      {"9999-12-31T23:59:59.000Z", 253402300799},
      {"2023-02-29T12:00:00.000Z", std::nullopt},
      {"1900-02-29T00:00:00.000Z", std::nullopt},
      {"2024-02-29T12:00:00.00aZ", std::nullopt},
      {"2024-03-01T00:00:61.000Z", std::nullopt},
      {"2024-03-01T24:00:00.000Z", std::nullopt},
      {"2024-03-01T23:60:00.000Z", std::nullopt},
      {"2024-00-01T00:00:00.000Z", std::nullopt},
      {"2024-13-01T00:00:00.000Z", std::nullopt},
      {"2024-03-00T00:00:00.000Z", std::nullopt},
      {"2024-04-31T00:00:00.000Z", std::nullopt},
      {"2024-03-32T00:00:00.000Z", std::nullopt},
      {"2024-03-01T00:00:00.000z", std::nullopt},
      {"2024-03-01t00:00:00.000Z", std::nullopt},
      {"2024-03-01 00:00:00.000Z", std::nullopt},
      {"2024-03-01T00:00:00.000+00:00", std::nullopt},
      {"2024-03-01T00:00:00.0000Z", std::nullopt},
      {"2024-03-01T00:00:00.000", std::nullopt},
      {"2024-03-01T00:00:00Z", std::nullopt},
      {"2024/03/01T00:00:00.000Z", std::nullopt},
      {"2024-03-01T00-00:00.000Z", std::nullopt},
      {"2024-03-01T00:00:00,000Z", std::nullopt},
      {"+024-03-01T00:00:00.000Z", std::nullopt},
      {"2024-+3-01T00:00:00.000Z", std::nullopt},
      {"2024-03-01T-1:00:00.000Z", std::nullopt},
      {"20a4-03-01T00:00:00.000Z", std::nullopt},
      {"10000-01-01T00:00:00.000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_expiry(c.stamp), c.seconds) << c.stamp;
  }
}

// Exactly width digits are read from the offset: signs, spaces and letters are refused, and "12"
// read from offset 1 with width 2 runs past the end and gives no value.
TEST(CivilTime, ParsesTimeFields) {
  EXPECT_EQ(parse_time_field("x07y", 1, 2), 7u);
  EXPECT_EQ(parse_time_field("999", 0, 3), 999u);
  EXPECT_EQ(parse_time_field("0 7", 0, 3), std::nullopt);
  EXPECT_EQ(parse_time_field("+7", 0, 2), std::nullopt);
  EXPECT_EQ(parse_time_field("1a", 0, 2), std::nullopt);
  EXPECT_EQ(parse_time_field("12", 1, 2), std::nullopt);
}

TEST(CivilTime, DayCountAnchors) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 951782400 / 86400 = 11016 days reach 2000-02-29, so March 1 is day 11017; the negative anchors
  // check that days before 1970 count down without a gap through year 0.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
}

// A dense sample of days from year 1 to 9999, each at some second of its day,
// against Python's calendar.
TEST(CivilTime, AgreesWithPythonCalendar) {
  const auto lines = testing::run_python_reference("civil-sweep");
  ASSERT_TRUE(lines.has_value()) << "the Python reference did not run";
  ASSERT_GT(lines->size(), 280000u);
  std::size_t formatted = 0;
  for (const std::string& line : *lines) {
    std::istringstream fields(line);
    std::string stamp;
    std::int64_t seconds = 0, year = 0, days = 0;
    std::uint32_t month = 0, day = 0;
    // Each line holds a stamp, its seconds, the year, month and day, and that date's day count,
    // separated by whitespace.
    fields >> stamp >> seconds >> year >> month >> day >> days;
    ASSERT_FALSE(fields.fail()) << line;
    ASSERT_EQ(days_from_civil(year, month, day), days) << line;
    ASSERT_EQ(parse_expiry(stamp), seconds) << line;
    // Only non-negative seconds are formatted and compared; the floor at the end checks that the
    // sweep covers enough days from 1970 on.
    if (seconds >= 0) {
      ASSERT_EQ(format_expiry_stamp(seconds), stamp) << line;
      ++formatted;
    }
  }
  EXPECT_GT(formatted, 200000u);
}

}  // namespace
}  // namespace vss
