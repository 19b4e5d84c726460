// crypt_test.cpp - the encrypted exchange: key from the options, Block TEA and the framing
// against vectors from an independent Python implementation (fixtures/make_vectors.py),
// round trips, the refusals, the answer rebuild, and hostile framed texts.
#include "query/crypt.h"
#include "query/crypt_internal.h"
#include "exchange_util.h"
#include "support/encode.h"
#include "support/strops.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

using namespace exchangetest;

namespace
{

// Parses comma-separated hex words, so "a,ff" gives {10, 255}. std::stoul throws on a field that
// is not hex.
std::vector<uint32_t> parseWords(const std::string &text)
{
    std::vector<uint32_t> words;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ','))
        words.push_back(std::stoul(word, nullptr, 16));
    return words;
}

std::vector<std::vector<std::string>> vectorLines(const std::string &kind)
{
    // A missing fixture yields no lines. The callers' ASSERT_GE on the count then fails instead of
    // passing with zero vectors.
    std::ifstream in(std::string(ALERT_SOURCE_DIR) + "/tests/exchange/fixtures/tea_vectors.txt");
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        // Fields are split on whitespace, and a line is kept only when its first field names the
        // requested kind.
        if (!parts.empty() && parts[0] == kind) lines.push_back(parts);
    }
    return lines;
}

QueryKey keyOf(const std::string &words)
{
    QueryKey key{};
    auto parsed = parseWords(words);
    // at() throws when the field holds fewer than four words.
    for (int i = 0; i < 4; ++i)
        key.k[i] = parsed.at(i);
    return key;
}

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    // A lone "-" yields empty text, which a whitespace-separated field could not hold otherwise. A
    // trailing odd digit is skipped.
    if (hex == "-") return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string encrypt(const QueryKey &key, const std::string &text, int32_t *result = nullptr)
{
    char *out = nullptr;
    int32_t code = queryEncrypt(&key, text.c_str(), &out);
    // The result code is reported even on failure, when the returned string is empty.
    if (result) *result = code;
    std::string copy = out ? out : "";
    std::free(out);
    return copy;
}

// Result of decrypting; the plain text goes to *plain on success.
int32_t decrypt(const QueryKey &key, const std::string &text, std::string *plain = nullptr)
{
    char *out = nullptr;
    int32_t code = queryDecrypt(&key, text.c_str(), &out);
    // *plain is written only on success, so a caller's earlier value survives a failed decrypt.
    if (code == 0 && plain) *plain = out;
    std::free(out);
    return code;
}

std::string base64(const std::string &bytes)
{
    Text text(base64Encode(bytes.data(), static_cast<int>(bytes.size())));
    return text ? text.get() : "";
}

std::string unbase64(const std::string &text)
{
    char *out = nullptr;
    int n = base64Decode(text.c_str(), &out);
    // The length comes from the decoder's count so zero bytes in the frame are kept.
    std::string bytes(out ? out : "", out ? n : 0);
    std::free(out);
    return bytes;
}

// A framed text around an arbitrary plain block, enciphered the library's way.
std::string frameBlock(const QueryKey &key, std::string block)
{
    // Only whole 32-bit words are enciphered. Trailing bytes beyond a multiple of 4 keep their
    // plain values.
    std::vector<uint32_t> words(block.size() / 4);
    std::memcpy(words.data(), block.data(), words.size() * 4); // the test host is little-endian
    EXPECT_EQ(blockTeaEncrypt(words.data(), static_cast<int32_t>(words.size()), key.k), 0);
    std::memcpy(block.data(), words.data(), words.size() * 4);
    // The frame is the decimal block length, '|', then the block, all base64-encoded. Example: a
    // 24-byte block becomes base64 of "24|" followed by 24 enciphered bytes.
    return base64(std::to_string(block.size()) + "|" + block);
}

std::string zlibStream(const std::string &text)
{
    // compressBound gives the largest possible zlib stream. compress then sets length to the
    // actual size, and the string is shrunk to match.
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &length,
             reinterpret_cast<const Bytef *>(text.data()), text.size());
    out.resize(length);
    return out;
}

std::string padded(std::string block)
{
    // Always appends 1 to 4 zero bytes, never 0. Sizes 8 and 9 both become 12.
    block.append(4 - block.size() % 4, '\0');
    return block;
}

const QueryKey testKey{{0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u}};

} // namespace

