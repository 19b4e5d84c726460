// encoded_test.cpp - what receivers need beyond ASCII: encoded-word subjects folded within 78
// columns and never splitting a character, RFC 2231 file names, 8-bit text as
// quoted-printable with its charset, a boundary that no part holds, the greeting name, and
// the text a preview writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/encode.h"
#include "mail/mail.h"
#include "mail/mail_internal.h"

namespace
{

// Copies a string the library allocated and then frees it, so each check works on a std::string it
// owns; a null result becomes "<null>", and a failing comparison shows that text instead of
// reading a null pointer.
std::string take(char *text)
{
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

// Splits only on CRLF and always pushes the text after the last separator, so "a\r\nb" gives {"a",
// "b"}, a trailing CRLF gives a final empty string, and "" gives {""}.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Each round moves start past the two-byte separator it found.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

// Handles decimal digits and uppercase letters only: '7' gives 7 and 'C' gives 12.
int hex(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Decodes one "=?UTF-8?X?...?=" word; "" when it is not one.
std::string decodeWord(const std::string &word)
{
    // The word needs both the prefix and the "?=" suffix. The 12 covers the 8-byte prefix, the
    // encoding letter, its '?' and the 2-byte suffix, so the shortest word that passes has empty
    // data.
    if (word.rfind("=?UTF-8?", 0) != 0 || word.size() < 12 ||
        word.compare(word.size() - 2, 2, "?=") != 0)
        return "";
    // Data starts at offset 10 and leaves out the last two bytes. For "=?UTF-8?B?5p2x5Lqs?=",
    // which is 20 bytes, that gives the 8 bytes "5p2x5Lqs".
    std::string data = word.substr(10, word.size() - 12);
    // The letter at offset 8 picks the decoding: B is base64, and anything else is read as Q.
    if (word[8] == 'B') {
        char *out = nullptr;
        // base64Decode allocates out and returns the byte count; building the string with that
        // length keeps any zero bytes.
        int n = base64Decode(data.c_str(), &out);
        std::string bytes(out, static_cast<size_t>(n));
        free(out);
        return bytes;
    }
    std::string bytes;
    // Q decoding turns '_' into a blank and "=XY" into one byte. For example, "=C3" gives hex('C')
    // * 16 + hex('3') = 12 * 16 + 3 = 195.
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] == '_')
            bytes += ' ';
        else if (data[i] == '=') {
            bytes += static_cast<char>(hex(data[i + 1]) * 16 + hex(data[i + 2]));
            // Skips the two hex digits just consumed.
            i += 2;
        } else
            bytes += data[i];
    }
    return bytes;
}

// Checks only that each lead byte announces a length and that each following byte has the 10xxxxxx
// form. Because every word is decoded alone, a character split between two words fails here.
bool validUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length: below 0x80 is one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF
        // three, and 0xF0 and up four. A byte from 0x80 to 0xBF in lead position gives 0 and
        // fails.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // A sequence that runs past the end fails; this is how a character cut at the end of a
        // word shows.
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Concatenates count copies: repeat("ab", 3) is "ababab", and a count of 0 gives "".
std::string repeat(const std::string &piece, size_t count)
{
    std::string out;
    while (count-- > 0)
        out += piece;
    return out;
}

// Owns one message with a fixed sender, relay and greeting host, and frees it when the scope ends.
// A failed create is only reported, not fatal, so m may stay null.
struct Message {
    MailMessage *m = nullptr;
    explicit Message(const char *to = "ann@x.org")
    {
        EXPECT_EQ(0,
                  mailCreate(&m, 1, "alerts@x.org", to, nullptr, "smtp.x.org", 25, "host.x.org"));
    }
    ~Message() { mailFree(&m); }
    // Each call renders the message again and returns a new copy; the boundary test relies on this
    // to compare two renderings.
    std::string render()
    {
        char *out = nullptr;
        EXPECT_EQ(0, mailRender(m, &out));
        return take(out);
    }
};

