/* digest_schedule_test.cpp - digest times and quiet hours in recipients' zones, with the
 * present moment chosen by the test: hourly, daily and weekly digests, the nights a clock
 * jumps forward or back, quiet hours within a day and across midnight, and the words the
 * schedule keys and agent fields accept. */
#include "delivery/digest.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>

namespace
{

// "YYYY-MM-DD HH:MM" in UTC as seconds since the epoch.
long long utc(const char *text)
{
    // The fields are read straight into struct tm and then moved to its years-since-1900 and
    // zero-based month before timegm reads them as UTC.
    struct tm parts = {};
    sscanf(text, "%d-%d-%d %d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
           &parts.tm_min);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return (long long)timegm(&parts);
}

// Formats in the same layout that utc reads, so expected times can be compared as text.
std::string utcText(long long when)
{
    time_t seconds = (time_t)when;
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

// Builds a plan with no quiet hours unless quiet is given; the time and quiet texts must parse, so
// a typo in a case fails where it is built.
DigestPlan planOf(int mode, const char *zone, const char *time, int weekday = 1,
                  const char *quiet = nullptr)
{
    // Fields in order: mode, zone, minute of the day (set below), weekday, quiet start and end.
    DigestPlan plan = {mode, zone, 0, weekday, DIGEST_NO_QUIET, DIGEST_NO_QUIET};
    EXPECT_TRUE(digestTimeOf(time, &plan.minuteOfDay)) << time;
    if (quiet != nullptr) {
        EXPECT_TRUE(digestQuietOf(quiet, &plan.quietStart, &plan.quietEnd));
    }
    return plan;
}

} // namespace

// Examples in UTC: Tokyo is nine hours ahead, so 08:00 there is 23:00 UTC the day before, and at
// 00:30 UTC (09:30 in Tokyo) the next digest is 23:00 UTC. Berlin in summer is two hours ahead, so
// Monday 08:00 is 06:00 UTC. Kolkata is five and a half hours ahead, so :30 there is :00 UTC.
TEST(DigestSchedule, NextDigestInTheRecipientsZone)
{
    struct Case {
        const char *what;
        DigestPlan plan;
        const char *now; // UTC
        const char *due; // UTC
    } cases[] = {
        {"hourly at the full hour", planOf(DIGEST_HOURLY, "UTC", "08:00"), "2026-06-01 10:20",
         "2026-06-01 11:00"},
        {"hourly at :30 in a half-hour zone", planOf(DIGEST_HOURLY, "Asia/Kolkata", "08:30"),
         "2026-06-01 10:20", "2026-06-01 11:00"},
        {"daily, today's time passed", planOf(DIGEST_DAILY, "Asia/Tokyo", "08:00"),
         "2026-06-01 00:30", "2026-06-01 23:00"},
        {"daily, a minute before", planOf(DIGEST_DAILY, "Asia/Tokyo", "08:00"), "2026-05-31 22:59",
         "2026-05-31 23:00"},
        {"weekly on Monday", planOf(DIGEST_WEEKLY, "Europe/Berlin", "08:00", 1), "2026-06-03 12:00",
         "2026-06-08 06:00"},
        {"weekly, at the moment itself: the next week",
         planOf(DIGEST_WEEKLY, "Europe/Berlin", "08:00", 1), "2026-06-08 06:00",
         "2026-06-15 06:00"},
        // 02:30 does not exist on 29 March in Berlin: the first minute after the jump
        {"clock jumps over the time", planOf(DIGEST_DAILY, "Europe/Berlin", "02:30"),
         "2026-03-28 22:00", "2026-03-29 01:00"},
        // 02:30 exists twice on 25 October: the first one, and the second is no digest
        {"time twice: the first", planOf(DIGEST_DAILY, "Europe/Berlin", "02:30"),
         "2026-10-24 22:00", "2026-10-25 00:30"},
        {"time twice: never the second", planOf(DIGEST_DAILY, "Europe/Berlin", "02:30"),
         "2026-10-25 00:30", "2026-10-26 01:30"},
        // hourly at :30: 02:30 is skipped by the clock, so 03:00 CEST, then 03:30 CEST
        {"hourly into the jump", planOf(DIGEST_HOURLY, "Europe/Berlin", "00:30"),
         "2026-03-29 00:40", "2026-03-29 01:00"},
        {"hourly after the jump", planOf(DIGEST_HOURLY, "Europe/Berlin", "00:30"),
         "2026-03-29 01:00", "2026-03-29 01:30"},
    };
    for (const Case &c : cases) {
        long long due = 0;
        // digestNextDue returns 0 on success, and a due time equal to now is never taken, as the
        // weekly case at the moment itself shows.
        ASSERT_EQ(digestNextDue(&c.plan, utc(c.now), &due), 0) << c.what;
        EXPECT_EQ(utcText(due), c.due) << c.what;
    }
}

// 22:00-07:00 crosses midnight; its start is quiet and its end is not. New York is four hours
// behind UTC in June, so 03:00 UTC is 23:00 there and quiet ends at 07:00 local, which is 11:00
// UTC.
TEST(DigestSchedule, QuietHoursWithinADayAndAcrossMidnight)
{
    struct Case {
        const char *quiet;
        const char *zone;
        const char *now;
        const char *end; // "" when not quiet
    } cases[] = {
        {"22:00-07:00", "UTC", "2026-06-01 23:30", "2026-06-02 07:00"},
        {"22:00-07:00", "UTC", "2026-06-02 03:00", "2026-06-02 07:00"},
        {"22:00-07:00", "UTC", "2026-06-01 22:00", "2026-06-02 07:00"},
        {"22:00-07:00", "UTC", "2026-06-02 07:00", ""},
        {"22:00-07:00", "UTC", "2026-06-02 12:00", ""},
        {"22:00-07:00", "America/New_York", "2026-06-02 03:00", "2026-06-02 11:00"},
        {"22:00-07:00", "America/New_York", "2026-06-02 12:00", ""},
        {"12:00-13:00", "UTC", "2026-06-02 12:30", "2026-06-02 13:00"},
        {"12:00-13:00", "UTC", "2026-06-02 13:30", ""},
    };
    for (const Case &c : cases) {
        // The digest is off, so quiet hours are worked out on their own.
        DigestPlan plan = planOf(DIGEST_OFF, c.zone, "08:00", 1, c.quiet);
        long long end = 0;
        // Returns 1 while it is quiet and stores when the quiet ends; returns 0 otherwise.
        int quiet = digestQuietUntil(&plan, utc(c.now), &end);
        EXPECT_EQ(quiet, *c.end ? 1 : 0) << c.quiet << " " << c.zone << " " << c.now;
        if (quiet == 1) {
            EXPECT_EQ(utcText(end), c.end) << c.quiet << " " << c.now;
        }
    }
}

// Modes and weekdays are whole words in any case, so "fri" is refused, and Sunday is 0. Times need
// exactly two-digit hours and minutes up to 23:59 and give minutes of the day (08:00 is 480).
TEST(DigestSchedule, WordsTheKeysAndAgentFieldsAccept)
{
    int value = -1, other = -1;
    struct Word {
        int (*read)(const char *, int *);
        const char *text;
        int readable;
        int expected;
    } words[] = {
        {digestModeOf, "off", 1, DIGEST_OFF},
        {digestModeOf, "Hourly", 1, DIGEST_HOURLY},
        {digestModeOf, "WEEKLY", 1, DIGEST_WEEKLY},
        {digestModeOf, "sometimes", 0, 0},
        {digestModeOf, "", 0, 0},
        {digestWeekdayOf, "sunday", 1, 0},
        {digestWeekdayOf, "Friday", 1, 5},
        {digestWeekdayOf, "fri", 0, 0},
        {digestTimeOf, "08:00", 1, 480},
        {digestTimeOf, "23:59", 1, 1439},
        {digestTimeOf, "24:00", 0, 0},
        {digestTimeOf, "8:00", 0, 0},
        {digestTimeOf, "08:00 ", 0, 0},
    };
    for (const Word &word : words) {
        // value is reset to -1, so every read that succeeds must write it.
        value = -1;
        EXPECT_EQ(word.read(word.text, &value), word.readable) << word.text;
        if (word.readable) {
            EXPECT_EQ(value, word.expected) << word.text;
        }
    }
    EXPECT_TRUE(digestQuietOf("22:00-07:00", &value, &other));
    EXPECT_EQ(value, 22 * 60);
    EXPECT_EQ(other, 7 * 60);
    // Refused: equal start and end, a missing end, a one-digit hour, text after the end and an
    // empty text.
    for (const char *bad : {"22:00-22:00", "22:00", "22:00-7:00", "22:00-07:00x", ""})
        EXPECT_FALSE(digestQuietOf(bad, &value, &other)) << bad;
    EXPECT_TRUE(digestZoneKnown("Europe/Berlin"));
    EXPECT_FALSE(digestZoneKnown("Mars/Olympus"));
    // A plan with an unknown zone can be built, but digestNextDue fails with -1.
    DigestPlan mars = planOf(DIGEST_DAILY, "Mars/Olympus", "08:00");
    long long due = 0;
    EXPECT_EQ(digestNextDue(&mars, 0, &due), -1);
    EXPECT_EQ(digestModeName(DIGEST_DAILY), std::string("daily"));
}
