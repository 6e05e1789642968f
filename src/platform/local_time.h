// The system's view of local time (time zone and daylight saving rules live with the system).
#pragma once

#include <cstdint>

namespace maro::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Seconds east of UTC in force at that moment.
  int utc_offset_seconds = 0;
};

// Local calendar time of a moment given as whole seconds since 1970-01-01T00:00:00Z. A moment
// the system can't convert comes back as UTC.
LocalTime ToLocalTime(std::int64_t unix_seconds);

}  // namespace maro::platform