TEST(MailHeaderWords, SubjectsOutsideAsciiBecomeFoldedWordsThatDecodeToTheText)
{
    // The cases cover short text with 2-, 3- and 4-byte characters, and repeated text long enough
    // to need several folded words.
    const std::string cases[] = {
        "Caf\xc3\xa9 prices \xe2\x80\x93 coffee \xe2\x98\x95",
        "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\xa9\xe6\xb0\x97",
        repeat("\xf0\x9f\x9a\x80 ", 40),
        repeat("\xc3\x9c"
               "berlange Zeile ",
               20),
        repeat("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ", 30),
    };
    for (const std::string &subject : cases) {
        // The 9 matches the "Subject: " prefix that the first line is measured with below, so the
        // first line shares its 78 columns with the header name.
        std::string value = take(mailEncodeHeaderValue(subject.c_str(), 9));
        std::string decoded;
        std::vector<std::string> folded = lines(value);
        for (size_t i = 0; i < folded.size(); i++) {
            std::string line = i == 0 ? "Subject: " + folded[i] : folded[i];
            // The 78-column limit counts the whole line, header name included on the first line.
            // Each encoded word stays within the 75 characters that RFC 2047 allows.
            EXPECT_LE(line.size(), 78u) << line;
            // Lines after the first begin with one blank, which is not part of the encoded word
            // and is dropped before decoding.
            std::string word = i == 0 ? folded[i] : folded[i].substr(1);
            EXPECT_TRUE(i == 0 || folded[i][0] == ' ') << "a folded line starts with a blank";
            EXPECT_LE(word.size(), 75u) << word;
            std::string piece = decodeWord(word);
            EXPECT_TRUE(validUtf8(piece)) << "a word holds whole characters: " << word;
            decoded += piece;
        }
        // Joining the decoded pieces with nothing between them must give back the subject, so the
        // folding blanks add no text.
        EXPECT_EQ(subject, decoded);
    }
    // Q where it is shorter, B where it is shorter.
    EXPECT_EQ("=?UTF-8?Q?Caf=C3=A9_prices_today?=",
              take(mailEncodeHeaderValue("Caf\xc3\xa9 prices today", 9)));
    // Six bytes outside ASCII would take 18 characters as "=XX" escapes in Q, but only 8 in
    // base64, so B is chosen here.
    EXPECT_EQ("=?UTF-8?B?5p2x5Lqs?=", take(mailEncodeHeaderValue("\xe6\x9d\xb1\xe4\xba\xac", 9)));
}

// ASCII is written as it is, folded before a blank wherever a line would pass 78 characters;
// a word longer than a line stays whole, and a trailing blank never makes a blank line.
TEST(MailHeaderWords, LongAsciiSubjectsAreFoldedAtTheirBlanks)
{
    // The cases are a short subject, many short words, one 120-character word that cannot be
    // split, and doubled blanks ending in a blank.
    const std::string cases[] = {
        "short and plain",
        repeat("plain words ", 30),
        "lead " + std::string(120, 'x') + " tail words",
        repeat("a  ", 60),
    };
    for (const std::string &subject : cases) {
        SCOPED_TRACE(subject);
        std::string value = take(mailEncodeHeaderValue(subject.c_str(), 9));
        std::string unfolded;
        std::vector<std::string> folded = lines(value);
        for (size_t i = 0; i < folded.size(); i++) {
            std::string line = i == 0 ? "Subject: " + folded[i] : folded[i];
            // A continuation line with no blank after its leading one holds a single word, and
            // only such a line may pass 78 columns.
            bool oneWord = i > 0 && line.find(' ', 1) == std::string::npos;
            EXPECT_TRUE(line.size() <= 78u || oneWord) << line;
            EXPECT_TRUE(i == 0 || (folded[i][0] == ' ' &&
                                   folded[i].find_first_not_of(' ') != std::string::npos))
                << "a folded line starts with a blank and holds more: " << folded[i];
            // Unfolding only joins the lines, keeping each leading blank. Equality therefore shows
            // that each fold was placed before an existing blank and that no blank was added or
            // lost.
            unfolded += folded[i];
        }
        EXPECT_EQ(subject, unfolded);
    }
    EXPECT_EQ("short and plain", take(mailEncodeHeaderValue("short and plain", 9)));
}

