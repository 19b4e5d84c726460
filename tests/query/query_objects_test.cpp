/* query_objects_test.cpp - query objects: the ordered parameter list, typed setters and
 * getters with their result codes, the command prefix rule, the code texts, and release of
 * whole subtrees and sibling chains. */
#include "query/query.h"
#include "query_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace querytest;

namespace
{

// Owner that creates an object of the given kind and frees it at scope end. A failed create is
// only recorded by EXPECT_EQ and does not stop the test, so the member can stay null.
struct Object {
    QueryObject *object = nullptr;
    explicit Object(int32_t kind) { EXPECT_EQ(queryObjectCreate(kind, &object), QUERY_OK); }
    ~Object() { queryObjectFree(&object); }
};

// Flattens a parameter chain into "name=value" texts in chain order, so one vector comparison
// checks both the contents and the order. An empty chain gives an empty vector.
std::vector<std::string> entries(const QueryParam *list)
{
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.push_back(std::string(list->name) + "=" + list->value);
    return out;
}

} // namespace

TEST(QueryObject, CreateKeepsKindAndStartsEmpty)
{
    // 77 is outside the named kinds. The test expects it to be stored as given rather than
    // refused.
    for (int32_t kind : {QUERY_CONNECTION, QUERY_COMMAND, QUERY_DATA, 77}) {
        Object o(kind);
        ASSERT_NE(o.object, nullptr);
        EXPECT_EQ(o.object->kind, kind);
        EXPECT_EQ(o.object->options, nullptr);
        EXPECT_EQ(o.object->firstChild, nullptr);
        EXPECT_EQ(o.object->cache, nullptr);
        EXPECT_EQ(o.object->proxyHost, nullptr);
    }
    EXPECT_EQ(queryObjectCreate(QUERY_COMMAND, nullptr), QUERY_BAD_PARAMETER);
}

