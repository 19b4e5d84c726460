/* tables.cpp - the process-wide mapping tables, the family of each charset id and the
 * once-only load guard: a family is loaded under its own lock, its flag is published only
 * after a successful load, and a failed load is tried again by the next conversion. */
#include "charsets/charsets.h"
#include "charsets/tables_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace charsets
{

namespace
{

// Set aside statically: every lookup is a direct index, and tables live for the process.
SingleByteTable gSingle[CHARSET_COUNT];
DoubleByteTable gDouble[4];
uint8_t gEntities[65536];

struct FamilyGuard {
    std::mutex lock;
    std::atomic<bool> loaded{false};
};
FamilyGuard gFamilies[CHARSET_COUNT];
FamilyGuard gEntityGuard;

} // namespace

const SingleByteTable &singleByteTable(int id)
{
    return gSingle[id];
}

const DoubleByteTable &doubleByteTable(int id)
{
    return gDouble[id - CHARSET_GBK];
}

bool isEntity(unsigned u)
{
    // the set is written only before its flag is published
    return u < 65536 && gEntityGuard.loaded.load(std::memory_order_acquire) && gEntities[u] != 0;
}

bool isSingleByte(int id)
{
    return id == CHARSET_ISO_8859_1 || (id >= CHARSET_WINDOWS_1253 && id <= CHARSET_WINDOWS_1254) ||
           (id >= CHARSET_IBM866 && id <= CHARSET_MAC_ARABIC);
}

bool isDoubleByte(int id)
{
    return id >= CHARSET_GBK && id <= CHARSET_SHIFT_JIS;
}

int charsetFamily(int id)
{
    switch (id) {
    case CHARSET_ISO_8859_7:
        return CHARSET_WINDOWS_1253;
    case CHARSET_ISO_8859_8:
        return CHARSET_WINDOWS_1255;
    case CHARSET_ISO_8859_6:
        return CHARSET_WINDOWS_1256;
    case CHARSET_KOI8_R:
    case CHARSET_ISO_8859_5:
    case CHARSET_IBM866:
        return CHARSET_WINDOWS_1251;
    case CHARSET_ISO_8859_2:
        return CHARSET_WINDOWS_1250;
    case CHARSET_JIS:
    case CHARSET_EUC_JP:
        return CHARSET_SHIFT_JIS;
    case CHARSET_ISO_8859_4:
        return CHARSET_WINDOWS_1257;
    default:
        break;
    }
    if (isSingleByte(id) || isDoubleByte(id)) return id;
    return -1;
}

int charsetFamilyReady(int id, const char *directory)
{
    int family = charsetFamily(id);
    if (family < 0) return -1;
    if (gFamilies[family].loaded.load(std::memory_order_acquire)) return 0;
    return loadCharsetTables(family, directory) == 0 ? 0 : CONVERT_TABLES_FAILED;
}

// ---- writers used by the loaders (called with the family's lock held) ----

SingleByteTable &writableSingle(int id)
{
    return gSingle[id];
}

DoubleByteTable &writableDouble(int id)
{
    return gDouble[id - CHARSET_GBK];
}

void clearFamily(int family)
{
    for (int id = 0; id < CHARSET_COUNT; id++) {
        if (charsetFamily(id) != family) continue;
        // cleared in place: a temporary of these sizes would not fit a small thread stack
        if (isSingleByte(id)) memset(&gSingle[id], 0, sizeof gSingle[id]);
        if (isDoubleByte(id)) memset(&gDouble[id - CHARSET_GBK], 0, sizeof gDouble[0]);
    }
}

void setEntity(unsigned u)
{
    if (u < 65536) gEntities[u] = 1;
}

void resetCharsetTablesForTesting()
{
    for (FamilyGuard &guard : gFamilies) {
        std::lock_guard<std::mutex> hold(guard.lock);
        guard.loaded.store(false);
    }
    std::lock_guard<std::mutex> hold(gEntityGuard.lock);
    gEntityGuard.loaded.store(false);
    memset(gEntities, 0, sizeof gEntities);
}

} // namespace charsets

using namespace charsets;

extern "C" {

int loadCharsetTables(int charsetId, const char *tableDirectory)
{
    if (charsetFamily(charsetId) != charsetId) return -1;
    FamilyGuard &guard = gFamilies[charsetId];
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(guard.lock);
        // Loaded tables are being read by other threads without a lock; they stay as they
        // are, so a second load of a loaded family only reports success.
        if (!guard.loaded.load(std::memory_order_relaxed)) {
            clearFamily(charsetId);
            result = readFamilyFiles(charsetId, tableDirectory);
            if (result == 0) guard.loaded.store(true, std::memory_order_release);
        }
    }
    loadEntityList(tableDirectory);
    return result;
}

int loadEntityList(const char *tableDirectory)
{
    if (gEntityGuard.loaded.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> hold(gEntityGuard.lock);
    if (gEntityGuard.loaded.load(std::memory_order_relaxed)) return 0;
    int result = readEntityList(tableDirectory);
    if (result == 0) gEntityGuard.loaded.store(true, std::memory_order_release);
    return result;
}

} // extern "C"
