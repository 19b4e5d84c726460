// message_test.cpp - creating mail messages, their setters and recipient lists, address checks,
// batches and the result texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "mail/mail_internal.h"

namespace
{

// Reads the recipient list straight from the struct. A null list gives an empty vector, and null
// entries show as "<null>"; the empty-field case below depends on this.
std::vector<std::string> recipients(const MailMessage *m)
{
    std::vector<std::string> out;
    if (m->recipients == nullptr) return out;
    for (int i = 0; i < m->recipients->count; i++)
        out.push_back(m->recipients->items[i] != nullptr ? m->recipients->items[i] : "<null>");
    return out;
}

// Same as take in the encoded tests: copies the allocated text, frees it, and maps null to
// "<null>".
std::string takeText(char *text)
{
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

TEST(MailCreate, ToListIsKeptAsGivenAndSplitIntoTrimmedRecipients)
{
    MailMessage *m = nullptr;
    // The To text is stored exactly as given, while the recipient list gets each comma field
    // trimmed, with the Cc address after the To entries.
    ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "ann@x.org, bob@x.org", "cat@x.org",
                            "smtp.x.org", 25, "host.x.org"));
    EXPECT_STREQ("ann@x.org, bob@x.org", m->to);
    EXPECT_STREQ("cat@x.org", m->cc);
    EXPECT_EQ((std::vector<std::string>{"ann@x.org", "bob@x.org", "cat@x.org"}), recipients(m));
    EXPECT_EQ(0, m->recipientCursor);
    EXPECT_EQ(nullptr, m->subject);
    EXPECT_EQ(nullptr, m->contentType);
    EXPECT_EQ(0, m->partCount);
    // mailFree clears the caller's pointer, so a second call sees null and returns -2, as a null
    // handle does.
    EXPECT_EQ(0, mailFree(&m));
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ(-2, mailFree(&m));
    EXPECT_EQ(-2, mailFree(nullptr));
}

TEST(MailCreate, WithoutToOrCcHasNoRecipientsAndAnEmptyCc)
{
    MailMessage *m = nullptr;
    // An empty To is stored as null, a null Cc as "", and a null greeting host stays null in the
    // relay record.
    ASSERT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "", nullptr, "smtp.x.org", 0, nullptr));
    EXPECT_EQ(nullptr, m->to);
    EXPECT_STREQ("", m->cc);
    EXPECT_EQ(nullptr, m->recipients);
    EXPECT_EQ(nullptr, m->relay->greetingHost);
    mailFree(&m);
}

TEST(MailCreate, RefusesBadArgumentsAndCreatesNothing)
{
    struct Case {
        const char *from, *to, *cc, *server;
        int port;
    } cases[] = {
        {nullptr, "a@x.org", nullptr, "smtp", 25},
        {"", "a@x.org", nullptr, "smtp", 25},
        {"f@x.org", "a@x.org", nullptr, nullptr, 25},
        {"f@x.org", "a@x.org", nullptr, "", 25},
        {"f@x.org", "a@x.org", nullptr, "smtp", -1},
        // Control bytes in any address could add a header line or an SMTP command.
        {"f@x.org\r\nBcc: evil@x.org", "a@x.org", nullptr, "smtp", 25},
        {"f@x.org", "a@x.org\nBcc: evil@x.org", nullptr, "smtp", 25},
        {"f@x.org", "a@x.org", "c@x.org\r\nRCPT TO:<evil@x.org>", "smtp", 25},
        {"f@x.org", "a@x.org\t", nullptr, "smtp", 25},
        {"f@x.org", "a@x.org\x7f", nullptr, "smtp", 25},
    };
    for (const Case &c : cases) {
        // m starts as a non-null marker value, which shows that a refused create never writes the
        // output pointer.
        MailMessage *m = reinterpret_cast<MailMessage *>(0x1);
        EXPECT_EQ(-2, mailCreate(&m, 1, c.from, c.to, c.cc, c.server, c.port, "h"))
            << (c.from ? c.from : "null") << " / " << (c.to ? c.to : "null");
        EXPECT_EQ(reinterpret_cast<MailMessage *>(0x1), m);
    }
    // A null output pointer is refused as well.
    EXPECT_EQ(-2, mailCreate(nullptr, 1, "f@x.org", "a@x.org", nullptr, "smtp", 25, "h"));
}

