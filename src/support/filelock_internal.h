/* filelock_internal.h - the lock's wait as parameters, so tests need not wait ten seconds. */
#ifndef ALERT_SUPPORT_FILELOCK_INTERNAL_H
#define ALERT_SUPPORT_FILELOCK_INTERNAL_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* fileLock with its number of attempts and the pause between them. */
int fileLockAttempts(FILE *stream, int attempts, unsigned pauseMicroseconds);

#ifdef __cplusplus
}
#endif

#endif
