/* bench_mail.h - the mail the SMTP benchmarks send: a single-recipient mail of about 2 KB, as
 * an alert without attachment is. Shared by bench_mail_send and bench_smtp_send_once. */
#ifndef ALERT_BENCH_MAIL_H
#define ALERT_BENCH_MAIL_H

#include <string>

#include "mail/mail.h"

inline MailMessage *benchNewMail(const std::string &host, int port, int index)
{
    MailMessage *m = nullptr;
    std::string to = "user" + std::to_string(index) + "@example.test";
    if (mailCreate(&m, 1, "alerts@example.test", to.c_str(), nullptr, host.c_str(), port,
                   "bench.example.test") != 0)
        return nullptr;
    std::string subject = "Alert " + std::to_string(index);
    std::string body;
    while (body.size() < 1900)
        body += "A document matched the profile you stored; its title and summary follow. ";
    if (mailSetSubject(m, subject.data()) != 0 || mailSetBody(m, body.c_str()) != 0) mailFree(&m);
    return m;
}

#endif
