/* japanese_internal.h - the Japanese encodings read in pieces: the detector that names a text's
 * encoding, and the converters among Shift_JIS, JIS and EUC-JP, whose state (a JIS mode, an
 * escape or a character cut between two pieces) is kept from one piece to the next. */
#ifndef ALERT_CHARSETS_JAPANESE_INTERNAL_H
#define ALERT_CHARSETS_JAPANESE_INTERNAL_H

#include <cstddef>

#include "charsets/charsets.h"

namespace charsets
{

inline bool isJapanese(int id)
{
    return id == CHARSET_SHIFT_JIS || id == CHARSET_JIS || id == CHARSET_EUC_JP;
}

/* The Shift_JIS pair of JIS row j1 and cell j2 (0x21-0x7E; other values give what the same
 * arithmetic gives). Without branches: in Japanese text the row's parity and the cell's half
 * change from one character to the next as a coin does, and mispredicted jumps cost more than
 * the arithmetic. */
inline void japaneseJisToSjis(unsigned j1, unsigned j2, unsigned char *pair)
{
    unsigned lead = ((j1 + 1) >> 1) + 0x70 + 0x40 * (j1 > 0x5E);
    // an odd row: j2 + 0x1F, one more from 0x60 on; an even row: j2 + 0x7E
    unsigned trail = j2 + 0x7E - (j1 & 1) * (0x5F - (j2 >= 0x60));
    pair[0] = static_cast<unsigned char>(lead & 0xFF);
    pair[1] = static_cast<unsigned char>(trail & 0xFF);
}

/* The convertJapanese target of a Japanese charset id. */
inline int japaneseTarget(int id)
{
    return id == CHARSET_JIS      ? JAPANESE_TO_JIS
           : id == CHARSET_EUC_JP ? JAPANESE_TO_EUC
                                  : JAPANESE_TO_SJIS;
}

/* The kind a text declared in a Japanese charset is taken for when its bytes fit two. */
inline int japaneseHint(int id)
{
    return id == CHARSET_JIS ? JAPANESE_JIS_B : id == CHARSET_EUC_JP ? JAPANESE_EUC : JAPANESE_SJIS;
}

/* Where a converter writes: a buffer that its owner empties when it is full. full makes room
 * (used below capacity) or leaves it full, and then the byte is dropped. */
struct JapaneseOut {
    unsigned char *data;
    size_t used;
    size_t capacity;
    void (*full)(JapaneseOut *out);
    void *user;
};

/* The detector between pieces: the kind found so far and the rule waiting for its next byte. */
struct JapaneseDetector {
    int kind;
    int wait;
};

/* A detector before the first byte of a text. */
JapaneseDetector japaneseDetectorStart();
/* Reads in until the kind is decided; the number of bytes read (n when still undecided). */
size_t japaneseDetectorFeed(JapaneseDetector &detector, const unsigned char *in, size_t n);
/* 1 once no further byte can change the kind. */
bool japaneseDetectorDecided(const JapaneseDetector &detector);
/* The kind of the whole text (the detectJapaneseEncoding values) once its last byte was fed. */
int japaneseDetectorEnd(JapaneseDetector &detector);

/* A conversion to target (JAPANESE_TO_*) of a text of the given kind (hint stands in for
 * JAPANESE_EUC_OR_SJIS), with what it carries from one piece to the next. */
struct JapaneseConverter {
    int road;
    int state;  // the reader's escape state, or the writer's JIS mode
    int wait;   // what the bytes held in held still wait for
    bool x0212; // the JIS reader's two-byte set is JIS X 0212
    unsigned char held[2];
};

JapaneseConverter japaneseConverterStart(int target, int kind, int hint);
/* Converts the next piece of the text into out. */
void japaneseConvert(JapaneseConverter &converter, const unsigned char *in, size_t n,
                     JapaneseOut &out);
/* Ends the text: a cut escape written as text, a cut character dropped, JIS back to ASCII. */
void japaneseConvertEnd(JapaneseConverter &converter, JapaneseOut &out);

} // namespace charsets

#endif
