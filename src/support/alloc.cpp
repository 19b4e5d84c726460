/* alloc.cpp - zero-filled allocation and release of plain string arrays.
 * A request for 0 bytes gives null everywhere, as callers test for it. */
#include "support/strops.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

void *zeroAlloc(size_t n)
{
    if (n == 0) return nullptr;
    return calloc(1, n);
}

void *zeroAllocArray(size_t count, size_t size)
{
    if (count == 0 || size == 0) return nullptr;
    if (count > SIZE_MAX / size) return nullptr;
    return calloc(count, size);
}

void *reallocZeroTail(void *block, size_t newSize, size_t oldSize)
{
    if (block == nullptr) return zeroAlloc(newSize);
    if (newSize == 0) {
        free(block);
        return nullptr;
    }
    void *grown = realloc(block, newSize);
    if (grown == nullptr) {
        free(block);
        return nullptr;
    }
    if (oldSize < newSize) memset(static_cast<char *>(grown) + oldSize, 0, newSize - oldSize);
    return grown;
}

void strArrayFree(int *count, char ***array)
{
    if (count == nullptr || array == nullptr || *count < 1 || *array == nullptr) return;
    for (int i = 0; i < *count; i++) free((*array)[i]);
    free(*array);
    *array = nullptr;
    *count = 0;
}

} // extern "C"