TEST(CryptKey, FollowsTheCarryOverAndStopAtZeroRules)
{
    struct Case {
        const char *what;
        Options options;
        std::array<uint32_t, 4> words;
    };
    const Case cases[] = {
        {"two given, the second repeats",
         {{"NQIO SECKEY1", "5"}, {"NQIO SECKEY2", "7"}},
         {5, 7, 7, 7}},
        {"none", {}, {0, 0, 0, 0}},
        {"zero first stops the key", {{"NQIO SECKEY1", "0"}, {"NQIO SECKEY2", "9"}}, {0, 0, 0, 0}},
        {"zero later stops the rest",
         {{"NQIO SECKEY1", "1"},
          {"NQIO SECKEY2", "2"},
          {"NQIO SECKEY3", "0"},
          {"NQIO SECKEY4", "4"}},
         {1, 2, 0, 0}},
        {"gap repeats the word before",
         {{"NQIO SECKEY1", "3"}, {"NQIO SECKEY3", ""}, {"NQIO SECKEY4", "9"}},
         {3, 3, 3, 9}},
        {"negative numbers wrap",
         {{"NQIO SECKEY1", "-1"}, {"NQIO SECKEY2", "-2147483648"}},
         {0xFFFFFFFFu, 0x80000000u, 0x80000000u, 0x80000000u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The key is preset to nines so that any word left unwritten would show. Each case expects
        // all four words set.
        Object connection = makeObject(QUERY_CONNECTION, c.options);
        QueryKey key{{9, 9, 9, 9}};
        ASSERT_EQ(queryKeyFromConnection(connection.get(), &key), 0);
        EXPECT_EQ((std::array<uint32_t, 4>{key.k[0], key.k[1], key.k[2], key.k[3]}), c.words);
    }
    QueryKey key{};
    // A null connection fails with -1.
    EXPECT_EQ(queryKeyFromConnection(nullptr, &key), -1);
}

TEST(BlockTea, AgreesWithTheIndependentReference)
{
    // Each "tea" line holds the kind, the key words, the plain words and the expected cipher
    // words.
    auto lines = vectorLines("tea");
    ASSERT_GE(lines.size(), 10u);
    for (const auto &line : lines) {
        SCOPED_TRACE(line[2]);
        const QueryKey key = keyOf(line[1]);
        auto words = parseWords(line[2]);
        const auto cipher = parseWords(line[3]);
        // Encryption works in place on the word array, and decryption must restore the original
        // words.
        ASSERT_EQ(blockTeaEncrypt(words.data(), static_cast<int32_t>(words.size()), key.k), 0);
        EXPECT_EQ(words, cipher);
        ASSERT_EQ(blockTeaDecrypt(words.data(), static_cast<int32_t>(words.size()), key.k), 0);
        EXPECT_EQ(words, parseWords(line[2]));
    }
    uint32_t one[1] = {42};
    // A single word is refused with -1 and left unchanged, as is a null array.
    EXPECT_EQ(blockTeaEncrypt(one, 1, testKey.k), -1);
    EXPECT_EQ(blockTeaDecrypt(one, 1, testKey.k), -1);
    EXPECT_EQ(one[0], 42u);
    EXPECT_EQ(blockTeaEncrypt(nullptr, 2, testKey.k), -1);
}

TEST(Framing, MatchesTheReferenceFramesBothWays)
{
    // Each "frame" line holds the kind, the key, the plain text in hex and the framed text.
    auto lines = vectorLines("frame");
    ASSERT_GE(lines.size(), 6u);
    for (const auto &line : lines) {
        SCOPED_TRACE(line[2].substr(0, 40));
        const QueryKey key = keyOf(line[1]);
        const std::string text = fromHex(line[2]);
        std::string plain;
        ASSERT_EQ(decrypt(key, line[3], &plain), 0);
        EXPECT_EQ(plain, text);
        // Encryption must reproduce the reference frame exactly, so framing is deterministic for a
        // given key and text.
        EXPECT_EQ(encrypt(key, text), line[3]);
    }
}

TEST(Framing, RoundTripsShortAndLongTexts)
{
    std::mt19937 random(7);
    std::string large(100000, ' ');
    // The bytes run from 1 to 255 because the texts are passed as C strings.
    for (char &c : large)
        c = static_cast<char>(1 + random() % 255);
    for (const std::string &text : {std::string(), std::string("x"), large}) {
        SCOPED_TRACE(text.size());
        int32_t result = -100;
        const std::string framed = encrypt(testKey, text, &result);
        ASSERT_EQ(result, 0);
        // The framed text is base64 without line breaks, so it fits in one request parameter.
        EXPECT_EQ(framed.find_first_of("\r\n"), std::string::npos);
        std::string plain = "unset";
        ASSERT_EQ(decrypt(testKey, framed, &plain), 0);
        EXPECT_EQ(plain, text);
        QueryKey other = testKey;
        // Flipping one key bit must make decryption fail with a nonzero code.
        other.k[3] ^= 1;
        EXPECT_NE(decrypt(other, framed), 0);
    }
}

TEST(Framing, PadsOneToFourZeroBytes)
{
    std::set<size_t> paddings;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += static_cast<char>('a' + (i * 7) % 26);
        const std::string stream = zlibStream(text);
        // The frame is decoded back to "<n>|<n bytes>" to check the block layout directly.
        const std::string framed = unbase64(encrypt(testKey, text));
        const size_t bar = framed.find('|');
        ASSERT_NE(bar, std::string::npos);
        const size_t n = std::stoul(framed.substr(0, bar));
        ASSERT_EQ(framed.size() - bar - 1, n);
        ASSERT_EQ(n % 4, 0u);
        // The block holds the 5-byte "QUIL:" marker, the zlib stream and the padding. Example:
        // when marker plus stream is 20 bytes, n must be 24.
        const size_t used = 5 + stream.size();
        ASSERT_GE(n - used, 1u);
        ASSERT_LE(n - used, 4u);
        if (used % 4 == 0) {
            EXPECT_EQ(n, used + 4);
        }
        paddings.insert(n - used);
        // The block deciphers to the marker, the stream and zero bytes.
        std::string block = framed.substr(bar + 1);
        std::vector<uint32_t> words(n / 4);
        std::memcpy(words.data(), block.data(), n);
        // Deciphering with the same key must give the plain block back with its zero padding.
        ASSERT_EQ(blockTeaDecrypt(words.data(), static_cast<int32_t>(words.size()), testKey.k), 0);
        std::memcpy(block.data(), words.data(), n);
        EXPECT_EQ(block, "QUIL:" + stream + std::string(n - used, '\0'));
    }
    // Across the 40 growing texts, every padding amount from 1 to 4 occurs.
    EXPECT_EQ(paddings, (std::set<size_t>{1, 2, 3, 4}));
}

TEST(Framing, RefusesWhatDoesNotHold)
{
    const std::string stream = zlibStream("hello");
    struct Case {
        const char *what;
        std::string text;
        int32_t result;
    };
    // -10 marks a frame that does not parse, and -13 a stated length that differs from the bytes
    // that follow. -5 marks a block that is too short or has a wrong marker. -11 marks a stream
    // that does not inflate.
    const Case cases[] = {
        {"empty", "", -10},
        {"decodes to nothing", "!!!!", -10},
        {"no separator", base64("12345678"), -10},
        {"length 0", base64("0|"), -10},
        {"no digits", base64("x|abcd"), -10},
        {"length 20, 24 bytes follow", base64("20|" + std::string(24, 'a')), -13},
        {"length 24, 20 bytes follow", base64("24|" + std::string(20, 'a')), -13},
        {"length beyond any size", base64("999999999999999999999999|abcd"), -13},
        {"too short to decipher", base64("7|abcdefg"), -5},
        {"fifth byte not a colon", frameBlock(testKey, padded("QUIL;" + stream)), -5},
        {"marker missing", frameBlock(testKey, padded("XXXXX" + stream)), -5},
        {"garbage stream", frameBlock(testKey, padded("QUIL:garbage that is no zlib")), -11},
        {"stream cut short",
         frameBlock(testKey,
                    padded("QUIL:" + zlibStream(std::string(300, 'q') + "tail").substr(0, 8))),
         -11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decrypt(testKey, c.text), c.result);
    }
    // Any null argument to either function gives -3 and writes nothing to out.
    char *out = nullptr;
    EXPECT_EQ(queryDecrypt(nullptr, "abc", &out), -3);
    EXPECT_EQ(queryDecrypt(&testKey, nullptr, &out), -3);
    EXPECT_EQ(queryDecrypt(&testKey, "abc", nullptr), -3);
    EXPECT_EQ(queryEncrypt(nullptr, "abc", &out), -3);
    EXPECT_EQ(queryEncrypt(&testKey, nullptr, &out), -3);
    EXPECT_EQ(queryEncrypt(&testKey, "abc", nullptr), -3);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(cryptErrorText(-13), "Length Mismatch");
    EXPECT_STREQ(cryptErrorText(-9), "Memory Allocation failed");
}

TEST(Framing, HostileTextsGiveCodesNotCrashes)
{
    // These are the codes seen above. Anything else, or a crash, would mean the hostile text
    // reached an unhandled path.
    const std::set<int32_t> allowed{0, -5, -10, -11, -13};
    const std::string valid = encrypt(testKey, std::string(2000, 'z') + "end");
    // Every third prefix of a valid frame, from empty to one character short, must fail with one
    // of the allowed codes.
    for (size_t cut = 0; cut < valid.size(); cut += 3) {
        SCOPED_TRACE(cut);
        const int32_t result = decrypt(testKey, valid.substr(0, cut));
        EXPECT_NE(result, 0);
        EXPECT_TRUE(allowed.count(result));
    }
    std::mt19937 random(11);
    // The alphabet adds '|' and '%' to the base64 characters, so random noise can look like a
    // length separator or an escape.
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=|%";
    for (int i = 0; i < 500; ++i) {
        std::string noise(random() % 200, 'A');
        for (char &c : noise)
            c = alphabet[random() % alphabet.size()];
        EXPECT_TRUE(allowed.count(decrypt(testKey, noise)));
        // A correct length in front of random bytes reaches the cipher and the inflater.
        std::string bytes(8 + 4 * (random() % 40), '\0');
        for (char &c : bytes)
            c = static_cast<char>(random());
        EXPECT_TRUE(
            allowed.count(decrypt(testKey, base64(std::to_string(bytes.size()) + "|" + bytes))));
    }
}

TEST(Framing, InflationStopsAtTheCap)
{
    // A small stream that inflates far beyond its size: the cap ends the doubling.
    const size_t cap = 1u << 20;
    const std::string frame =
        frameBlock(testKey, padded("QUIL:" + zlibStream(std::string(cap + 1, 'z'))));
    char *out = nullptr;
    EXPECT_EQ(queryDecryptCapped(&testKey, frame.c_str(), &out, cap), -11);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(queryDecryptCapped(&testKey, frame.c_str(), &out, 4 * cap), 0);
    EXPECT_EQ(std::string(out), std::string(cap + 1, 'z'));
    std::free(out);
}

namespace
{

std::string escapedFrame(const std::string &text)
{
    // The URL-escaped frame, as it appears inside an answer's encrypted elements.
    Text escaped(urlEncode(encrypt(testKey, text).c_str()));
    return escaped.get();
}

int32_t decryptAnswer(const std::string &answer, std::string *rebuilt,
                      const char *type = QUERY_ENCRYPTION_TYPE_TEA, const QueryKey &key = testKey)
{
    char *out = nullptr;
    int32_t result = queryDecryptAnswer(&key, type, answer.c_str(), &out);
    // rebuilt is written only when an output came back, so a refusal leaves the caller's text as
    // it was.
    if (out) *rebuilt = out;
    std::free(out);
    return result;
}

// The XML declaration and opening element are expected to come through the rebuild unchanged.
const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quilresponse>";

} // namespace

TEST(DecryptAnswer, RebuildsHeadersAndData)
{
    const std::string answer = head + "<quil:encryptedheader>" +
                               escapedFrame("<action>QUERY</action>") +
                               "</quil:encryptedheader>\n<quil:encryptedheader>" +
                               escapedFrame("<response>SUCCESS</response>") +
                               "</quil:encryptedheader><responsedata server=\"1\">"
                               "<quil:encrypteddata>" +
                               escapedFrame("<quil:numhits>3</quil:numhits>") +
                               "</quil:encrypteddata></responsedata></quilresponse>";
    std::string rebuilt;
    ASSERT_EQ(decryptAnswer(answer, &rebuilt), 0);
    // Both header elements are replaced by their plain text, and the newline between them is
    // dropped. The data goes inside a bare <responsedata>, without the server attribute.
    EXPECT_EQ(rebuilt, head + "<action>QUERY</action><response>SUCCESS</response><responsedata>"
                              "<quil:numhits>3</quil:numhits></responsedata></quilresponse>");

    std::string dropped;
    // With an encryption type other than QUERY_ENCRYPTION_TYPE_TEA, the encrypted elements are
    // dropped and the call still returns 0.
    ASSERT_EQ(decryptAnswer(answer, &dropped, "OTHER"), 0);
    EXPECT_EQ(dropped, head + "<responsedata></responsedata></quilresponse>");
}

TEST(DecryptAnswer, RefusesMissingElementsAndBadTexts)
{
    const std::string header =
        "<quil:encryptedheader>" + escapedFrame("<action>A</action>") + "</quil:encryptedheader>";
    const std::string data =
        "<quil:encrypteddata>" + escapedFrame("<x>1</x>") + "</quil:encrypteddata>";
    struct Case {
        const char *what;
        std::string answer;
        int32_t result;
    };
    // -1 marks a missing or unclosed element, -11 a header or data that will not decrypt. Every
    // case must leave the output untouched.
    const Case cases[] = {
        {"plain answer", successAnswer(), -1},
        {"no end of data", head + header + "<responsedata>" + data, -1},
        {"no data element", head + header + "<responsedata></responsedata>", -1},
        {"header never closed", head + "<quil:encryptedheader>abc" + data + "</responsedata>", -1},
        {"empty header",
         head + "<quil:encryptedheader></quil:encryptedheader>" + data + "</responsedata>", -11},
        {"header not framed",
         head + "<quil:encryptedheader>bm9wZQ==</quil:encryptedheader>" + data + "</responsedata>",
         -11},
        {"data cut short",
         head + header + "<quil:encrypteddata>" + escapedFrame("<x>1</x>").substr(0, 20) +
             "</quil:encrypteddata></responsedata>",
         -11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string rebuilt = "untouched";
        EXPECT_EQ(decryptAnswer(c.answer, &rebuilt), c.result);
        EXPECT_EQ(rebuilt, "untouched");
    }
    QueryKey wrong = testKey;
    wrong.k[0] = 1;
    std::string rebuilt;
    // The right structure with the wrong key fails at decryption with -11.
    EXPECT_EQ(decryptAnswer(head + header + data + "</responsedata>", &rebuilt,
                            QUERY_ENCRYPTION_TYPE_TEA, wrong),
              -11);
    // A non-null *out is refused with -1, and the caller keeps and frees its buffer.
    char *occupied = strDup("x");
    EXPECT_EQ(queryDecryptAnswer(&testKey, QUERY_ENCRYPTION_TYPE_TEA,
                                 (head + header + data + "</responsedata>").c_str(), &occupied),
              -1);
    std::free(occupied);
}

TEST(EncryptCommand, WrapsGetAndPost)
{
    for (int32_t method : {0, 1}) {
        SCOPED_TRACE(method);
        char *path = strDup("ACTION=Query");
        char *params = strDup("&a=1&b=x%20y");
        ASSERT_EQ(queryEncryptCommand(&testKey, QUERY_ENCRYPTION_TYPE_TEA, method, &path, &params),
                  0);
        Text pathOwner(path), paramsOwner(params);
        // GET (method 0) puts the whole frame in the path and empties the parameters. POST (method
        // 1) sets the path to ACTION=ENCRYPTED and carries the frame as the DATA parameter.
        const std::string prefix = method ? "DATA=" : "ACTION=ENCRYPTED&DATA=";
        std::string carrier = method ? params : path;
        EXPECT_EQ(std::string(method ? path : params), method ? "ACTION=ENCRYPTED" : "");
        ASSERT_EQ(carrier.rfind(prefix, 0), 0u);
        std::string escaped = carrier.substr(prefix.size());
        // '+', '/' and '=' of the base64 frame must appear percent-escaped so the server reads
        // them literally.
        EXPECT_EQ(escaped.find_first_of("+/="), std::string::npos);
        urlDecode(escaped.data());
        std::string plain;
        ASSERT_EQ(decrypt(testKey, escaped.c_str(), &plain), 0);
        // The encrypted plain text is the original path and parameters joined, with the
        // parameters' own escapes kept.
        EXPECT_EQ(plain, "ACTION=Query&a=1&b=x%20y");
    }
    char *path = strDup("ACTION=Query");
    char *params = strDup("");
    // An unsupported encryption type gives -12, and the path is left as it was.
    EXPECT_EQ(queryEncryptCommand(&testKey, "NQIO ENCRYPTION TYPE RC4", 1, &path, &params), -12);
    EXPECT_STREQ(path, "ACTION=Query");
    std::free(path);
    std::free(params);
}

namespace
{

// These four options give testKey's words. The last three are written as signed 32-bit decimals,
// which wrap as the key test above shows.
const Options keyed{{"NQIO SECKEY1", "19088743"}, // 0x01234567
                    {"NQIO SECKEY2", "-1985229329"},
                    {"NQIO SECKEY3", "-19088744"},
                    {"NQIO SECKEY4", "1985229328"}};

std::string encryptedAnswer(const QueryKey &key)
{
    // Header and data are framed separately with the given key, so a different key yields an
    // answer the client cannot read.
    auto frame = [&](const std::string &text) {
        Text escaped(urlEncode(encrypt(key, text).c_str()));
        return std::string(escaped.get());
    };
    return "<quilresponse><quil:encryptedheader>" +
           frame("<action>QUERY</action><response>SUCCESS</response>") +
           "</quil:encryptedheader><responsedata><quil:encrypteddata>" +
           frame("<quil:numhits>4</quil:numhits>") +
           "</quil:encrypteddata></responsedata></quilresponse>";
}

Options with(Options options, const Options &more)
{
    // Later options are appended after the base ones.
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

} // namespace

TEST(EncryptedExecution, SendsTheWrappedCommandAndReadsTheEncryptedAnswer)
{
    peers::TcpPeer server(answering(encryptedAnswer(testKey)));
    Object connection = makeConnection(server.port(), with(keyed, {{"NQIO ENCRYPTION", "true"}}));
    Object command =
        makeCommand({{"NQIO COMMAND", "Query"}, {"NQIO METHOD", "true"}, {"a", "x y"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    EXPECT_EQ(queryIsSuccess(tree.get()), 1);
    EXPECT_EQ(nodeValue(tree.get(), "quil:numhits"), "4");
    ASSERT_TRUE(server.waitFinished(1));
    const std::string request = server.received(0);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /ACTION=ENCRYPTED HTTP/1.1");
    // The body follows the blank line that ends the headers and starts with DATA=.
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.rfind("DATA=", 0), 0u);
    body.erase(0, 5);
    urlDecode(body.data());
    std::string plain;
    ASSERT_EQ(decrypt(testKey, body.c_str(), &plain), 0);
    // The space in the parameter value was URL-encoded before encryption.
    EXPECT_EQ(plain, "ACTION=Query&a=x%20y");
}

TEST(EncryptedExecution, UndecryptableAnswersBecomeTheClientsErrorAnswer)
{
    QueryKey otherKey = testKey;
    otherKey.k[2] = 5;
    struct Case {
        const char *what;
        std::string answer;
        int errorNumber;
    };
    // The error numbers 1 and 11 match the -1 and -11 that queryDecryptAnswer gives for these two
    // kinds of answer in the tests above.
    const Case cases[] = {{"plain answer", successAnswer(), 1},
                          {"another key", encryptedAnswer(otherKey), 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peers::TcpPeer server(answering(c.answer));
        Object connection = makeConnection(server.port(), with(keyed, {{"NQIO ENCRYPTION", "1"}}));
        Object command = makeCommand({{"NQIO COMMAND", "Query"}});
        Object tree;
        // Execution still succeeds; the failure is carried as an error answer in the tree, not as
        // a return code.
        ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
        EXPECT_EQ(queryIsSuccess(tree.get()), 0);
        QueryStatus status{};
        ASSERT_EQ(queryGetStatus(tree.get(), &status), 0);
        EXPECT_EQ(status.status, 2);
        EXPECT_EQ(status.errorNumber, c.errorNumber);
        EXPECT_STREQ(status.errorString, "Decryption Failed");
        EXPECT_EQ(nodeValue(tree.get(), "errorcode"), "ERRORDECRYPTIONFAILED");
        queryStatusRelease(&status);
    }
}

TEST(EncryptedExecution, EncryptResponseAloneDecryptsOnlyTheAnswer)
{
    peers::TcpPeer server(answering(encryptedAnswer(testKey)));
    // Without "NQIO ENCRYPTION" the command is sent as a plain GET. ENCRYPTRESPONSE travels as an
    // ordinary parameter, yet the answer is still decrypted with the connection's key.
    Object connection = makeConnection(server.port(), keyed);
    Object command = makeCommand({{"NQIO COMMAND", "Query"}, {"ENCRYPTRESPONSE", "true"}});
    Object tree;
    ASSERT_EQ(execute(connection.get(), command.get(), &tree), 0);
    EXPECT_EQ(nodeValue(tree.get(), "quil:numhits"), "4");
    ASSERT_TRUE(server.waitFinished(1));
    const std::string request = server.received(0);
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /ACTION=Query&ENCRYPTRESPONSE=true HTTP/1.0");
}
