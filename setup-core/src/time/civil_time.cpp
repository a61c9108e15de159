/*
 * Converts between seconds since 1970-01-01 UTC and the expiry stamp form
 * YYYY-MM-DDTHH:MM:SS.000Z. Both directions count days over 400-year eras that begin on 1 March.
 * That puts February, the only month whose length varies, at the end of each counted year. Parsing
 * also checks the stamp's fixed layout and each field's range.
 */
#include "setup_core/time/civil_time.hpp"

#include <array>

namespace vss {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kStampLength = 24;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap_year(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12; parse_expiry checks that before calling.
std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) {
  static constexpr std::array<std::uint32_t, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

void append_two_digits(std::string& out, std::int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string format_expiry_stamp(std::int64_t seconds) {
  const std::int64_t days = seconds / kSecondsPerDay;
  const std::int64_t second_of_day = seconds % kSecondsPerDay;

  // Day count to date over 400-year eras counted from 0000-03-01; every
  // quantity is non-negative because seconds is.
  const std::int64_t z = days + 719468;
  // Worked example for seconds 0: z is 719468, era 4, day_of_era 135080, year_of_era 369,
  // day_of_year 306 and mp 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // mp counts months from March as 0, so January and February (mp 10 and 11) fall in the next
  // calendar year, which the +1 in year adds.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  std::string year_text = std::to_string(year);
  std::string stamp;
  stamp.reserve(kStampLength + year_text.size());
  // Years below 1000 get leading zeros. Years above 9999 print wider, making a stamp longer than
  // the 24 characters parse_expiry accepts.
  if (year_text.size() < 4) stamp.append(4 - year_text.size(), '0');
  stamp += year_text;
  stamp += '-';
  append_two_digits(stamp, month);
  stamp += '-';
  append_two_digits(stamp, day);
  stamp += 'T';
  append_two_digits(stamp, second_of_day / 3600);
  stamp += ':';
  append_two_digits(stamp, second_of_day % 3600 / 60);
  stamp += ':';
  append_two_digits(stamp, second_of_day % 60);
  // Milliseconds are always written as zero.
  stamp += ".000Z";
  return stamp;
}

// Reads count digits at pos, or returns nullopt when the field runs past the text or holds a
// non-digit. The bound is tested as count > size - pos so the sum cannot overflow.
std::optional<std::uint32_t> parse_time_field(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos > text.size() || count > text.size() - pos) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return value;
}

// Milliseconds must be three digits but do not enter the result. Second 60 is accepted and counts
// as the next minute's first second. Example: 1970-01-01T00:00:01.999Z gives 1.
std::optional<std::int64_t> parse_expiry(std::string_view text) {
  if (text.size() != kStampLength) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  std::uint32_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    year = year * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  const auto month = parse_time_field(text, 5, 2);
  const auto day = parse_time_field(text, 8, 2);
  const auto hour = parse_time_field(text, 11, 2);
  const auto minute = parse_time_field(text, 14, 2);
  const auto second = parse_time_field(text, 17, 2);
  const auto millis = parse_time_field(text, 20, 3);
  if (!month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 || *second >= 61) {
    return std::nullopt;
  }
  // Rejects dates such as 02-30, and 02-29 outside leap years.
  if (*day > days_in_month(year, *month)) return std::nullopt;
  return days_from_civil(year, *month, *day) * kSecondsPerDay + std::int64_t{*hour} * 3600 +
         std::int64_t{*minute} * 60 + std::int64_t{*second};
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Floors toward negative infinity for years before 0, so eras stay whole 400-year blocks.
  // Example: 1970-01-01 becomes y 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era
  // 135080. Then 584388 + 135080 - 719468 = 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t mp = month >= 3 ? std::int64_t{month} - 3 : std::int64_t{month} + 9;
  const std::int64_t day_of_year = (153 * mp + 2) / 5 + std::int64_t{day} - 1;
  const std::int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace vss
