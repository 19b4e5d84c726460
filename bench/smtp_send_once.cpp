// smtp_send_once.cpp - the SMTP engine as a whole process, as smtp-source is one: builds COUNT
// single-recipient mails of about 2 KB, sends them over 32 sessions with mailBatchSend and
// exits 0 only when the server accepted every one.
//   bench_smtp_send_once HOST:PORT COUNT [MESSAGES A SESSION (1)]
#include "bench_mail.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "net/net.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::string address = argc == 3 || argc == 4 ? argv[1] : "";
    size_t colon = address.rfind(':');
    int count = argc == 3 || argc == 4 ? atoi(argv[2]) : 0;
    MailSendLimits limits{0, 0, -1, argc == 4 ? atoi(argv[3]) : 1, 0, 0, nullptr, nullptr};
    if (colon == std::string::npos || count <= 0 || limits.sessionMessages <= 0) {
        fputs("usage: bench_smtp_send_once HOST:PORT COUNT [MESSAGES A SESSION]\n", stderr);
        return 2;
    }
    std::string host = address.substr(0, colon);
    int port = atoi(address.c_str() + colon + 1);
    netStartup();
    MailBatch *batch = nullptr;
    if (mailBatchCreate(&batch, count + 2) != 0) return 1;
    for (int i = 0; i < count; i++) {
        MailMessage *m = benchNewMail(host, port, i);
        if (m == nullptr || mailBatchAdd(batch, m) != 0) {
            fputs("bench_smtp_send_once: cannot build the mails\n", stderr);
            mailFree(&m);
            mailBatchFree(&batch);
            return 1;
        }
    }
    int rc = mailBatchSendLimited(batch, 32, &limits);
    int accepted = 0;
    for (int i = 0; i < count; i++) {
        int status = 0;
        if (mailBatchGetDeliveryStatus(batch, i, &status, nullptr) == 0 &&
            status == MAIL_DELIVERY_ACCEPTED)
            accepted++;
    }
    mailBatchFree(&batch);
    if (rc != 0 || accepted != count) {
        fprintf(stderr, "bench_smtp_send_once: %d of %d mails accepted (result %d)\n", accepted,
                count, rc);
        return 1;
    }
    return 0;
}
