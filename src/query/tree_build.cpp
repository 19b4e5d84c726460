/* tree_build.cpp - builds the tree of DATA nodes from one XML answer with expat: the
 * declared character set is honoured by parsing its UTF-8 form, streamed to the parser in
 * pieces, and converting every text back; texts get one more pass of the five predefined
 * references. */
#include "charsets/charsets.h"
#include "query/query.h"
#include "query/query_list.h"
#include "support/strbuf.h"
#include "support/strops.h"
#include "support/xml.h"

#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

struct Builder {
    XML_Parser parser = nullptr;
    QueryObject *placeholder = nullptr; // nameless parent of the document element
    QueryObject *open = nullptr;        // innermost open element
    // Text of the innermost open element while it has no child element; the text of an
    // element with children is never kept, so one collector serves the whole parse.
    StringBuilder text{};
    CharsetParseState charset{nullptr, CHARSET_NONE};
    QueryArena *arena = nullptr; // the answer's blocks; every node holds a reference of its own
    bool failed = false;
    // Set: the records are kept aside as places in the text instead of being built. The
    // first record's parent takes every later child as a record too; skipped counts the
    // open elements of the record being passed over.
    QueryRecords *records = nullptr;
    QueryObject *recordParent = nullptr;
    int skipped = 0;
    XML_Index recordStart = 0;
    XML_Index recordTagEnd = 0; // end of the record's start tag: all of an empty element

    ~Builder()
    {
        std::free(text.data);
        conversionContextFree(&charset.context);
        if (placeholder) queryObjectFree(&placeholder);
        queryArenaRelease(arena);
    }

    bool keepsUtf8() const
    {
        return charset.charsetId == CHARSET_NONE || charset.charsetId == CHARSET_UTF8;
    }