TEST(MailRecipients, CommaListsAreSplitTrimmedAndKeepDuplicates)
{
    MailMessage *m = nullptr;
    ASSERT_EQ(0, mailCreate(&m, 1, "f@x.org", nullptr, nullptr, "smtp", 25, nullptr));
    // A comma inside quotes does not split a field: the quoted entry stays whole, with its quotes
    // removed. Surrounding blanks and the trailing CRLF are trimmed, and the repeated address is
    // kept.
    EXPECT_EQ(0, mailAddRecipients(m, " ann@x.org ,\"Bob, Jr <bob@x.org>\",ann@x.org\r\n"));
    // An empty field between two commas becomes a null entry rather than being skipped.
    EXPECT_EQ(0, mailAddRecipients(m, "a@x.org,,b@x.org"));
    EXPECT_EQ((std::vector<std::string>{"ann@x.org", "Bob, Jr <bob@x.org>", "ann@x.org", "a@x.org",
                                        "<null>", "b@x.org"}),
              recipients(m));
    // A field that still holds a control byte after trimming is refused and nothing is added.
    EXPECT_EQ(-2, mailAddRecipients(m, "c@x.org,d@x.org\r\nDATA"));
    // This quoted field holds backslash sequences rather than control bytes, and it is still
    // refused.
    EXPECT_EQ(-2, mailAddRecipients(m, "\"e@x.org\\r\\nDATA\""));
    EXPECT_EQ(6u, recipients(m).size());
    EXPECT_EQ(-2, mailAddRecipients(m, ""));
    EXPECT_EQ(-2, mailAddRecipients(m, nullptr));
    EXPECT_EQ(-2, mailAddRecipients(nullptr, "a@x.org"));
    mailFree(&m);
}

TEST(MailSetters, StoreCopiesDefaultsAndRefuseMissingArguments)
{
    MailMessage *m = nullptr;
    ASSERT_EQ(0, mailCreate(&m, 1, "f@x.org", "a@x.org", nullptr, "smtp", 25, nullptr));

    // mailSetSubject takes a writable buffer and turns each CR and LF into a blank in place, so
    // "two\r\nlines\n" becomes "two  lines ". The message then stores its own copy.
    char subject[] = "two\r\nlines\n";
    EXPECT_EQ(0, mailSetSubject(m, subject));
    EXPECT_STREQ("two  lines ", m->subject);
    EXPECT_STREQ("two  lines ", subject); // the caller's text is changed too
    EXPECT_NE(subject, m->subject);

    const char body[] = "hello";
    EXPECT_EQ(0, mailSetBody(m, body));
    EXPECT_STREQ("hello", m->body);
    EXPECT_NE(body, m->body);

    // A null content type becomes "text/plain", and a null transfer encoding becomes "7BIT".
    EXPECT_EQ(0, mailSetContentType(m, nullptr));
    EXPECT_STREQ("text/plain", m->contentType);
    EXPECT_EQ(0, mailSetContentType(m, "text/html"));
    EXPECT_STREQ("text/html", m->contentType);
    EXPECT_EQ(0, mailSetTransferEncoding(m, nullptr));
    EXPECT_STREQ("7BIT", m->transferEncoding);

    EXPECT_EQ(0, mailSetCredentials(m, "user", "secret"));
    EXPECT_STREQ("user", m->relay->userName);
    EXPECT_STREQ("secret", m->relay->password);
    // The security mode, the peer-check flag and the CA file path are all stored on the message's
    // relay record.
    EXPECT_EQ(0, mailSetSecurity(m, MAIL_SECURITY_TLS, 0, "/etc/ca.pem"));
    EXPECT_EQ(MAIL_SECURITY_TLS, m->relay->security);
    EXPECT_EQ(0, m->relay->verifyPeer);
    EXPECT_STREQ("/etc/ca.pem", m->relay->caFile);

    char text[] = "x";
    EXPECT_EQ(-2, mailSetSubject(nullptr, text));
    EXPECT_EQ(-2, mailSetSubject(m, nullptr));
    EXPECT_EQ(-2, mailSetBody(m, nullptr));
    EXPECT_EQ(-2, mailSetBody(nullptr, "x"));
    EXPECT_EQ(-2, mailSetContentType(nullptr, "x"));
    EXPECT_EQ(-2, mailSetTransferEncoding(nullptr, "x"));
    EXPECT_EQ(-2, mailSetCredentials(m, "user", nullptr));
    EXPECT_EQ(-2, mailSetCredentials(m, nullptr, "pw"));
    // 7 is not a known security mode, so the call is refused.
    EXPECT_EQ(-2, mailSetSecurity(m, 7, 1, nullptr));
    EXPECT_EQ(-2, mailSetSecurity(nullptr, MAIL_SECURITY_NONE, 1, nullptr));
    // Refused arguments leave the message as it was.
    EXPECT_STREQ("two  lines ", m->subject);
    EXPECT_STREQ("secret", m->relay->password);
    EXPECT_EQ(MAIL_SECURITY_TLS, m->relay->security);
    mailFree(&m);
}

