#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, kept as a double so that stored values
// round-trip exactly.
struct Date {
    double secondsSinceReferenceDate = 0;

    static constexpr double unixOffset = 978307200.0;  // seconds from 1970 to 2001

    static Date now();
    static Date fromUnix(double secondsSince1970) { return Date{secondsSince1970 - unixOffset}; }
    double toUnix() const { return secondsSinceReferenceDate + unixOffset; }

    // ISO 8601 internet date-time in UTC with whole seconds ("2024-05-01T12:00:00Z"); none for a
    // time that is not finite or lies outside the years 0001 to 9999.
    std::optional<std::string> iso8601() const;
    // Accepts "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+hh:mm" / "-hh:mm" offset.
    static std::optional<Date> fromISO8601(std::string_view text);
    // A day of the proleptic Gregorian calendar plus the seconds of a time of day, read at an offset
    // of that many seconds east of UTC; none for a month or day the calendar does not have.
    static std::optional<Date> fromCivil(int64_t year, int month, int day, int64_t secondsOfDay, int64_t offsetSeconds);

    Date operator+(double seconds) const { return Date{secondsSinceReferenceDate + seconds}; }
    Date operator-(double seconds) const { return Date{secondsSinceReferenceDate - seconds}; }
    double operator-(const Date& other) const { return secondsSinceReferenceDate - other.secondsSinceReferenceDate; }
    auto operator<=>(const Date&) const = default;
};

}  // namespace qh
