/* tables_internal.h - the process-wide mapping tables shared by the loaders and the
 * conversion routes; not part of the published API. A family's tables are read only after
 * charsetFamilyReady has returned 0 for it, and never change afterwards. */
#ifndef ALERT_CHARSETS_TABLES_INTERNAL_H
#define ALERT_CHARSETS_TABLES_INTERNAL_H

#include <cstdint>

namespace charsets
{

struct SingleByteTable {
    uint16_t toUnicode[256];
    uint8_t fromUnicode[65536];
};

struct DoubleByteTable {
    uint16_t toUnicode[65536];     // indexed by first byte + 256 * second byte
    uint8_t fromUnicode[65536][2]; // first byte, second byte
};

/* The byte-to-code-point and code-point-to-byte maps of a single-byte id. */
const SingleByteTable &singleByteTable(int id);
/* The maps of a double-byte id (16 to 19). */
const DoubleByteTable &doubleByteTable(int id);
/* 1 when code point u is in the entity set. */
bool isEntity(unsigned u);

/* The id whose loadCharsetTables loads the family of id; -1 for ids without tables. */
int charsetFamily(int id);
bool isSingleByte(int id);
bool isDoubleByte(int id);
/* 0 when the family of id is loaded (loading it from directory when not yet), -3 when the
 * load failed. Safe to call from any thread. */
int charsetFamilyReady(int id, const char *directory);

/* Loader side, used only while the family's lock is held (tables.cpp, loaders.cpp). */
SingleByteTable &writableSingle(int id);
DoubleByteTable &writableDouble(int id);
void setEntity(unsigned u);
/* Reads the files of family (its first id) into the cleared tables; 0 or -3. */
int readFamilyFiles(int family, const char *directory);
/* Reads "TB_unicode_entities.txt" into the entity set; 0, or -1 when it is missing. */
int readEntityList(const char *directory);

/* Forgets every loaded family and the entity set, so that tests can load tables from other
 * directories. Only for tests: no conversion may run at the same time. */
void resetCharsetTablesForTesting();

/* Writes the built-in text of "TB_ascii_ucs2.txt" (256 lines, no line end after the last)
 * into buffer, NUL-terminated; returns its length, or -1 when size is too small. */
int asciiTableText(char *buffer, int size);

} // namespace charsets

#endif