TEST(MailErrorText, EveryCodeHasItsText)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "No Error."},         {-1, "Ran out of memory."}, {-2, "Bad parameter passed."},
        {-3, "Not implemented."}, {-4, "Cannot Connect."},    {-5, "Unknown Error."},
        {7, "Unknown Error."}};
    for (const Case &c : cases)
        EXPECT_EQ(c.text, takeText(mailErrorText(c.code))) << c.code;
}

// Uses EXPECT rather than ASSERT so it still returns, possibly null, from inside the batch loops.
MailMessage *newMessage(const char *to)
{
    MailMessage *m = nullptr;
    EXPECT_EQ(0, mailCreate(&m, 1, "f@x.org", to, nullptr, "smtp", 25, nullptr));
    return m;
}

TEST(MailBatch, RefusesMessagesWithoutRecipientsAndLeavesThemToTheCaller)
{
    MailBatch *b = nullptr;
    ASSERT_EQ(0, mailBatchCreate(&b, 4));
    MailMessage *none = newMessage(nullptr);
    // -5 means the message has no usable recipient. The batch does not take a refused message, so
    // the caller can add recipients and try again.
    EXPECT_EQ(-5, mailBatchAdd(b, none));
    // " , " adds only null entries, which still count as no recipients.
    EXPECT_EQ(0, mailAddRecipients(none, " , "));
    EXPECT_EQ(-5, mailBatchAdd(b, none)); // only empty entries
    EXPECT_EQ(0, b->count);
    EXPECT_EQ(0, mailAddRecipients(none, "a@x.org"));
    EXPECT_EQ(0, mailBatchAdd(b, none));
    EXPECT_EQ(-2, mailBatchAdd(b, nullptr));
    EXPECT_EQ(-2, mailBatchAdd(nullptr, none));
    EXPECT_EQ(0, mailBatchFree(&b));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(-2, mailBatchFree(&b));
    // A capacity of 0 is refused.
    EXPECT_EQ(-2, mailBatchCreate(&b, 0));
    EXPECT_EQ(-2, mailBatchCreate(nullptr, 3));
}

TEST(MailBatch, DoublesWhenTheCountReachesCapacityMinusOne)
{
    struct Case {
        int capacity;
        int adds;
        int expected;
    } cases[] = {{1, 1, 2}, {1, 2, 4}, {3, 1, 3}, {3, 2, 6}, {4, 3, 8}, {4, 7, 16}};
    for (const Case &c : cases) {
        MailBatch *b = nullptr;
        ASSERT_EQ(0, mailBatchCreate(&b, c.capacity));
        for (int i = 0; i < c.adds; i++)
            ASSERT_EQ(0, mailBatchAdd(b, newMessage("a@x.org")));
        EXPECT_EQ(c.adds, b->count);
        EXPECT_EQ(c.expected, b->capacity) << c.capacity << " after " << c.adds;
        for (int i = 0; i < c.adds; i++)
            EXPECT_NE(nullptr, b->messages[i]);
        mailBatchFree(&b);
    }
}

TEST(MailBatch, DeliveryStatusStartsNotSentAndChecksTheIndex)
{
    MailBatch *b = nullptr;
    ASSERT_EQ(0, mailBatchCreate(&b, 2));
    ASSERT_EQ(0, mailBatchAdd(b, newMessage("a@x.org")));
    int status = -1;
    // text starts as a non-null marker, so the check below shows that a message not yet sent
    // reports a null text.
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(0, mailBatchGetDeliveryStatus(b, 0, &status, &text));
    EXPECT_EQ(MAIL_DELIVERY_NOT_SENT, status);
    EXPECT_EQ(nullptr, text);
    // Valid indexes run from 0 to count - 1, so 1 is out of range with one message. A null text
    // pointer is accepted, but a null status pointer is not.
    EXPECT_EQ(-2, mailBatchGetDeliveryStatus(b, 1, &status, nullptr));
    EXPECT_EQ(-2, mailBatchGetDeliveryStatus(b, -1, &status, nullptr));
    EXPECT_EQ(-2, mailBatchGetDeliveryStatus(nullptr, 0, &status, nullptr));
    EXPECT_EQ(-2, mailBatchGetDeliveryStatus(b, 0, nullptr, nullptr));
    mailBatchFree(&b);
}

