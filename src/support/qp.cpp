/* qp.cpp - quoted-printable for attachments: a wider set of escaped bytes than the RFC asks
 * for, bare line feeds as line ends, soft breaks that never split an escape. */
#include "support/encode.h"
#include "support/strbuf.h"

#include <string.h>

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
constexpr int kLineLimit = 76;

constexpr bool isLiteral(unsigned char c)
{
    return c == 0x20 || (c >= 0x25 && c <= 0x3C) || c == 0x3E || c == 0x3F ||
           (c >= 0x41 && c <= 0x5A) || c == 0x5F || (c >= 0x61 && c <= 0x7A);
}

/* Where a soft break goes in a line buffer that has grown too long. */
int softBreakPosition(const StringBuilder *line)
{
    for (int i = line->length - 1 < 74 ? line->length - 1 : 74; i >= 0; i--) {
        if (line->data[i] == ' ') return i + 1;
    }
    if (line->data[73] == '=') return 73;
    if (line->data[74] == '=') return 74;
    return 75;
}

/* Writes the part before the break with "=" and a line feed; keeps the rest in the line. */
void softBreak(StringBuilder *line, StringBuilder *out)
{
    int at = softBreakPosition(line);
    stringBuilderAppendBytes(out, line->data, at);
    stringBuilderAppendBytes(out, "=\n", 2);
    memmove(line->data, line->data + at, (size_t)(line->length - at) + 1);
    line->length -= at;
}

void endLine(StringBuilder *line, StringBuilder *out)
{
    if (line->length > 0 && line->data[line->length - 1] == ' ') {
        line->length--;
        line->data[line->length] = '\0';
        stringBuilderAppendBytes(line, "=20", 3);
    }
    while (line->length >= kLineLimit) softBreak(line, out);
    stringBuilderAppendBytes(out, line->data, line->length);
    stringBuilderAppendBytes(out, "\n", 1);
    line->length = 0;
    line->data[0] = '\0';
}
} // namespace

extern "C" {

int qpEncode(const char *text, char **out)
{
    if (out == nullptr || text == nullptr || *text == '\0') return 0;
    StringBuilder *encoded = stringBuilderCreateSized((int)(strlen(text) & 0x3fffffff) + 16, "");
    StringBuilder *line = stringBuilderCreateSized(kLineLimit + 8, "");
    if (encoded == nullptr || line == nullptr) {
        stringBuilderFree(encoded);
        stringBuilderFree(line);
        return 0;
    }
    const unsigned char *p = (const unsigned char *)text;
    for (; *p != '\0'; p++) {
        unsigned char c = *p;
        if (c == '\n') {
            endLine(line, encoded);
            continue;
        }
        if (c == '\r') continue;
        if (isLiteral(c)) {
            stringBuilderAppendBytes(line, (const char *)&c, 1);
        } else {
            char escape[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            stringBuilderAppendBytes(line, escape, 3);
        }
        while (line->length > kLineLimit) softBreak(line, encoded);
    }
    if (line->length > 0 || p[-1] != '\n') endLine(line, encoded);
    // a piece of a line is missing
    if (stringBuilderFailed(line)) stringBuilderSetFailed(encoded, STRBUF_OUT_OF_MEMORY);
    stringBuilderFree(line);
    int length = encoded->length;
    *out = stringBuilderDetach(encoded);
    return *out ? length : 0;
}

} // extern "C"
