/* digest.h - when held alerts go out: digest times (hourly, daily, weekly) and quiet hours in a
 * recipient's own time zone, read from the system's time-zone database. Every operation takes
 * the present moment as an argument, so that callers and tests choose the clock. */
#ifndef ALERT_DELIVERY_DIGEST_H
#define ALERT_DELIVERY_DIGEST_H

#ifdef __cplusplus
extern "C" {
#endif

#define DIGEST_OFF 0
#define DIGEST_HOURLY 1
#define DIGEST_DAILY 2
#define DIGEST_WEEKLY 3

#define DIGEST_NO_QUIET (-1)

/* One recipient's schedule; zone is an IANA name ("Europe/Berlin"). */
typedef struct DigestPlan {
    int mode; /* DIGEST_* */
    const char *zone;
    int minuteOfDay; /* DIGESTTIME: 0 to 1439; hourly digests go at its minute of each hour */
    int weekday;     /* DIGESTDAY: 0 Sunday to 6 Saturday */
    int quietStart;  /* minutes of the day, DIGEST_NO_QUIET when there are no quiet hours */
    int quietEnd;
} DigestPlan;

/* 1 with *mode for "off", "hourly", "daily" or "weekly" (any letter case), else 0. */
int digestModeOf(const char *word, int *mode);
/* The mode's word ("off", "hourly", ...); "off" for an unknown mode. */
const char *digestModeName(int mode);
/* 1 with *weekday (0 Sunday) for an English day name, else 0. */
int digestWeekdayOf(const char *word, int *weekday);
/* 1 with *minutes for "HH:MM" (00:00 to 23:59), else 0. */
int digestTimeOf(const char *text, int *minutes);
/* 1 with the two minutes of the day for "HH:MM-HH:MM" (the end may be past midnight), else 0;
 * equal ends are refused. */
int digestQuietOf(const char *text, int *start, int *end);
/* 1 when the system's time-zone database knows the zone, else 0. */
int digestZoneKnown(const char *zone);

/* The first moment after now (seconds since the epoch) at which the plan's digest is due: 0
 * with *due, or -1 for an unknown zone or a plan without digests. A digest time that does
 * not exist that day (the clock jumps over it) goes at the first minute after the jump; one
 * that exists twice goes at its first occurrence only. */
int digestNextDue(const DigestPlan *plan, long long now, long long *due);
/* 1 with *end (the first moment after them) when now falls in the plan's quiet hours, 0 when
 * it does not or the plan has none, -1 for an unknown zone. */
int digestQuietUntil(const DigestPlan *plan, long long now, long long *end);

#ifdef __cplusplus
}
#endif

#endif