// Messages that send the same way share one relay record once in a batch; a setter on one of
// them changes that message alone.
TEST(MailBatch, SharesOneRelayRecordBetweenMessagesThatSendTheSameWay)
{
    MailBatch *b = nullptr;
    ASSERT_EQ(0, mailBatchCreate(&b, 8));
    // Builds a message for the given server and port, sets credentials only when a user is given,
    // and adds it to the batch.
    auto add = [&](const char *server, int port, const char *user) {
        MailMessage *m = nullptr;
        EXPECT_EQ(0, mailCreate(&m, 1, "alerts@x.org", "a@x.org", nullptr, server, port, "h"));
        if (user != nullptr) {
            EXPECT_EQ(0, mailSetCredentials(m, user, "pw"));
        }
        EXPECT_EQ(0, mailBatchAdd(b, m));
        return m;
    };
    MailMessage *first = add("smtp.x.org", 25, nullptr);
    MailMessage *same = add("smtp.x.org", 25, nullptr);
    MailMessage *otherPort = add("smtp.x.org", 587, nullptr);
    MailMessage *withUser = add("smtp.x.org", 25, "ann");
    MailMessage *sameAgain = add("smtp.x.org", 25, nullptr);
    // Messages with the same server, port and credentials share one record; a different port or
    // user gets its own. Five messages therefore give three records.
    EXPECT_EQ(first->relay, same->relay);
    EXPECT_EQ(first->relay, sameAgain->relay);
    EXPECT_NE(first->relay, otherPort->relay);
    EXPECT_NE(first->relay, withUser->relay);
    EXPECT_EQ(3, b->relayCount);

    // Changing a shared record first gives that message its own copy, which keeps the server, so
    // the other messages keep their values.
    ASSERT_EQ(0, mailSetCredentials(same, "bob", "secret"));
    EXPECT_NE(first->relay, same->relay) << "a shared record is copied before it changes";
    EXPECT_EQ(nullptr, first->relay->userName);
    EXPECT_STREQ("bob", same->relay->userName);
    EXPECT_STREQ("smtp.x.org", same->relay->server);
    ASSERT_EQ(0, mailSetSecurity(sameAgain, MAIL_SECURITY_TLS, 0, nullptr));
    // The messages here never set security, and they keep the STARTTLS default after another
    // message on their record switches to TLS.
    EXPECT_EQ(MAIL_SECURITY_STARTTLS, first->relay->security);
    EXPECT_EQ(MAIL_SECURITY_TLS, sameAgain->relay->security);
    mailBatchFree(&b);
}

} // namespace

// Each form the credentials travel in is masked wherever a reply puts it, whole or any run of
// four characters or more of the password and of its base64 forms (an echo cut short or split
// over lines), and nothing else: not the user name alone, not three characters.
TEST(MailRedact, EveryFormOfTheCredentialsIsMasked)
{
    struct Case {
        const char *text, *expected;
    } cases[] = {
        {"535 bad pw s3cret!", "535 bad pw ***"},
        {"535 AUTH PLAIN AGFubgBzM2NyZXQh", "535 AUTH PLAIN ***"},
        {"535 AUTH PLAIN AGFubgBzM2NyZXQh=", "535 AUTH PLAIN ***="},
        {"334 czNjcmV0IQ== again", "334 *** again"},
        {"451 YW5uOnMzY3JldCE= twice YW5uOnMzY3JldCE=", "451 *** twice ***"},
        {"550 ann:s3cret! ann", "550 *** ann"},
        {"250 nothing hidden", "250 nothing hidden"},
        {"535 AUTH PLAIN AGFubgBzM2Ny", "535 AUTH PLAIN ***"},
        {"535 AUTH PLAIN gBzM2NyZXQh", "535 AUTH PLAIN ***"},
        {"451 you said s3cr", "451 you said ***"},
        {"451 ret! and s3c", "451 *** and s3c"},
        {"451 YW5uOnMz then czNjcm", "451 *** then ***"},
        {"550 ann is fine", "550 ann is fine"},
    };
    for (const Case &c : cases) {
        // The user is "ann" and the password "s3cret!". A masked run becomes "***", and '='
        // padding outside the run stays, as in "***=". "s3cr" and "ret!" are four characters and
        // masked; "s3c" is three and kept. "ann" alone is kept.
        char *masked = mailRedactCredentials(c.text, "ann", "s3cret!");
        ASSERT_NE(masked, nullptr);
        EXPECT_STREQ(c.expected, masked) << c.text;
        free(masked);
    }
    // With an empty password, the text comes back unchanged, still as an allocated copy that must
    // be freed.
    char *copy = mailRedactCredentials("no password set", "ann", "");
    EXPECT_STREQ("no password set", copy);
    free(copy);
    // Null text gives a null result.
    EXPECT_EQ(nullptr, mailRedactCredentials(nullptr, "ann", "x"));
}
