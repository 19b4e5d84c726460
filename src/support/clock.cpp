/* clock.cpp - the monotonic millisecond clock. */
#include "support/clock.h"

#include <time.h>

extern "C" int64_t clockNowMs(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
