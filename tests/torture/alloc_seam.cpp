// alloc_seam.cpp - the wrapped allocation calls (linked with --wrap), the program's own operator
// new and delete, and the per-thread counter that decides which allocation fails. Thread-local
// state needs no allocation of its own.
#include "alloc_seam.h"

#include <cstddef>
#include <cstdlib>
#include <new>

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

// C++ allocations count like C ones and fail the same way, by throwing. They take their memory
// from the real malloc, so every delete below must give it back with free.
void *operator new(size_t size)
{
    if (failThisCall()) throw std::bad_alloc();
    void *block = __real_malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return failThisCall() ? nullptr : __real_malloc(size != 0 ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete[](void *block) noexcept
{
    free(block);
}

void operator delete(void *block, size_t) noexcept
{
    free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    free(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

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

Pause::Pause() : wasArmed(armed)
{
    armed = false;
}

Pause::~Pause()
{
    armed = wasArmed;
}

} // namespace allocseam
