// alloc_seam.cpp - the wrapped allocation calls (linked with --wrap) and the per-thread counter
// that decides which one fails. Thread-local state needs no allocation of its own.
#include "alloc_seam.h"

#include <cstddef>
#include <cstdlib>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
char *__real_strdup(const char *text);
// Present under the sanitizers: with ALLOC_SEAM_TRACE set, each injected failure prints where.
void __sanitizer_print_stack_trace() __attribute__((weak));
}

namespace
{
thread_local bool armed = false;
thread_local long failAtCall = 0;
thread_local long calls = 0;
thread_local bool injected = false;

bool failThisCall()
{
    if (!armed) return false;
    if (++calls != failAtCall) return false;
    injected = true;
    if (__sanitizer_print_stack_trace && getenv("ALLOC_SEAM_TRACE"))
        __sanitizer_print_stack_trace();
    return true;
}
} // namespace

extern "C" {

void *__wrap_malloc(size_t size)
{
    return failThisCall() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    return failThisCall() ? nullptr : __real_calloc(count, size);
}

void *__wrap_realloc(void *block, size_t size)
{
    return failThisCall() ? nullptr : __real_realloc(block, size);
}

char *__wrap_strdup(const char *text)
{
    return failThisCall() ? nullptr : __real_strdup(text);
}

} // extern "C"

namespace allocseam
{

void arm(long failAt)
{
    failAtCall = failAt;
    calls = 0;
    injected = false;
    armed = true;
}

bool disarm()
{
    armed = false;
    return injected;
}

long counted()
{
    return calls;
}

} // namespace allocseam