    void stop()
    {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// Text from the parser, in the answer's own character set and with the five references
// resolved once more; null when the text is empty or cannot be converted, and then also
// *noMemory when memory ran out (the text is not dropped, the parse fails).
char *answerText(const Builder &builder, const char *utf8, bool *noMemory)
{
    if (!utf8 || !*utf8) return nullptr;
    char *text = nullptr;
    int converted = builder.keepsUtf8()
                        ? ((text = strDup(utf8)) != nullptr ? 0 : CONVERT_OUT_OF_MEMORY)
                        : convertValueFromUtf8Checked(utf8, &builder.charset, &text);
    if (converted == CONVERT_OUT_OF_MEMORY) *noMemory = true;
    if (!text || !std::strchr(text, '&')) return text;
    StringBuilder sb{text, static_cast<int>(std::strlen(text)) + 1, 0, 0, 0};
    sb.length = sb.capacity - 1;
    xmlUnescape(&sb);
    return sb.data;
}

// Text from the parser that can be stored as it is: UTF-8 kept and nothing to unescape.
bool storedAsIs(const Builder &builder, const char *utf8)
{
    return builder.keepsUtf8() && !std::strchr(utf8, '&');
}

int32_t addAttribute(const Builder &builder, QueryObject *node, const char *name, const char *value)
{
    if (storedAsIs(builder, name) && storedAsIs(builder, value))
        return *name && *value ? querySetAttribute(node, name, value) : QUERY_OK;
    bool noMemory = false;
    char *ownName = answerText(builder, name, &noMemory);
    char *ownValue = answerText(builder, value, &noMemory);
    int32_t result = noMemory ? QUERY_OUT_OF_MEMORY : QUERY_OK;
    if (ownName && *ownName && ownValue && *ownValue)
        result = querySetAttribute(node, ownName, ownValue);
    std::free(ownName);
    std::free(ownValue);
    return result;
}

int32_t addAttributes(const Builder &builder, QueryObject *node, const XML_Char **attributes)
{
    for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) {
        if (std::strstr(attributes[i], "xmlns:")) continue;
        if (addAttribute(builder, node, attributes[i], attributes[i + 1]) == QUERY_OUT_OF_MEMORY)
            return QUERY_OUT_OF_MEMORY;
    }
    return QUERY_OK;
}

constexpr char kRecordName[] = "quil:hit";

// Whether the element starting now is a record the tree keeps aside: the first element named
// as a record (any letter case), and every later child of its parent.
bool startsRecord(Builder &builder, const XML_Char *name)
{
    if (!builder.records) return false;
    if (builder.recordParent) return builder.open == builder.recordParent;
    if (!strEqualNoCase(name, kRecordName)) return false;
    builder.recordParent = builder.open;
    return true;
}

// Passes over the elements of a record, noting where it starts; true while inside one.
bool skipRecord(Builder &builder, const XML_Char *name)
{
    if (builder.skipped > 0) {
        ++builder.skipped;
        return true;
    }
    if (!startsRecord(builder, name)) return false;
    builder.skipped = 1;
    builder.recordStart = XML_GetCurrentByteIndex(builder.parser);
    builder.recordTagEnd = builder.recordStart + XML_GetCurrentByteCount(builder.parser);
    builder.text.length = 0;
    if (builder.text.data) builder.text.data[0] = '\0';
    return true;
}

// At an element's end inside a record: the record's place once its own end is reached (the
// end of an empty element has no bytes of its own); false when memory ran out.
bool endSkipped(Builder &builder)
{
    if (--builder.skipped > 0) return true;
    XML_Index end = XML_GetCurrentByteIndex(builder.parser);
    int count = XML_GetCurrentByteCount(builder.parser);
    end = count > 0 ? end + count : builder.recordTagEnd;
    return queryRecordsAdd(builder.records, static_cast<size_t>(builder.recordStart),
                           static_cast<size_t>(end - builder.recordStart)) == QUERY_OK;
}

void XMLCALL onStart(void *userData, const XML_Char *name, const XML_Char **attributes)
{
    auto &builder = *static_cast<Builder *>(userData);
    if (builder.failed || skipRecord(builder, name)) return;
    QueryObject *node = nullptr;
    bool noMemory = false;
    if (storedAsIs(builder, name)) {
        node = queryNodeCreate(builder.arena, name, std::strlen(name));
    } else if (char *converted = answerText(builder, name, &noMemory)) {
        node = queryNodeCreate(builder.arena, converted, std::strlen(converted));
        std::free(converted);
    } else if (noMemory || queryObjectCreate(QUERY_DATA, &node) != QUERY_OK) {
        // a name that cannot be converted leaves a nameless node, allocated on its own
        node = nullptr;
    }
    if (!node) return builder.stop();
    if (addAttributes(builder, node, attributes) != QUERY_OK) {
        queryObjectFree(&node);
        return builder.stop();
    }
    queryAddChild(builder.open, node);
    builder.open = node;
    builder.text.length = 0;
    if (builder.text.data) builder.text.data[0] = '\0';
}

void XMLCALL onText(void *userData, const XML_Char *text, int length)
{
    auto &builder = *static_cast<Builder *>(userData);
    // the parent of records has children, whose text between them is never kept
    if (builder.failed || builder.skipped > 0 || builder.open->firstChild ||
        (builder.recordParent && builder.open == builder.recordParent))
        return;
    if (stringBuilderAppendBytes(&builder.text, text, length) != STRBUF_OK) builder.stop();
}

// Stores the collected text of an element without children: converted, unescaped and
// trimmed; a text that cannot be converted is dropped.
int32_t storeValue(Builder &builder, QueryObject *node)
{
    if (builder.keepsUtf8()) {
        if (std::memchr(builder.text.data, '&', static_cast<size_t>(builder.text.length)))
            xmlUnescape(&builder.text);
        const char *start = builder.text.data;
        const char *end = start + builder.text.length;
        while (start < end && strIsTrimSpace(*start))
            ++start;
        while (end > start && strIsTrimSpace(end[-1]))
            --end;
        return queryListSetBytes(node->arena, &node->options, QUERY_NODE_VALUE, start,
                                 static_cast<size_t>(end - start));
    }
    bool noMemory = false;
    char *value = answerText(builder, builder.text.data, &noMemory);
    if (!value) return noMemory ? QUERY_OUT_OF_MEMORY : QUERY_OK;
    return queryListSetOwned(node->arena, &node->options, QUERY_NODE_VALUE, strTrim(value));
}

void XMLCALL onEnd(void *userData, const XML_Char *)
{
    auto &builder = *static_cast<Builder *>(userData);
    if (builder.failed) return;
    if (builder.skipped > 0) {
        if (!endSkipped(builder)) builder.stop();
        return;
    }
    QueryObject *node = builder.open;
    if (!node->firstChild && builder.text.length > 0 && storeValue(builder, node) != QUERY_OK)
        return builder.stop();
    builder.text.length = 0;
    if (builder.text.data) builder.text.data[0] = '\0';
    builder.open = node->parent;
}

// Hands the parser each piece of the answer's UTF-8 form as the conversion makes it. The form
// ends at its first NUL, as the one text it stands for would; ended is then set.
struct Feed {
    XML_Parser parser;
    bool ended;
    bool failed;
};

int feedPiece(void *user, const char *bytes, int length)
{
    auto &feed = *static_cast<Feed *>(user);
    const void *nul = std::memchr(bytes, '\0', static_cast<size_t>(length));
    int whole = nul ? static_cast<int>(static_cast<const char *>(nul) - bytes) : length;
    if (whole > 0 && XML_Parse(feed.parser, bytes, whole, XML_FALSE) != XML_STATUS_OK) {
        feed.failed = true;
        return 1;
    }
    feed.ended = nul != nullptr;
    return feed.ended ? 1 : 0;
}

// The answer in another set than UTF-8, parsed from its UTF-8 form without that form ever
// being held whole: the pieces of a streamed conversion go to the parser as they come.
XML_Status parseConverted(Builder &builder, const char *text, size_t length)
{
    Feed feed{builder.parser, false, false};
    int code = convertCharsetStream(builder.charset.charsetId, CHARSET_UTF8, text, length,
                                    feedPiece, &feed, builder.charset.context);
    if (feed.failed || (code != 0 && !feed.ended)) return XML_STATUS_ERROR;
    return XML_Parse(builder.parser, "", 0, XML_TRUE);
}

// The parser copies what it is given into a buffer of its own: fed the text a piece at a
// time, it holds one piece instead of a second copy of the whole answer.
XML_Status parsePieces(XML_Parser parser, const char *text, size_t length)
{
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < length; at += kPiece) {
        size_t piece = length - at < kPiece ? length - at : kPiece;
        if (XML_Parse(parser, text + at, static_cast<int>(piece), XML_FALSE) != XML_STATUS_OK)
            return XML_STATUS_ERROR;
    }
    return XML_Parse(parser, "", 0, XML_TRUE);
}

