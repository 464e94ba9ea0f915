/*
 * Converts between epoch seconds and calendar fields. parse_utc_time reads an RFC 3339 style
 * timestamp into UTC epoch seconds. local_time_of splits epoch seconds into the process's local
 * time, with Monday as weekday 0. SystemClock reports the real time. FixedClock holds a set epoch,
 * and when built by parse() from a local date-time text it also keeps the parsed fields, so
 * now_local returns them unchanged instead of converting back through the time zone. set_epoch
 * drops those kept fields.
 */
#include "core/Clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace core {

namespace {

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12; the caller has already checked it.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Monday = 0, from the civil date (independent of the time zone).
int weekday_of(int year, int month, int day)
{
    const std::chrono::sys_days days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)}
                                     / std::chrono::day{static_cast<unsigned>(day)}};
    // Example: 2024-01-01 was a Monday, ISO encoding 1, returned as 0.
    const unsigned iso = std::chrono::weekday{days}.iso_encoding(); // 1 = Monday
    return static_cast<int>(iso) - 1;
}

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count)
{
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::optional<long long> parse_utc_time(std::string_view text)
{
    // Fixed positions of YYYY-MM-DDTHH:MM:SS. Any short text makes some digits() call fail, and ||
    // stops there, so the text[] checks below only run on text of at least 19 chars.
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // Days up to 31 are accepted in every month, and second 60 is allowed. timegm then normalises
    // them, so February 30 becomes a day in March.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::size_t pos = 19;
    // Fraction digits must follow the dot but are discarded, so the result is whole seconds.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
    }
    long offset = 0;
    if (pos < text.size()) {
        if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
            offset = 0;
        } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
            const auto oh = digits(text, pos + 1, 2);
            const auto om = digits(text, pos + 4, 2);
            if (!oh || !om) {
                return std::nullopt;
            }
            offset = (*oh * 3600L + *om * 60L) * (text[pos] == '+' ? 1 : -1);
        } else {
            return std::nullopt;
        }
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC, unlike mktime, so the process's time zone plays no part
    // here.
    return static_cast<long long>(timegm(&tm)) - offset;
}

LocalTime local_time_of(double epoch_seconds)
{
    LocalTime out;
    // The bound keeps floor() within time_t range. Non-finite or huge inputs return a default
    // LocalTime.
    if (!std::isfinite(epoch_seconds) || std::fabs(epoch_seconds) > 1e15) {
        return out;
    }
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return out;
    }
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // tm_wday counts from Sunday = 0, so Sunday gives (0 + 6) % 7 = 6 and Monday gives 0.
    out.weekday = (tm.tm_wday + 6) % 7;
    return out;
}

double SystemClock::now_epoch() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

LocalTime SystemClock::now_local() const
{
    return local_time_of(now_epoch());
}

FixedClock::FixedClock(double epoch_seconds)
    : epoch_(epoch_seconds)
{
}

std::optional<FixedClock> FixedClock::parse(std::string_view text)
{
    // Only exactly 19 characters are accepted, with an upper-case T and no fraction or zone.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    // Stricter than parse_utc_time: the real month length, years from 1970, and seconds up to 59.
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23
        || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // The text is local time. -1 lets mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    FixedClock clock(static_cast<double>(t));
    LocalTime local;
    local.year = *year;
    local.month = *month;
    local.day = *day;
    local.hour = *hour;
    local.minute = *minute;
    local.second = *second;
    local.weekday = weekday_of(*year, *month, *day);
    // The parsed fields are kept as given, so now_local reports the text itself rather than a
    // conversion of the epoch.
    clock.local_ = local;
    return clock;
}

void FixedClock::set_epoch(double epoch_seconds)
{
    epoch_ = epoch_seconds;
    // With the kept fields cleared, now_local converts the new epoch instead of reporting the old
    // parsed text.
    local_.reset();
}

LocalTime FixedClock::now_local() const
{
    return local_ ? *local_ : local_time_of(epoch_);
}

} // namespace core
