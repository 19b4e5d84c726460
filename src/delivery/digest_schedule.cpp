/* digest_schedule.cpp - digest times and quiet hours in a recipient's zone: local clock times
 * are turned into instants through the zone's own rules (the system's database), so that a
 * day with a daylight-saving change neither loses nor repeats a digest. */
#include "delivery/digest.h"

#include <date/tz.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace
{

using date::local_days;
using date::local_seconds;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using sys_seconds = date::sys_seconds;

constexpr const char *kModes[] = {"off", "hourly", "daily", "weekly"};
constexpr const char *kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};
// The furthest a search for the next digest looks ahead: a week and a day.
constexpr int kDaysAhead = 8;

const date::time_zone *zoneOf(const char *name)
{
    try {
        return date::locate_zone(name != nullptr && *name != '\0' ? name : "UTC");
    } catch (...) {
        return nullptr;
    }
}

/* The instant a local clock time names: the earlier of two when the clock goes back, the end
 * of the jump when the clock goes forward over it. */
sys_seconds instantOf(const date::time_zone *zone, local_seconds local)
{
    date::local_info info = zone->get_info(local);
    if (info.result == date::local_info::nonexistent) return info.second.begin;
    return sys_seconds{local.time_since_epoch()} - info.first.offset;
}

local_seconds localOf(const date::time_zone *zone, long long now)
{
    return zone->to_local(sys_seconds{seconds{now}});
}

bool twoDigits(const char *text, int *value)
{
    if (!isdigit((unsigned char)text[0]) || !isdigit((unsigned char)text[1])) return false;
    *value = (text[0] - '0') * 10 + (text[1] - '0');
    return true;
}

/* "HH:MM" at text; the characters read, or 0. */
int readTime(const char *text, int *minutes)
{
    int hour = 0, minute = 0;
    if (!twoDigits(text, &hour) || text[2] != ':' || !twoDigits(text + 3, &minute)) return 0;
    if (hour > 23 || minute > 59) return 0;
    *minutes = hour * 60 + minute;
    return 5;
}

long long nextHourly(const date::time_zone *zone, const DigestPlan *plan, long long now)
{
    local_seconds hour = date::floor<hours>(localOf(zone, now));
    minutes at{plan->minuteOfDay % 60};
    for (int k = 0; k <= 24 * kDaysAhead; k++) {
        sys_seconds due = instantOf(zone, hour + hours{k} + at);
        if (due.time_since_epoch().count() > now) return due.time_since_epoch().count();
    }
    return -1;
}

long long nextDaily(const date::time_zone *zone, const DigestPlan *plan, long long now, bool weekly)
{
    local_days day = date::floor<date::days>(localOf(zone, now));
    minutes at{plan->minuteOfDay};
    for (int k = 0; k <= kDaysAhead; k++) {
        local_days candidate = day + date::days{k};
        if (weekly && date::weekday{candidate}.c_encoding() != (unsigned)plan->weekday) continue;
        sys_seconds due = instantOf(zone, local_seconds{candidate} + at);
        if (due.time_since_epoch().count() > now) return due.time_since_epoch().count();
    }
    return -1;
}

} // namespace

extern "C" {

int digestModeOf(const char *word, int *mode)
{
    for (int i = 0; word != nullptr && i < (int)(sizeof kModes / sizeof kModes[0]); i++)
        if (strcasecmp(word, kModes[i]) == 0) {
            *mode = i;
            return 1;
        }
    return 0;
}

const char *digestModeName(int mode)
{
    return mode > 0 && mode < (int)(sizeof kModes / sizeof kModes[0]) ? kModes[mode] : kModes[0];
}

int digestWeekdayOf(const char *word, int *weekday)
{
    for (int i = 0; word != nullptr && i < 7; i++)
        if (strcasecmp(word, kDays[i]) == 0) {
            *weekday = i;
            return 1;
        }
    return 0;
}

int digestTimeOf(const char *text, int *minutes)
{
    return text != nullptr && readTime(text, minutes) == 5 && text[5] == '\0';
}

int digestQuietOf(const char *text, int *start, int *end)
{
    if (text == nullptr || readTime(text, start) != 5 || text[5] != '-') return 0;
    return readTime(text + 6, end) == 5 && text[11] == '\0' && *start != *end;
}

int digestZoneKnown(const char *zone)
{
    return zoneOf(zone) != nullptr;
}

int digestNextDue(const DigestPlan *plan, long long now, long long *due)
{
    const date::time_zone *zone = plan != nullptr ? zoneOf(plan->zone) : nullptr;
    if (zone == nullptr || plan->mode == DIGEST_OFF) return -1;
    try {
        *due = plan->mode == DIGEST_HOURLY
                   ? nextHourly(zone, plan, now)
                   : nextDaily(zone, plan, now, plan->mode == DIGEST_WEEKLY);
    } catch (...) {
        return -1;
    }
    return *due > now ? 0 : -1;
}

int digestQuietUntil(const DigestPlan *plan, long long now, long long *end)
{
    if (plan == nullptr || plan->quietStart == DIGEST_NO_QUIET) return 0;
    const date::time_zone *zone = zoneOf(plan->zone);
    if (zone == nullptr) return -1;
    try {
        local_seconds local = localOf(zone, now);
        local_days day = date::floor<date::days>(local);
        int minute = (int)date::floor<minutes>(local - day).count();
        int start = plan->quietStart, stop = plan->quietEnd;
        bool quiet =
            start < stop ? minute >= start && minute < stop : minute >= start || minute < stop;
        if (!quiet) return 0;
        // quiet hours that began before midnight end on the next day
        local_days endDay = start > stop && minute >= start ? day + date::days{1} : day;
        *end = instantOf(zone, local_seconds{endDay} + minutes{stop}).time_since_epoch().count();
        if (*end <= now) *end = now + 60;
        return 1;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