// What one parse reads: length bytes of text in the builder's set; converted: parsed from
// its UTF-8 form; records: kept aside instead of built (null: every element is built).
struct Source {
    const char *text;
    size_t length;
    int charsetId;
    const char *parserEncoding;
    bool converted;
    QueryRecords *records;
    void **parser; // a parser kept between parses (reset for each), null: one of its own
};

// The kept parser reset for this parse, or a new one (kept when there is a place for it).
XML_Parser takeParser(const Source &source)
{
    auto kept = static_cast<XML_Parser>(source.parser ? *source.parser : nullptr);
    if (kept && XML_ParserReset(kept, source.parserEncoding) == XML_TRUE) return kept;
    if (kept) XML_ParserFree(kept);
    XML_Parser parser = XML_ParserCreate(source.parserEncoding);
    if (source.parser) *source.parser = parser;
    return parser;
}

QueryObject *parseSource(QueryTreePool *pool, const Source &source)
{
    if (source.length > INT_MAX) return nullptr;
    Builder builder;
    builder.charset.charsetId = source.charsetId;
    builder.records = source.records;
    if (!builder.keepsUtf8()) {
        builder.charset.context = conversionContextCreate(nullptr);
        if (!builder.charset.context) return nullptr;
    }
    builder.arena = queryArenaCreate(pool);
    if (!builder.arena) return nullptr;
    if (queryObjectCreate(QUERY_DATA, &builder.placeholder) != QUERY_OK) return nullptr;
    builder.open = builder.placeholder;
    builder.parser = takeParser(source);
    if (!builder.parser) return nullptr;
    XML_SetUserData(builder.parser, &builder);
    XML_SetElementHandler(builder.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(builder.parser, onText);
    XML_Status status = source.converted ? parseConverted(builder, source.text, source.length)
                                         : parsePieces(builder.parser, source.text, source.length);
    if (!source.parser) XML_ParserFree(builder.parser);
    QueryObject *root = builder.placeholder->firstChild;
    if (status != XML_STATUS_OK || builder.failed || !root) return nullptr;
    builder.placeholder->firstChild = builder.placeholder->lastChild = nullptr;
    root->parent = nullptr;
    return root;
}

// converted: the text is in the builder's set and is parsed from its UTF-8 form.
QueryObject *parseText(QueryTreePool *pool, const char *text, int charsetId,
                       const char *parserEncoding, bool converted = false)
{
    return parseSource(pool,
                       {text, std::strlen(text), charsetId, parserEncoding, converted, nullptr, nullptr});
}

} // namespace

