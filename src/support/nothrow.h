/* nothrow.h - the one memory rule at a C boundary, for C++ code inside the libraries: what C++
 * throws in a body (in this tree only allocation throws) ends as the caller's out-of-memory
 * result with errno ENOMEM, exactly where a failed malloc would have ended. C++ only. */
#ifndef ALERT_SUPPORT_NOTHROW_H
#define ALERT_SUPPORT_NOTHROW_H

#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <utility>

/* body()'s result, or outOfMemory when it threw. The body releases what it holds on the way
 * out (std::unique_ptr, HeapText), as a failed malloc's path would. */
template <typename Result, typename Body> Result noThrow(Result outOfMemory, Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        errno = ENOMEM;
        return outOfMemory;
    }
}

/* For a body without a result: true when it ran to its end, false when it threw. */
template <typename Body> bool noThrowRan(Body &&body) noexcept
{
    return noThrow(false, [&body] {
        std::forward<Body>(body)();
        return true;
    });
}

/* A heap text (malloc'd) released with free when its holder goes out of scope, also by a throw. */
using HeapText = std::unique_ptr<char, decltype(&free)>;

#endif