TEST(MailHeaderWords, FileNamesOutsideAsciiUseRfc2231)
{
    // The returned text carries its own leading blank. A name in plain ASCII uses the quoted form.
    EXPECT_EQ(" filename=\"report.pdf\"", take(mailFileNameParameter("report.pdf")));
    // Each byte outside the plain set, the blank included, becomes an uppercase %XX escape after
    // the charset and an empty language field.
    EXPECT_EQ(" filename*=UTF-8''caf%C3%A9%20men%C3%BC.txt",
              take(mailFileNameParameter("caf\xc3\xa9 men\xc3\xbc.txt")));
    // A long name goes into numbered sections, one per line, no escape split between two.
    std::string name = repeat("\xe6\x9d\xb1", 40) + ".txt";
    // 40 copies of a 3-byte character make 120 escapes, or 360 characters, which cannot fit on one
    // 78-column line.
    std::string value = take(mailFileNameParameter(name.c_str()));
    std::vector<std::string> sections = lines(value);
    ASSERT_GT(sections.size(), 2u);
    // The value begins with CRLF, so the first piece from the split is empty.
    EXPECT_EQ("", sections[0]) << "the first section starts a line of its own";
    std::string joined;
    for (size_t i = 1; i < sections.size(); i++) {
        EXPECT_LE(sections[i].size(), 78u);
        // Line i carries section i - 1, so the sections are numbered from filename*0* upward with
        // no gap.
        std::string head = " filename*" + std::to_string(i - 1) + "*=";
        ASSERT_EQ(0u, sections[i].rfind(head, 0)) << sections[i];
        std::string data = sections[i].substr(head.size());
        if (i + 1 < sections.size()) {
            // Every section except the last ends with the ';' that separates it from the next one,
            // and the ';' is removed before joining.
            ASSERT_EQ(';', data.back());
            data.pop_back();
        }
        // A '%' less than three characters from a section's end would mean an escape was cut
        // between two sections.
        size_t percent = data.rfind('%');
        EXPECT_TRUE(percent == std::string::npos || percent + 3 <= data.size()) << data;
        joined += data;
    }
    // Only section 0 carries the charset and the empty language prefix; the joined data equals the
    // single-line form.
    EXPECT_EQ("UTF-8''" + repeat("%E6%9D%B1", 40) + ".txt", joined);
}

TEST(MailRender, EightBitTextGoesOutQuotedPrintableWithItsCharset)
{
    // In the first two cases utf-8 is added to a bare type, and in the third the charset the
    // caller gave is kept.
    struct Case {
        const char *type, *expectedType;
    } cases[] = {
        {"text/plain", "text/plain; charset=utf-8"},
        {"text/html", "text/html; charset=utf-8"},
        {"text/plain; charset=ISO-8859-1", "text/plain; charset=ISO-8859-1"},
    };
    for (const Case &c : cases) {
        Message msg;
        char subject[] = "S";
        ASSERT_EQ(0, mailSetSubject(msg.m, subject));
        ASSERT_EQ(0, mailSetContentType(msg.m, c.type));
        // The body holds bytes outside ASCII and an '='. Quoted-printable writes '=' itself as
        // =3D, and in this rendering the newline stays a bare LF.
        ASSERT_EQ(0, mailSetBody(msg.m, "Caf\xc3\xa9 = 1\n"));
        std::string text = msg.render();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("Content-Type: ") + c.expectedType +
                            "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                            "Caf=C3=A9 =3D 1\n"))
            << text;
        // Every byte of the rendered text must fit in 7 bits.
        for (unsigned char byte : text)
            EXPECT_LT(byte, 128) << text;
    }
}