QueryObject *queryBuildTree(const char *text)
{
    return queryBuildTreeIn(nullptr, text);
}

QueryObject *queryBuildTreeIn(QueryTreePool *pool, const char *text)
{
    if (!text || !*text) return nullptr;
    if (std::strncmp(text, "<?xml", 5) != 0) return parseText(pool, text, CHARSET_NONE, nullptr);
    int charsetId = detectXmlEncoding(text);
    if (charsetId == CHARSET_NONE) return nullptr;
    // The parser is told the set by its table name: it knows no other spelling of it
    // ("utf8", "ISO 8859-1"), while the declaration was matched leniently.
    if (charsetId == CHARSET_ISO_8859_1) return parseText(pool, text, charsetId, "ISO-8859-1");
    if (charsetId == CHARSET_UTF8) return parseText(pool, text, charsetId, "UTF-8");
    ensureCharsetTables();
    // What the parser reads is UTF-8 whatever the declaration says, so the parser is told so
    // (which also overrides the declared name) rather than left to refuse a name it does not
    // know; the declaration reaches no handler.
    return parseText(pool, text, charsetId, "UTF-8", true);
}

int queryRecordsFit(const char *text, int *charsetId, const char **parserEncoding)
{
    if (!text || !*text || std::strstr(text, "<!DOCTYPE")) return 0;
    *charsetId = CHARSET_NONE;
    *parserEncoding = nullptr;
    if (std::strncmp(text, "<?xml", 5) != 0) return 1;
    *charsetId = detectXmlEncoding(text);
    if (*charsetId == CHARSET_ISO_8859_1) *parserEncoding = "ISO-8859-1";
    if (*charsetId == CHARSET_UTF8) *parserEncoding = "UTF-8";
    return *parserEncoding != nullptr;
}

QueryObject *queryBuildTreeRecords(QueryTreePool *pool, const char *text, QueryRecords *records)
{
    records->count = 0;
    return parseSource(pool, {text, std::strlen(text), records->charsetId, records->parserEncoding,
                              false, records, nullptr});
}

QueryObject *queryBuildRecord(QueryRecords *records, size_t index, int32_t *result)
{
    // A record is a whole element of a text that parsed: only memory can fail it.
    // one parser serves every record: creating one per record cost as much as the parse
    const unsigned *place = records->places + 2 * index;
    QueryObject *record =
        parseSource(records->pool, {records->text + place[0], place[1], records->charsetId,
                                    records->parserEncoding, false, nullptr, &records->parser});
    *result = record ? QUERY_OK : QUERY_OUT_OF_MEMORY;
    return record;
}
