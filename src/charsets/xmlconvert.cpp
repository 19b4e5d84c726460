/* xmlconvert.cpp - what the response tree calls: the conversion context, a UTF-8 copy of an
 * answer for the XML parser, and each parsed value back into the answer's own set. */
#include "charsets/charsets.h"
#include "support/files.h"
#include "support/strops.h"

#include <cstdlib>
#include <cstring>

extern "C" {

ConversionContext *conversionContextCreate(const char *tableDirectory)
{
    auto *context = static_cast<ConversionContext *>(calloc(1, sizeof(ConversionContext)));
    if (context == nullptr) return nullptr;
    context->language = -1;
    if (tableDirectory == nullptr) {
        // A directory that does not fit the buffer fails the context rather than being cut.
        if (currentDirectory(context->tableDirectory, CONVERSION_DIRECTORY_SIZE) == nullptr ||
            context->tableDirectory[0] == '\0') {
            free(context);
            return nullptr;
        }
    } else {
        size_t length = strlen(tableDirectory);
        if (length >= CONVERSION_DIRECTORY_SIZE) {
            free(context);
            return nullptr;
        }
        memcpy(context->tableDirectory, tableDirectory, length + 1);
    }
    return context;
}

void conversionContextFree(ConversionContext **context)
{
    if (context == nullptr) return;
    free(*context);
    *context = nullptr;
}

int convertXmlToUtf8(const char *text, char **output, int sourceId)
{
    if (text == nullptr || *text == '\0' || output == nullptr) return -1;
    const char *name = charsetName(sourceId);
    const char *words[] = {name ? name : ""};
    const char *replacements[] = {"UTF-8"};
    // only a declaration spelling the table's own name (any case) is rewritten
    char *copy = name ? strReplaceFirstEach(text, 1, words, replacements) : strDup(text);
    if (copy == nullptr) return -1;
    ConversionContext *context = conversionContextCreate(nullptr);
    if (context == nullptr) {
        free(copy);
        return -3;
    }
    int length = 0;
    int rc = convertCharset(sourceId, CHARSET_UTF8, copy, static_cast<int>(strlen(copy)), output,
                            &length, context);
    free(copy);
    conversionContextFree(&context);
    return rc == 0 ? 0 : -8;
}

int convertValueFromUtf8Checked(const char *text, const CharsetParseState *state, char **output)
{
    *output = nullptr;
    if (text == nullptr || *text == '\0' || state == nullptr || state->context == nullptr) return 0;
    if (state->charsetId == CHARSET_NONE || state->charsetId == CHARSET_UTF8) {
        *output = strDup(text);
        return *output != nullptr ? 0 : CONVERT_OUT_OF_MEMORY;
    }
    int length = 0;
    int rc = convertCharset(CHARSET_UTF8, state->charsetId, text, static_cast<int>(strlen(text)),
                            output, &length, state->context);
    if (rc != 0) {
        free(*output);
        *output = nullptr;
    }
    return rc;
}

char *convertValueFromUtf8(const char *text, const CharsetParseState *state)
{
    char *output = nullptr;
    (void)convertValueFromUtf8Checked(text, state, &output);
    return output;
}

} // extern "C"
