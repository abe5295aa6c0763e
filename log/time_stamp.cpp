/*
 * Formats a local time as fixed-width English text, such as "Sun Jan  5 07:03:09 2025" and a line
 * feed. Fields out of range are clamped or replaced, so the stamp keeps its 24 characters whatever
 * the input.
 */
#include <array>

#include "log/log.h"

namespace {

// Fixed English names: the stamp never follows the locale.
constexpr std::array<const char*, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
const char* name_or_unknown(const std::array<const char*, N>& names, int index) {
    // The substitute is three characters long like the names, which keeps the columns in place.
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : "???";
}

// Keeps every field within its printed width.
int clamp_field(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

}  // namespace

void format_time_stamp(const std::tm& local, char out[TIME_STAMP_SIZE]) {
    // tm_year counts from 1900, so 125 gives 2025.
    const long year = 1900L + local.tm_year;
    std::snprintf(out, TIME_STAMP_SIZE, "%s %s %2d %02d:%02d:%02d %04d\n",
                  name_or_unknown(weekday_names, local.tm_wday), name_or_unknown(month_names, local.tm_mon),
                  clamp_field(local.tm_mday, 0, 99), clamp_field(local.tm_hour, 0, 99),
                  clamp_field(local.tm_min, 0, 99), clamp_field(local.tm_sec, 0, 99),
                  static_cast<int>(year < 0 ? 0 : (year > 9999 ? 9999 : year)));
}