TEST(QueryObject, FreeClearsHolderAndRefusesEmptyOne)
{
    QueryObject *object = nullptr;
    // Both a null holder and a holder that points at null are refused with QUERY_BAD_PARAMETER.
    EXPECT_EQ(queryObjectFree(nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryObjectFree(&object), QUERY_BAD_PARAMETER);
    ASSERT_EQ(queryObjectCreate(QUERY_CONNECTION, &object), QUERY_OK);
    querySetString(object, "NQIO HOST", "localhost");
    // The proxy fields are set directly to heap strings, so the sanitizer run shows whether
    // freeing a connection also releases them.
    object->proxyHost = strdup("proxy");
    object->proxyUser = strdup("user");
    object->proxyPassword = strdup("secret");
    EXPECT_EQ(queryObjectFree(&object), QUERY_OK);
    // A successful free clears the caller's pointer, so freeing through it again falls into the
    // refused empty-holder case.
    EXPECT_EQ(object, nullptr);
}

TEST(QueryObject, ReplaceIsCaseSensitiveLookupIsNot)
{
    Object cmd(QUERY_COMMAND);
    ASSERT_EQ(querySetString(cmd.object, "Print", "All"), QUERY_OK);
    ASSERT_EQ(querySetString(cmd.object, "MaxResults", "5000"), QUERY_OK);
    // Setting an existing name with the same spelling replaces its value in place, so "Print"
    // keeps its first position ahead of "MaxResults".
    ASSERT_EQ(querySetString(cmd.object, "Print", "Fields"), QUERY_OK);
    EXPECT_EQ(entries(cmd.object->options),
              (std::vector<std::string>{"Print=Fields", "MaxResults=5000"}));

    // Replacement compares names exactly, so "print" is appended as a third entry instead of
    // replacing "Print".
    ASSERT_EQ(querySetString(cmd.object, "print", "None"), QUERY_OK);
    EXPECT_EQ(entries(cmd.object->options),
              (std::vector<std::string>{"Print=Fields", "MaxResults=5000", "print=None"}));
    // Lookup ignores case and returns the first match in list order, so both spellings read
    // "Fields" and never "None".
    EXPECT_EQ(option(cmd.object, "PRINT"), "Fields");
    EXPECT_EQ(option(cmd.object, "print"), "Fields");
    // -4 is the QUERY_NOT_FOUND code, which the option helper formats into its error text.
    EXPECT_EQ(option(cmd.object, "Absent"), "<error -4>");
}

TEST(QueryObject, SettersRefuseBadArgumentsAndLeaveListUnchanged)
{
    Object cmd(QUERY_COMMAND);
    querySetString(cmd.object, "a", "1");
    // Each refusal returns QUERY_BAD_PARAMETER: null object, null or empty name, or null value.
    // The final list check shows that no refused call added or changed an entry. An empty value,
    // by contrast, is accepted, as a later test shows.
    EXPECT_EQ(querySetString(nullptr, "a", "x"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetString(cmd.object, nullptr, "x"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetString(cmd.object, "", "x"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetString(cmd.object, "a", nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetLong(cmd.object, "", 5), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetBool(nullptr, "b", 1), QUERY_BAD_PARAMETER);
    EXPECT_EQ(entries(cmd.object->options), (std::vector<std::string>{"a=1"}));
}

TEST(QueryObject, TypedSettersWriteTheirTexts)
{
    Object cmd(QUERY_COMMAND);
    struct Case {
        int32_t number;
        const char *text;
    } cases[] = {{-7, "-7"}, {0, "0"}, {5000, "5000"}, {INT32_MIN, "-2147483648"}};
    for (const Case &c : cases) {
        // Each iteration sets the same name "n", so the list keeps a single "n" entry holding the
        // last text written.
        ASSERT_EQ(querySetLong(cmd.object, "n", c.number), QUERY_OK);
        EXPECT_EQ(option(cmd.object, "n"), c.text);
    }
    // Any nonzero number is written as "true", so 2 gives "true" and 0 gives "false".
    querySetBool(cmd.object, "f", 2);
    EXPECT_EQ(option(cmd.object, "f"), "true");
    querySetBool(cmd.object, "f", 0);
    EXPECT_EQ(option(cmd.object, "f"), "false");
    // Each name appears once, in the order it was first set, even though both were written several
    // times.
    EXPECT_EQ(entries(cmd.object->options), (std::vector<std::string>{"n=-2147483648", "f=false"}));
}

TEST(QueryObject, EmptyValueIsStoredAndReadBackAsEmptyText)
{
    Object cmd(QUERY_COMMAND);
    ASSERT_EQ(querySetString(cmd.object, "Text", ""), QUERY_OK);
    char *value = nullptr;
    // The name is read back in a different case, and the getter returns a heap copy that the
    // caller frees with std::free.
    ASSERT_EQ(queryGetString(cmd.object, "text", &value), QUERY_OK);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    std::free(value);
}

TEST(QueryObject, NumbersReadAsLeadingDecimal)
{
    Object cmd(QUERY_COMMAND);
    struct Case {
        const char *text;
        int32_t result;
        int expected;
    } cases[] = {
        {"12abc", QUERY_OK, 12},
        {"abc", QUERY_OK, 0},
        {"  -42", QUERY_OK, -42},
        {"+8", QUERY_OK, 8},
        {"\t 7 9", QUERY_OK, 7},
        {"", QUERY_BAD_TAG_VALUE, 99},
        {"99999999999", QUERY_OK, INT_MAX},
        {"-99999999999", QUERY_OK, INT_MIN},
    };
    for (const Case &c : cases) {
        querySetString(cmd.object, "v", c.text);
        // Both outputs start at 99, so a case whose output must be left untouched can be checked.
        int asInt = 99;
        int32_t asLong = 99;
        // The int getter is asked with "V" and the long getter with "v", which also checks
        // case-blind lookup for both.
        EXPECT_EQ(queryGetInt(cmd.object, "V", &asInt), c.result) << c.text;
        EXPECT_EQ(asInt, c.expected) << c.text;
        EXPECT_EQ(queryGetLong(cmd.object, "v", &asLong), c.result) << c.text;
        EXPECT_EQ(asLong, c.expected) << c.text;
    }
    int untouched = 55;
    // A missing name gives QUERY_NOT_FOUND and leaves the output at 55.
    EXPECT_EQ(queryGetInt(cmd.object, "missing", &untouched), QUERY_NOT_FOUND);
    EXPECT_EQ(untouched, 55);
    // A null output, a null object or an empty name is refused before any lookup.
    EXPECT_EQ(queryGetInt(cmd.object, "v", nullptr), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetLong(nullptr, "v", &untouched), QUERY_BAD_PARAMETER);
    EXPECT_EQ(queryGetLong(cmd.object, "", &untouched), QUERY_BAD_PARAMETER);
}

TEST(QueryObject, BooleansReadByTheWordRule)
{
    Object cmd(QUERY_COMMAND);
    struct Case {
        const char *text;
        int32_t expected;
    } cases[] = {{"Yes", 1}, {"ON", 1},  {"1", 1},   {"true", 1},  {"2", 1},
                 {"-1", 1},  {"off", 0}, {"0", 0},   {"false", 0}, {"No", 0},
                 {"t", 0},   {"of", 0},  {"abc", 0}, {"TRUEx", 1}, {"nonsense", 0}};
    for (const Case &c : cases) {
        querySetString(cmd.object, "flag", c.text);
        // The flag starts at 7 so the test shows it is overwritten on every successful read.
        int32_t flag = 7;
        EXPECT_EQ(queryGetBool(cmd.object, "FLAG", &flag), QUERY_OK) << c.text;
        EXPECT_EQ(flag, c.expected) << c.text;
    }
    // The "true" text written by querySetBool reads back as 1.
    querySetBool(cmd.object, "written", 1);
    int32_t flag = 0;
    EXPECT_EQ(queryGetBool(cmd.object, "written", &flag), QUERY_OK);
    EXPECT_EQ(flag, 1);
    querySetString(cmd.object, "blank", "");
    flag = 7;
    // An empty value is refused and a missing name is not found. In both cases the flag keeps its
    // 7.
    EXPECT_EQ(queryGetBool(cmd.object, "blank", &flag), QUERY_BAD_TAG_VALUE);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(queryGetBool(cmd.object, "absent", &flag), QUERY_NOT_FOUND);
    EXPECT_EQ(flag, 7);
}

TEST(QueryObject, CommandGetsActionPrefixUnlessItHasOne)
{
    struct Case {
        const char *name;
        const char *value;
        const char *stored;
    } cases[] = {
        {"NQIO COMMAND", "Query", "ACTION=Query"},
        {"NQIO COMMAND", "ACTION=Query", "ACTION=Query"},
        {"NQIO COMMAND", "action=query", "action=query"},
        {"NQIO COMMAND", "/index", "/index"},
        {"NQIO COMMAND", "", "ACTION="},
        {"NQIO COMMAND", "x&Action=Get", "x&Action=Get"},
        {"nqio command", "Query", "Query"},
    };
    for (const Case &c : cases) {
        // Each case uses a new object, so the read-back sees only that case's stored value.
        Object cmd(QUERY_COMMAND);
        ASSERT_EQ(querySetString(cmd.object, c.name, c.value), QUERY_OK);
        EXPECT_EQ(option(cmd.object, c.name), c.stored) << c.name << " " << c.value;
    }
}

TEST(QueryObject, AttributesOnlyOnDataWithNonEmptyValues)
{
    Object data(QUERY_DATA);
    Object cmd(QUERY_COMMAND);
    // Attributes are accepted only on QUERY_DATA objects and need a non-empty name and a non-empty
    // value.
    EXPECT_EQ(querySetAttribute(cmd.object, "id", "1"), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetAttribute(data.object, "id", ""), QUERY_BAD_PARAMETER);
    EXPECT_EQ(querySetAttribute(data.object, "", "1"), QUERY_BAD_PARAMETER);
    ASSERT_EQ(querySetAttribute(data.object, "id", "1"), QUERY_OK);
    ASSERT_EQ(querySetAttribute(data.object, "quil:type", "agent"), QUERY_OK);
    // Setting "id" again replaces its value but keeps its first position. Attributes live in their
    // own chain and leave the option list empty.
    ASSERT_EQ(querySetAttribute(data.object, "id", "2"), QUERY_OK);
    EXPECT_EQ(entries(data.object->attributes),
              (std::vector<std::string>{"id=2", "quil:type=agent"}));
    EXPECT_EQ(data.object->options, nullptr);
    char *value = nullptr;
    // Attribute lookup ignores case, like option lookup.
    ASSERT_EQ(queryGetAttribute(data.object, "QUIL:TYPE", &value), QUERY_OK);
    EXPECT_STREQ(value, "agent");
    std::free(value);
    EXPECT_EQ(queryGetAttribute(data.object, "other", &value), QUERY_NOT_FOUND);
}

TEST(QueryObject, CodeTextsAsCallersMatchThem)
{
    const char *texts[] = {
        "Success",        "Bad Parameter",     "Cannot Connect",   "Memory Allocation Failed",
        "Not Found",      "Bad Tag Value",     "Not Multipart",    "File Not Found",
        "Encoding Error", "XML Parsing Error", "Encrytpion Error", "Decryption Error",
        "Not Implemented"};
    // Codes 0 down to -12 index the table by negation; for example, -11 gives texts[11],
    // "Decryption Error". The texts are compared byte for byte.
    for (int32_t code = 0; code >= -12; --code)
        EXPECT_STREQ(queryErrorText(code), texts[-code]) << code;
    // Any code outside that range, whether positive, -13 or INT32_MIN, gives "Unknown Error".
    EXPECT_STREQ(queryErrorText(-13), "Unknown Error");
    EXPECT_STREQ(queryErrorText(1), "Unknown Error");
    EXPECT_STREQ(queryErrorText(INT32_MIN), "Unknown Error");
}

// Leaks show up under the sanitizer run: every object below must be released.
TEST(QueryObject, FreeingAChildFreesItsFollowingSiblings)
{
    QueryObject *parent = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_DATA, &parent), QUERY_OK);
    // Builds three children under the parent, each holding a grandchild with an attribute, so
    // freeing must reach two levels.
    for (int i = 0; i < 3; ++i) {
        QueryObject *child = nullptr;
        ASSERT_EQ(queryObjectCreate(QUERY_DATA, &child), QUERY_OK);
        querySetLong(child, QUERY_NODE_NAME, i);
        QueryObject *grandchild = nullptr;
        ASSERT_EQ(queryObjectCreate(QUERY_DATA, &grandchild), QUERY_OK);
        querySetAttribute(grandchild, "a", "b");
        queryAddChild(child, grandchild);
        queryAddChild(parent, child);
    }
    QueryObject *first = parent->firstChild;
    // The parent's links are cleared first. Freeing the first child then releases it, the siblings
    // after it and all their subtrees. The later free of the parent reaches none of them again.
    parent->firstChild = parent->lastChild = nullptr;
    EXPECT_EQ(queryObjectFree(&first), QUERY_OK);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(queryObjectFree(&parent), QUERY_OK);
}

TEST(QueryObject, FreeWalksDeepAndWideTreesWithoutRecursion)
{
    QueryObject *root = nullptr;
    ASSERT_EQ(queryObjectCreate(QUERY_DATA, &root), QUERY_OK);
    QueryObject *deepest = root;
    // Builds a chain 100000 levels deep, then hangs 100000 children on its deepest node. Freeing
    // it must complete without a call depth that grows with tree depth.
    for (int i = 0; i < 100000; ++i) {
        QueryObject *child = nullptr;
        ASSERT_EQ(queryObjectCreate(QUERY_DATA, &child), QUERY_OK);
        queryAddChild(deepest, child);
        deepest = child;
    }
    for (int i = 0; i < 100000; ++i) {
        QueryObject *child = nullptr;
        ASSERT_EQ(queryObjectCreate(QUERY_DATA, &child), QUERY_OK);
        queryAddChild(deepest, child);
    }
    EXPECT_EQ(queryObjectFree(&root), QUERY_OK);
    EXPECT_EQ(root, nullptr);
}
