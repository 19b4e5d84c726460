/* bounce_test.cpp - what the bounce reader takes from returned mails of the forms MTAs send:
 * RFC 3464 reports (several recipients, encoded parts, the global form) and plain texts, and
 * the return token only from the task's own return address. */
#include "delivery/bounce.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The task's return address; a token is taken only from a To or Delivered-To address with this
// local part and domain, in any case, plus a +suffix.
constexpr const char *kReturn = "bounces@example.test";

// Wraps a delivery-status part in a multipart/report mail with a human-readable first part; top
// adds the header that carries the return address.
std::string report(const std::string &top, const std::string &statusPart)
{
    return top +
           "From: MAILER-DAEMON@mx.example.net\r\nSubject: Delivery Status Notification\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; "
           "boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nIt failed.\r\n--b1\r\n" +
           statusPart + "\r\n--b1--\r\n";
}

// The first recipient was delivered, so the reader must pick the failed one, take its address out
// of the angle brackets and cut the status before its comment.
constexpr const char *kTwoRecipients =
    "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.net\r\n\r\n"
    "Final-Recipient: rfc822; fine@example.org\r\nAction: delivered\r\nStatus: 2.0.0\r\n\r\n"
    "Final-Recipient: rfc822; <gone@example.org>\r\nAction: failed\r\nStatus: 5.2.2 (mailbox "
    "full)\r\n";
// "Reporting-MTA: dns; mx\r\n\r\nFinal-Recipient: rfc822;x@example.org\r\nAction: delayed\r\n
// Status: 4.4.7\r\n" in base64
constexpr const char *kEncoded =
    "Content-Type: message/global-delivery-status\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "UmVwb3J0aW5nLU1UQTogZG5zOyBteA0KDQpGaW5hbC1SZWNpcGllbnQ6IHJmYzgyMjt4QGV4YW1wbGUub3JnDQpB"
    "Y3Rpb246IGRlbGF5ZWQNClN0YXR1czogNC40LjcNCg==\r\n";
// No report part here, so status and recipient must come from the free text of the mail, e.g.
// 5.1.1 from the SMTP reply.
constexpr const char *kExim =
    "From: Mail Delivery System <Mailer-Daemon@relay.example.net>\r\nTo: x@example.test\r\n"
    "Subject: Mail delivery failed: returning message to sender\r\n\r\n"
    "This message was created automatically by mail delivery software.\r\n\r\n"
    "A message that you sent could not be delivered to one or more of its\r\nrecipients. This is "
    "a permanent error. The following address(es) failed:\r\n\r\n  gone@example.org\r\n"
    "    host mx.example.org [192.0.2.1]\r\n    SMTP error from remote mail server after RCPT "
    "TO:<gone@example.org>:\r\n    550 5.1.1 User unknown\r\n";

// A bare reply code 550 gives status 5.0.0, and an address on another domain or local part gives
// no token. A daemon's mail without a code is not a bounce, yet its token is still reported, and
// neither is a person's mail that contains 550.
TEST(Bounce, ReportsAndPlainFormsGiveStatusAndRecipient)
{
    struct Case {
        const char *name;
        std::string message;
        int code;
        const char *status, *recipient, *token;
        // structured is 1 only when the status came from a delivery-status part.
        int structured;
    } cases[] = {
        {"two recipients, the failed one",
         report("Delivered-To: bounces+abc2-7@example.test\r\n", kTwoRecipients), BOUNCE_OK,
         "5.2.2", "gone@example.org", "abc2-7", 1},
        {"base64, global form, delayed", report("To: Bounces+tok@EXAMPLE.test\r\n", kEncoded),
         BOUNCE_OK, "4.4.7", "x@example.org", "tok", 1},
        {"exim plain", kExim, BOUNCE_OK, "5.1.1", "gone@example.org", nullptr, 0},
        {"reply code only",
         "From: postmaster@relay.example.net\r\nTo: bounces+t@example.test\r\n\r\n<a@b.org>: 550 "
         "no such user here\r\n",
         BOUNCE_OK, "5.0.0", "a@b.org", "t", 0},
        {"another return address",
         "From: postmaster@relay.example.net\r\nTo: other+t@example.test, bounces+u@other.test\r\n"
         "\r\n550 5.1.1 <a@b.org>\r\n",
         BOUNCE_OK, "5.1.1", "a@b.org", nullptr, 0},
        {"a person's reply",
         "From: ann@example.org\r\nTo: bounces@example.test\r\n\r\n550 thanks\r\n",
         BOUNCE_ENOTBOUNCE, nullptr, nullptr, nullptr, 0},
        {"a daemon without a code",
         "From: MAILER-DAEMON@x.net\r\nTo: bounces+t@example.test\r\n\r\nAll is well.\r\n",
         BOUNCE_ENOTBOUNCE, nullptr, nullptr, "t", 0},
        {"no message", std::string("\0\0\0", 3), BOUNCE_EUNREADABLE, nullptr, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // found starts uninitialised, so bounceRead must set every field it is compared on, also
        // when it fails, and bounceReportFree runs in every case.
        BounceReport found;
        EXPECT_EQ(bounceRead(c.message.data(), c.message.size(), kReturn, &found), c.code)
            << c.name;
        EXPECT_STREQ(found.status, c.status) << c.name;
        EXPECT_STREQ(found.recipient, c.recipient) << c.name;
        EXPECT_STREQ(found.token, c.token) << c.name;
        EXPECT_EQ(found.structured, c.structured) << c.name;
        // When a recipient was found, the first of the addresses must be that recipient.
        if (c.code == BOUNCE_OK && c.recipient != nullptr) {
            ASSERT_GT(found.addressCount, 0) << c.name;
            EXPECT_STREQ(found.addresses[0], c.recipient) << c.name;
        }
        bounceReportFree(&found);
    }
}

} // namespace
