/* compiles_as_c.c - the character-set header is usable from C. */
#include "charsets/charsets.h"

int charsetsHeaderCompilesAsC(void);

int charsetsHeaderCompilesAsC(void)
{
    CharsetParseState state = {conversionContextCreate(0), CHARSET_GBK};
    int id = charsetIdFromName("GB2312");
    conversionContextFree(&state.context);
    return id == state.charsetId;
}
