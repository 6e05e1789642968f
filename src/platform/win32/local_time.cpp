// Local time on Windows: the moment in UTC converted with the system's time zone, using the
// daylight saving rules in force in that year. The offset is
// the difference between the two calendar times, so it includes whatever bias applied.
#include "platform/local_time.h"

#include <limits>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::int64_t FileTimeTicks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

LocalTime FromSystemTime(const SYSTEMTIME& time, int offset) {
  LocalTime local;
  local.year = time.wYear;
  local.month = time.wMonth;
  local.day = time.wDay;
  local.hour = time.wHour;
  local.minute = time.wMinute;
  local.second = time.wSecond;
  local.utc_offset_seconds = offset;
  return local;
}

// The UTC calendar time of any moment, computed here (days to civil date after H. Hinnant), for
// moments outside what the system converts (before 1601 or after 30827). Years that do not fit
// give the default (the epoch).
LocalTime UtcCalendar(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) {
    return LocalTime{};
  }
  LocalTime utc;
  utc.year = static_cast<int>(year);
  utc.month = static_cast<int>(month);
  utc.day = static_cast<int>(day);
  utc.hour = static_cast<int>(rest / 3600);
  utc.minute = static_cast<int>(rest / 60 % 60);
  utc.second = static_cast<int>(rest % 60);
  return utc;
}

// The local time of utc under the current zone's rules for the year: those of utc's year first,
// and of the local year if that differs (a moment near New Year). Rules for the year are
// asked for with GetTimeZoneInformationForYear, which Wine has too (unlike
// SystemTimeToTzSpecificLocalTimeEx); without them the zone's current rules serve.
bool ToZoneTime(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  TIME_ZONE_INFORMATION rules{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &rules)) {
    return ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) != 0;
  }
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return false;
  if (local.wYear == utc.wYear) return true;
  TIME_ZONE_INFORMATION local_rules{};
  if (!::GetTimeZoneInformationForYear(local.wYear, nullptr, &local_rules)) return true;
  return ::SystemTimeToTzSpecificLocalTime(&local_rules, &utc, &local) != 0;
}

}  // namespace

LocalTime ToLocalTime(std::int64_t unix_seconds) {
  constexpr std::int64_t kLimit =
      (std::numeric_limits<std::int64_t>::max() - kEpochDifference) / kTicksPerSecond;
  if (unix_seconds < -kEpochDifference / kTicksPerSecond || unix_seconds > kLimit) {
    return UtcCalendar(unix_seconds);
  }
  const auto ticks = static_cast<std::uint64_t>(unix_seconds * kTicksPerSecond + kEpochDifference);
  FILETIME utc_file{};
  utc_file.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  utc_file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utc_file, &utc)) return UtcCalendar(unix_seconds);

  SYSTEMTIME local{};
  const bool converted = ToZoneTime(utc, local);
  FILETIME local_file{};
  if (!converted || !::SystemTimeToFileTime(&local, &local_file)) {
    return FromSystemTime(utc, 0);
  }
  const std::int64_t offset = (FileTimeTicks(local_file) - FileTimeTicks(utc_file)) / kTicksPerSecond;
  return FromSystemTime(local, static_cast<int>(offset));
}

}  // namespace maro::platform
