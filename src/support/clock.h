/* clock.h - the one monotonic clock of the tree: every time-out, deadline and rate is
 * measured with it, so a wall-clock step (NTP, a user setting the date) never ends or
 * stretches a wait. */
#ifndef ALERT_SUPPORT_CLOCK_H
#define ALERT_SUPPORT_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of a monotonic clock with an arbitrary start; never goes back. */
int64_t clockNowMs(void);

#ifdef __cplusplus
}
#endif

#endif
