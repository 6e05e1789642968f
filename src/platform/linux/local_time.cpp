/*
 * Converts a Unix time to local calendar fields and the UTC offset, falling back to UTC with
 * offset 0, then to a default LocalTime.
 */
#include "platform/local_time.h"

#include <ctime>

namespace maro::platform {
namespace {

LocalTime FromTm(const std::tm& tm, long offset) {
  LocalTime local;
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.utc_offset_seconds = static_cast<int>(offset);
  return local;
}

}  // namespace

LocalTime ToLocalTime(std::int64_t unix_seconds) {
  const auto moment = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&moment, &tm) != nullptr) return FromTm(tm, tm.tm_gmtoff);
  if (::gmtime_r(&moment, &tm) != nullptr) return FromTm(tm, 0);
  return LocalTime{};
}

}  // namespace maro::platform
