/* filelock.cpp - exclusive record locks over a file's first 2147483647 bytes, taken with a
 * bounded wait (ten attempts a second apart) so a stuck writer never hangs the caller. */
#include "support/files.h"
#include "support/filelock_internal.h"

#include <fcntl.h>
#include <unistd.h>

static int setRecordLock(FILE *stream, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 2147483647;
    return fcntl(fileno(stream), F_SETLK, &lock) == 0;
}

extern "C" {

int fileLockAttempts(FILE *stream, int attempts, unsigned pauseMicroseconds)
{
    if (stream == nullptr) return 0;
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt > 0) usleep(pauseMicroseconds);
        if (setRecordLock(stream, F_WRLCK)) return 1;
    }
    return 0;
}

int fileLock(FILE *stream)
{
    return fileLockAttempts(stream, 10, 1000000);
}

int fileUnlock(FILE *stream)
{
    if (stream == nullptr) return 0;
    return setRecordLock(stream, F_UNLCK);
}

} // extern "C"
