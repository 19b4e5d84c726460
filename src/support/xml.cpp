/* xml.cpp - one more pass of the five predefined XML references over parsed texts (resolution
 * is never repeated: "&amp;lt;" becomes "&lt;", not "<"), and the same five written for a text
 * that goes into markup. */
#include "support/xml.h"

#include <string.h>

namespace {
struct Reference {
    const char *text;
    size_t length;
    char character;
};
constexpr Reference kReferences[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};
} // namespace

extern "C" {

void xmlUnescape(StringBuilder *sb)
{
    if (sb == nullptr || sb->data == nullptr) return;
    char *text = sb->data;
    int length = sb->length;
    int read = 0, write = 0;
    while (read < length && text[read] != '\0') {
        char c = text[read];
        int skip = 1;
        if (c == '&') {
            for (const Reference &ref : kReferences) {
                if ((size_t)(length - read) >= ref.length &&
                    memcmp(text + read, ref.text, ref.length) == 0) {
                    c = ref.character;
                    skip = (int)ref.length;
                    break;
                }
            }
        }
        text[write++] = c;
        read += skip;
    }
    text[write] = '\0';
    sb->length = write;
}

char *xmlEscapeCopy(const char *text)
{
    if (text == nullptr) return nullptr;
    StringBuilder *sb = stringBuilderCreate("");
    for (const char *p = text; *p != '\0'; p++) {
        const Reference *found = nullptr;
        for (const Reference &ref : kReferences)
            if (ref.character == *p) found = &ref;
        if (found != nullptr)
            stringBuilderAppendBytes(sb, found->text, (int)found->length);
        else
            stringBuilderAppendBytes(sb, p, 1);
    }
    return stringBuilderDetach(sb);
}

char *xmlUnescapeCopy(const char *text)
{
    if (text == nullptr || *text == '\0') return nullptr;
    StringBuilder *sb = stringBuilderCreate(text);
    xmlUnescape(sb);
    return stringBuilderDetach(sb);
}

} // extern "C"