TEST(MailRender, BoundaryMovesAwayFromAPartThatHoldsIt)
{
    // Each case attaches this one-line file, so every message has two parts and a boundary; the
    // file is removed at the end.
    FILE *f = fopen("encoded_doc.txt", "wb");
    fputs("attached\n", f);
    fclose(f);
    // moved is true when the body contains MAIL_BOUNDARY, either as a delimiter line or inside a
    // sentence, which forces the renderer to pick another boundary.
    struct Case {
        std::string body;
        bool moved;
    } cases[] = {
        {"ordinary text", false},
        {"before\n--" MAIL_BOUNDARY "\nContent-Type: text/html\n\nforged", true},
        {"mentions " MAIL_BOUNDARY " in a line", true},
    };
    for (const Case &c : cases) {
        Message msg;
        char subject[] = "S";
        ASSERT_EQ(0, mailSetSubject(msg.m, subject));
        ASSERT_EQ(0, mailSetBody(msg.m, c.body.c_str()));
        ASSERT_EQ(0, mailAddAttachment(msg.m, "encoded_doc.txt", nullptr, nullptr, nullptr));
        std::string text = msg.render();
        // Reads the boundary from the Content-Type parameter; the +10 skips the text `boundary="`.
        size_t at = text.find("boundary=\"") + 10;
        std::string boundary = text.substr(at, text.find('"', at) - at);
        EXPECT_EQ(c.moved, boundary != MAIL_BOUNDARY) << boundary;
        // the three delimiter lines are the only places the boundary occurs
        EXPECT_EQ(3u, [&] {
            size_t n = 0;
            // Searching again from p + 1 counts every start position, so a boundary that also
            // appears inside a part adds to the count.
            for (size_t p = text.find("--" + boundary); p != std::string::npos;
                 p = text.find("--" + boundary, p + 1))
                n++;
            return n;
        }()) << text;
        EXPECT_EQ(text, msg.render()) << "the same boundary on every rendering";
    }
    remove("encoded_doc.txt");
}

// IPv4 literals are put in brackets, and IPv6 literals also get the "IPv6:" tag. Names and text
// already in brackets are kept, an empty host gives the fallback, a null host gives "", and an
// incomplete dotted form stays as given.
TEST(MailGreeting, AddressesBecomeAddressLiterals)
{
    struct Case {
        const char *host, *fallback, *expected;
    } cases[] = {
        {"127.0.0.1", "", "[127.0.0.1]"},
        {"::1", "", "[IPv6:::1]"},
        {"2001:db8::7", "", "[IPv6:2001:db8::7]"},
        {"alerthost.example.org", "", "alerthost.example.org"},
        {"[127.0.0.1]", "", "[127.0.0.1]"},
        {"", "localhost", "localhost"},
        {nullptr, "", ""},
        {"1.2.3", "", "1.2.3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, take(mailGreetingName(c.host, c.fallback)))
            << (c.host ? c.host : "null");
}

TEST(MailRender, TextForSendingHasCrLfLineEndsAndTheSendingHeaders)
{
    Message msg("ann@x.org");
    char subject[] = "S";
    ASSERT_EQ(0, mailSetSubject(msg.m, subject));
    // The body mixes LF and CRLF line ends and has a line that starts with '.'.
    ASSERT_EQ(0, mailSetBody(msg.m, "one\ntwo\r\n.three"));
    char *out = nullptr;
    ASSERT_EQ(0, mailRenderForSending(msg.m, &out));
    std::string text = take(out);
    EXPECT_NE(std::string::npos, text.find("\r\nMIME-Version: 1.0\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\nMessage-ID: <"));
    EXPECT_NE(std::string::npos, text.find("\r\n\r\none\r\ntwo\r\n.three\r\n")) << text;
    // The line starting with '.' is left as written, so "\r\n.three" must appear unchanged.
    EXPECT_EQ(std::string::npos, text.find("\r\n..")) << "no SMTP dot-stuffing";
    // Every LF must come right after a CR, so no bare LF from the body is left in the text.
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            EXPECT_EQ('\r', text[i - 1]) << i;
        }
    }
    // A null message is refused with -2.
    EXPECT_EQ(-2, mailRenderForSending(nullptr, &out));
}

} // namespace
