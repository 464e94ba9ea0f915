#pragma once

#include <optional>
#include <string_view>

namespace core {

// A local wall-clock reading of the machine's time zone.
struct LocalTime
{
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 3; // 0 = Monday ... 6 = Sunday

    int minutes_of_day() const { return hour * 60 + minute; }
};

// The one source of time for the routing decision: every weekday, minute-of-day and
// epoch reading goes through it, so that tests and the offline route command can fix it.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual double now_epoch() const = 0;     // seconds since the Unix epoch, with fraction
    virtual LocalTime now_local() const = 0;  // local time of the process's time zone
};

// The real time of the machine.
class SystemClock final : public Clock
{
public:
    double now_epoch() const override;
    LocalTime now_local() const override;
};

// A clock that stands still at a chosen moment until it is moved.
class FixedClock final : public Clock
{
public:
    explicit FixedClock(double epoch_seconds);

    // Parses "YYYY-MM-DDTHH:MM:SS" strictly as local time of the process's time zone.
    // Returns nullopt for anything else (wrong shape, impossible dates, years before 1970).
    static std::optional<FixedClock> parse(std::string_view text);

    void set_epoch(double epoch_seconds);
    void advance(double seconds) { set_epoch(epoch_ + seconds); }

    double now_epoch() const override { return epoch_; }
    LocalTime now_local() const override;

private:
    double epoch_ = 0;
    // The wall-clock time as given to parse(); kept so that a time that the zone skips
    // (a daylight-saving gap) still reads back exactly as written.
    std::optional<LocalTime> local_;
};

// Unix seconds of an ISO 8601 date-time in Graph's form: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction (dropped), and "Z" or a "±hh:mm" offset (none: UTC). nullopt for anything else.
std::optional<long long> parse_utc_time(std::string_view text);

// The local time of the given epoch seconds in the process's time zone.
LocalTime local_time_of(double epoch_seconds);

} // namespace core
