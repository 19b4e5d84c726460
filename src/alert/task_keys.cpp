/* task_keys.cpp - the alert task's key table and what it drives: the typed reads into the
 * task (numbers from their leading digits, checked against their range; list items trimmed),
 * the check for keys no task reads with the closest known name, and the release of everything
 * the reads filled. */
#include "alert/task_keys.h"
#include "config/config.h"
#include "support/strbuf.h"
#include "support/nothrow.h"
#include "support/strops.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Expands to the byte offset of a member of AlertTask, so a table entry can name the field it
// fills. Array elements work too, as the KOVAKEY entries show with keyWords[0] to keyWords[3];
// fieldOf turns the offset back into a pointer into a given task.
#define FIELD(member) offsetof(AlertTask, member)

// The largest unsigned 32-bit value, used as the upper bound of the KOVAKEY words. parseNumber
// also uses it to stop accumulating digits long before a long long could overflow.
constexpr long long kWordMax = 4294967295LL;

// Each entry pairs a key name with its type, default text, numeric range, choice text, task field
// and, for lists, a count field. readKey, alertCheckUnknownKeys and alertReleaseTaskKeys all walk
// the entries in this order. Defaults are kept as strings even for numbers and flags, and are
// parsed when read. Every ALERT_KEY_NUMBER entry carries a default, because readNumber parses the
// default without checking for null. alertFindTaskKey compares names without case and returns the
// first match, so two names that differ only in case would hide the second.
constexpr AlertKey kKeys[] = {
    {"NextTask", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(nextTask), 0,
     "task the host runs next for the same document"},
    {"CONTENTTYPE", ALERT_KEY_TEXT, "text/plain", 0, 0, nullptr, 0, 0, FIELD(contentType), 0,
     "content type of the alert mails; a charset= in it is the set the body is converted "
     "into"},
    {"ATTACHMENTUserField", ALERT_KEY_TEXT, "attachment", 0, 0, nullptr, 0, 0,
     FIELD(attachmentUserField), 0, "agent field whose true value asks for the attachment"},
    {"SMTPFROMHOST", ALERT_KEY_TEXT, "127.0.0.1", 0, 0, nullptr, 0, 0, FIELD(smtpFromHost), 0,
     "host name sent in the SMTP greeting (an address goes as [address])"},
    {"Queryparameters", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(queryParameters), 0,
     "extra name=value&... parameters of the query (MaxResults=5000 unless given)"},
    {"TESTEMAILADDRESS", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(testAddress), 0,
     "send every alert to this address instead of the agent's"},
    {"QUERYACTION", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0, FIELD(queryAction), 0,
     "ACTION=Query instead of ACTION=SuggestOnText"},
    {"ALERTRETRAINEDAGENTSONLY", ALERT_KEY_FLAG, "on", 0, 0, nullptr, 0, 0, FIELD(retrainedOnly), 0,
     "mail only agents whose training text contains ~["},
    {"KOVASERVER", ALERT_KEY_SERVER, nullptr, 0, 0, nullptr, 1, 0, FIELD(serverText), 0,
     "the search server's action port; an empty value is malformed"},
    {"SUIR", ALERT_KEY_SERVER, nullptr, 0, 0, nullptr, 0, 0, FIELD(serverAlias), 0,
     "the search server, read only when KOVASERVER is absent"},
    {"SMTPSENDFROM", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 1, 0, FIELD(sendFrom), 0,
     "sender address"},
    {"SMTPSERVER", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 1, 0, FIELD(smtpServer), 0,
     "SMTP server"},
    {"SMTPPORT", ALERT_KEY_NUMBER, "25", 1, 65535, nullptr, 0, 0, FIELD(smtpPort), 0,
     "SMTP port (465 speaks TLS from the first byte)"},
    {"ATTACHFILEFROMREFERENCE", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0,
     FIELD(attachFromReference), 0, "download the document's reference and attach it"},
    {"ALWAYSSENDATTACHMENT", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0,
     FIELD(alwaysSendAttachment), 0, "attach for every agent, not only those who ask"},
    {"SENDTOLIST", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0, FIELD(sendToList), 0,
     "list mails per document (one for the agents who want the attachment, one for the rest) "
     "instead of one mail per agent"},
    {"FIELDS", ALERT_KEY_LIST, nullptr, 0, 0, nullptr, 0, 0, FIELD(fields), FIELD(fieldsCount),
     "document fields that make the query text (ZNECONTENT: the contents); without them the "
     "queries carry no text"},
    {"FIELDMAPPINGS", ALERT_KEY_LIST, nullptr, 0, 0, nullptr, 0, 0, FIELD(fieldMappings),
     FIELD(fieldCount),
     "the search server's field for each of FIELDS but ZNECONTENT (default: the same names)"},
    {"Template", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 1, 0, FIELD(templateFile), 0,
     "body template of the alert mails (UTF-8 unless TEMPLATECHARSET says otherwise)"},
    {"ATTACHMENTTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 1, 0,
     FIELD(attachmentTemplateFile), 0, "body template of mails that carry the document"},
    {"LISTTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0, FIELD(listTemplateFile), 0,
     "body template of list mails (document words, AGENTCOUNT, LISTAGENTCOUNT); without it "
     "list mails use the two above"},
    {"TEMPLATECHARSET", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(templateCharsetText), 0,
     "character set of the templates and SMTPSUBJECT (windows-1252, ISO-8859-1, utf-8, ...); "
     "absent: UTF-8, and a text that is not UTF-8 is read as windows-1252 with a warning"},
    {"SMTPSENDUSERNAME", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(smtpUserName), 0,
     "SMTP user name; when set the mail authenticates"},
    {"SMTPSENDPASSWORD", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 1, FIELD(smtpPassword), 0,
     "SMTP password (never logged)"},
    {"FIELDBOOLEAN", ALERT_KEY_TEXT, "OR", 0, 0, nullptr, 0, 0, FIELD(fieldBoolean), 0,
     "word joining the query terms (upper-cased)"},
    {"SMTPSUBJECT", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 1, 0, FIELD(subject), 0,
     "subject of the alert mails (in the set of the templates)"},
    {"KOVATIMEOUT", ALERT_KEY_NUMBER, "10000", 1, 3600000, nullptr, 0, 0, FIELD(timeout), 0,
     "search-server time-out in milliseconds, counted in whole seconds, one at least"},
    {"KOVARETRIES", ALERT_KEY_NUMBER, "1", 1, 100, nullptr, 0, 0, FIELD(retries), 0,
     "attempts per query"},
    {"SMTPSECURITY", ALERT_KEY_CHOICE, "starttls", 0, 0, "starttls, tls, none", 0, 0,
     FIELD(smtpSecurityText), 0,
     "how credentials are protected; none allows them in clear when the server offers no "
     "STARTTLS; tls speaks TLS from the first byte, also without credentials"},
    {"SMTPTLSVERIFY", ALERT_KEY_FLAG, "on", 0, 0, nullptr, 0, 0, FIELD(smtpTlsVerify), 0,
     "check the SMTP server's certificate and name"},
    {"SMTPCAFILE", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0, FIELD(smtpCaFile), 0,
     "trusted certificates for that check (default: the system store)"},
    {"PREVIEWDIRECTORY", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(previewDirectory), 0,
     "write each mail there as NNNNNN.eml instead of sending it"},
    {"SMTPTIMEOUT", ALERT_KEY_NUMBER, "60", 1, 86400, nullptr, 0, 0, FIELD(smtpTimeout), 0,
     "seconds the whole SMTP dialogue of a mail may take, from the connection (or its MAIL "
     "FROM on a reused session) to the reply to DATA"},
    {"SMTPDATADONETIMEOUT", ALERT_KEY_NUMBER, "600", 1, 86400, nullptr, 0, 0,
     FIELD(smtpFinalTimeout), 0,
     "seconds to wait for the reply to the end of a message's data (RFC 5321, 4.5.3.2.6)"},
    {"SMTPRETRIES", ALERT_KEY_NUMBER, "3", 0, 100, nullptr, 0, 0, FIELD(smtpRetries), 0,
     "new connections after a failed try, within one process call; never after the end of "
     "data went out"},
    {"SMTPSESSIONMESSAGES", ALERT_KEY_NUMBER, "1", 1, 1000, nullptr, 0, 0,
     FIELD(smtpSessionMessages), 0,
     "messages one SMTP connection carries in turn before QUIT; above 1 the dialogue opens "
     "with EHLO and pipelines the envelope when the server offers PIPELINING"},
    {"SMTPCONNECTIONCACHE", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0,
     FIELD(smtpConnectionCache), 0,
     "keep SMTP sessions open between documents, shared by every worker of the process, per "
     "relay, port, security and credentials; a session idle for 5 s is closed (needs "
     "SMTPSESSIONMESSAGES above 1)"},
    {"SMTPMAXIMUMCONNECTIONS", ALERT_KEY_NUMBER, "32", 1, 1000, nullptr, 0, 0,
     FIELD(smtpMaximumConnections), 0,
     "with the connection cache: SMTP connections of the whole process at most, open and "
     "kept"},
    {"DOWNLOADTIMEOUT", ALERT_KEY_NUMBER, "30", 1, 86400, nullptr, 0, 0, FIELD(downloadTimeout), 0,
     "seconds for the whole reference download, however slowly the server sends"},
    {"ATTACHMENTMAXIMUMSIZE", ALERT_KEY_NUMBER, "10485760", 1, 2147483647, nullptr, 0, 0,
     FIELD(attachmentMaxSize), 0,
     "bytes of the largest reference document attached; a larger one is not read further"},
    {"SPOOLDIRECTORY", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(spoolDirectory), 0,
     "the durable outbound spool: every mail is kept there until the relay accepts it (off "
     "when absent)"},
    {"SPOOLRETRYMINIMUM", ALERT_KEY_NUMBER, "60", 1, 31536000, nullptr, 0, 0,
     FIELD(spoolRetryMinimum), 0,
     "seconds before a spooled mail is offered again; doubles with each attempt; also how "
     "long a relay that cannot be reached is marked down"},
    {"SPOOLRETRYMAXIMUM", ALERT_KEY_NUMBER, "3600", 1, 31536000, nullptr, 0, 0,
     FIELD(spoolRetryMaximum), 0, "the longest wait between two attempts, in seconds"},
    {"SPOOLMAXIMUMAGE", ALERT_KEY_NUMBER, "432000", 1, 31536000, nullptr, 0, 0,
     FIELD(spoolMaximumAge), 0,
     "seconds (5 days) after which a mail not yet accepted moves to failed/"},
    {"SPOOLCOMMITDELAY", ALERT_KEY_NUMBER, "5", 0, 1000, nullptr, 0, 0, FIELD(spoolCommitDelay),
     0,
     "milliseconds a document's spooled mails may wait to be flushed to disk together with "
     "those other workers are writing (0: each batch at once)"},
    {"KOVAPROXY", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(proxyText), 0,
     "HTTP proxy to the search server: host:port, QUILN_AUTOPROXY (the environment's "
     "http_proxy) or QUILN_CERNPROXYhost:port"},
    {"KOVAPROXYUSER", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(proxyUser), 0,
     "user name for the proxy (Basic authentication)"},
    {"KOVAPROXYPASSWORD", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 1, FIELD(proxyPassword), 0,
     "password for the proxy (never logged)"},
    {"KOVAENCRYPT", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0, FIELD(encrypt), 0,
     "send the queries encrypted and read encrypted answers"},
    {"KOVAKEY1", ALERT_KEY_NUMBER, "0", 0, kWordMax, nullptr, 0, 1, FIELD(keyWords[0]), 0,
     "first word of the encryption key (never logged)"},
    {"KOVAKEY2", ALERT_KEY_NUMBER, "0", 0, kWordMax, nullptr, 0, 1, FIELD(keyWords[1]), 0,
     "second word; 0 or absent repeats the word before it"},
    {"KOVAKEY3", ALERT_KEY_NUMBER, "0", 0, kWordMax, nullptr, 0, 1, FIELD(keyWords[2]), 0,
     "third word; 0 or absent repeats the word before it"},
    {"KOVAKEY4", ALERT_KEY_NUMBER, "0", 0, kWordMax, nullptr, 0, 1, FIELD(keyWords[3]), 0,
     "fourth word; 0 or absent repeats the word before it"},
    {"KOVAENCRYPTRESPONSE", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0, FIELD(encryptResponse), 0,
     "ask for encrypted answers to plain queries"},
    {"KOVACACHESIZE", ALERT_KEY_NUMBER, "0", 0, 100000, nullptr, 0, 0, FIELD(cacheSize), 0,
     "answers kept for repeated queries (0: no cache)"},
    {"KOVAMAXIMUMANSWERSIZE", ALERT_KEY_NUMBER, "67108864", 1024, 2147483647, nullptr, 0, 0,
     FIELD(maxAnswerSize), 0,
     "bytes of the largest search answer read (headers included); a larger one is a failed "
     "query"},
    {"MAXIMUMMAILSPERDOCUMENT", ALERT_KEY_NUMBER, "19999", 1, 19999, nullptr, 0, 0,
     FIELD(maxMailsPerDocument), 0,
     "alert mails one document may build; the agents past it get none, with a line"},
    {"LEDGERFILE", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(ledgerFile), 0,
     "the recipient ledger as a SQLite file: an agent gets each document once within "
     "LEDGERRETENTION (off when absent)"},
    {"LEDGER", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 1, FIELD(ledgerUrl), 0,
     "the recipient ledger shared by hosts: redis://[USER:PASSWORD@]HOST:PORT/PREFIX (off when "
     "absent)"},
    {"LEDGERRETENTION", ALERT_KEY_NUMBER, "30", 1, 3650, nullptr, 0, 0, FIELD(ledgerRetention), 0,
     "days the ledger keeps a document from being mailed again to the same agent"},
    {"DOCUMENTIDFIELD", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(documentIdField), 0,
     "document field naming a document in the ledger (default: the reference, else a hash of "
     "title and text)"},
    {"ALERTONUPDATE", ALERT_KEY_FLAG, "off", 0, 0, nullptr, 0, 0, FIELD(alertOnUpdate), 0,
     "with a ledger, mail a document again when its title or text changed"},
    {"LISTIDDOMAIN", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(listIdDomain), 0,
     "domain of the List-Id header list mails carry (<task-name.DOMAIN>; none when absent)"},
    {"DKIMDOMAIN", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(dkimDomain), 0,
     "domain the DKIM signature names (d=); with DKIMSELECTOR and DKIMKEYFILE every mail is "
     "signed"},
    {"DKIMSELECTOR", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(dkimSelector), 0,
     "selector of the DKIM key (s=): its public key is published at "
     "SELECTOR._domainkey.DOMAIN"},
    {"DKIMKEYFILE", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0, FIELD(dkimKeyFile), 0,
     "PEM private key that signs: RSA of 2048 bits or more, or Ed25519"},
    {"HTMLTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0, FIELD(htmlTemplateFile), 0,
     "HTML alternative of Template (values escaped, http and https references linked)"},
    {"ATTACHMENTHTMLTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0,
     FIELD(attachmentHtmlTemplateFile), 0, "HTML alternative of ATTACHMENTTemplate"},
    {"LISTHTMLTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0,
     FIELD(listHtmlTemplateFile), 0,
     "HTML alternative of list mails; without it list mails take the two above as their "
     "plain text does"},
    {"ATTACHMENTTYPE", ALERT_KEY_TEXT, "application/octet-stream", 0, 0, nullptr, 0, 0,
     FIELD(attachmentType), 0,
     "content type of the attached document; detect: read from its content (charset of text "
     "types when known; application/octet-stream when unknown)"},
    {"DIGEST", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(digestText), 0,
     "off, hourly, daily or weekly: matches are held in the ledger and mailed as one digest "
     "per recipient when due; an agent's own DIGEST field overrides it (needs a ledger; when "
     "absent, agents' fields are not read)"},
    {"DIGESTTIME", ALERT_KEY_TEXT, "08:00", 0, 0, nullptr, 0, 0, FIELD(digestTimeText), 0,
     "HH:MM in the recipient's zone when daily and weekly digests go (hourly: its minute)"},
    {"DIGESTDAY", ALERT_KEY_TEXT, "monday", 0, 0, nullptr, 0, 0, FIELD(digestDayText), 0,
     "the day weekly digests go"},
    {"TIMEZONE", ALERT_KEY_TEXT, "UTC", 0, 0, nullptr, 0, 0, FIELD(timeZone), 0,
     "IANA zone of the recipients (Europe/Berlin); an agent's TIMEZONE field overrides it"},
    {"QUIETHOURS", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(quietHoursText), 0,
     "HH:MM-HH:MM in the recipient's zone: matches then are held and go as one digest when "
     "they end (needs a ledger)"},
    {"URGENTFIELD", ALERT_KEY_TEXT, "URGENT", 0, 0, nullptr, 0, 0, FIELD(urgentField), 0,
     "agent field whose true value passes the quiet hours"},
    {"MAXIMUMMAILSPERHOUR", ALERT_KEY_NUMBER, "0", 0, 1000000, nullptr, 0, 0, FIELD(mailsPerHour),
     0,
     "mails per recipient address and hour (0: no limit); matches past it are held and go "
     "as one digest when the hour allows (needs a ledger)"},
    {"MAXIMUMMAILSPERDAY", ALERT_KEY_NUMBER, "0", 0, 1000000, nullptr, 0, 0, FIELD(mailsPerDay), 0,
     "mails per recipient address in 24 hours (0: no limit)"},
    {"DIGESTTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0, FIELD(digestTemplateFile), 0,
     "body of a digest: DIGESTCOUNT, DIGESTPERIOD, USERNAME, AGENTNAME, and DIGESTITEMS where "
     "the items go (default: a short head, then the items)"},
    {"DIGESTITEMTemplate", ALERT_KEY_FILE, nullptr, 0, 0, nullptr, 0, 0,
     FIELD(digestItemTemplateFile), 0,
     "one digest item: the document and agent words of Template (default: title and "
     "reference)"},
    {"DIGESTSUBJECT", ALERT_KEY_TEXT, "Alerts: DIGESTCOUNT documents (DIGESTPERIOD)", 0, 0, nullptr,
     0, 0, FIELD(digestSubject), 0, "subject of a digest (DIGESTCOUNT, DIGESTPERIOD)"},
    {"DIGESTMAXIMUMITEMS", ALERT_KEY_NUMBER, "100", 1, 100000, nullptr, 0, 0,
     FIELD(digestMaximumItems), 0, "items one digest lists; then one line \"and N more\""},
    {"UNSUBSCRIBEURL", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(unsubscribeUrl), 0,
     "one-click unsubscribe link of per-agent mails (List-Unsubscribe): http(s) URL holding "
     "UNSUBSCRIBETOKEN, agent words URL-encoded; needs a ledger and UNSUBSCRIBESECRET (off when "
     "absent)"},
    {"UNSUBSCRIBEMAILTO", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(unsubscribeMailto), 0,
     "address of the mailto form of List-Unsubscribe (the token in its subject) (off when "
     "absent)"},
    {"UNSUBSCRIBESECRET", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 1, FIELD(unsubscribeSecret), 0,
     "key (16 characters or more) of the HMAC that seals unsubscribe and return-path tokens "
     "(never logged)"},
    {"BOUNCEADDRESS", ALERT_KEY_TEXT, nullptr, 0, 0, nullptr, 0, 0, FIELD(bounceAddress), 0,
     "return path with a token per recipient (VERP): LOCAL+TOKEN@DOMAIN, read back by "
     "alerthost --read-bounces; needs a ledger and UNSUBSCRIBESECRET (off when absent)"},
    {"BOUNCESOFTLIMIT", ALERT_KEY_NUMBER, "5", 1, 1000, nullptr, 0, 0, FIELD(bounceSoftLimit), 0,
     "temporary bounces (4.x.x) within BOUNCEWINDOW that suppress an address"},
    {"BOUNCEWINDOW", ALERT_KEY_NUMBER, "14", 1, 365, nullptr, 0, 0, FIELD(bounceWindow), 0,
     "days over which temporary bounces are counted"},
};

// Indexed directly by a key's type value, so the order of these seven names must follow the order
// of the type values up to ALERT_KEY_CHOICE.
constexpr const char *kTypeNames[] = {"text", "flag", "number", "list", "host:port",
                                      "file name", "choice"};

// Carries what every readKey call needs, so the helpers take one argument instead of six.
struct Reads {
    AlertTask *task;
    ConfigFile *config;
    const char *section;
    // The caller's sink; configReport sends warnings and errors through it together with context.
    AlertKeyReport report;
    void *context;
    // Starts as HOST_OK and is only ever set to HOST_INVALID_CONFIG, by readNumber. One bad number
    // therefore fails the whole read, while later keys are still read and reported.
    int result;
};

// T must match the member the offset names. Flags and numbers use int32_t, text, server, file and
// choice keys use char *, and lists use char ** together with an int count. A mismatch would read
// or write the wrong width.
template <typename T> T *fieldOf(AlertTask *task, size_t offset)
{
    // The arithmetic goes through char * so the offset counts bytes, as offsetof does.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(task) + offset);
}

// The decimal number at the start of text (blanks and a sign before it), as the integer read
// takes it; *rest is the text after it, blanks skipped ("" when nothing follows). False when
// no digit comes, or the digits run past any range a key has.
bool parseNumber(const char *text, long long *number, const char **rest)
{
    while (*text == ' ' || *text == '\t') text++;
    // Only the sign is recorded here; the digits are accumulated as a positive value and negated
    // at the end.
    bool negative = *text == '-';
    // A sign followed by blanks, as in "- 5", leaves no digit after it, so the parse fails further
    // on.
    if (*text == '-' || *text == '+') text++;
    long long value = 0;
    int digits = 0;
    // Stops at the first non-digit. Whatever follows, such as "# relay", becomes *rest once the
    // blanks after the digits are skipped.
    for (; isdigit((unsigned char)*text); text++, digits++) {
        // Fails once the value already exceeds ten times kWordMax, before another digit is added.
        // For example, "99999999999" (11 nines) still parses and is then rejected by the range
        // check in readNumber. A 13-digit run of nines fails here, because twelve digits already
        // pass the guard. Values above kWordMax can therefore still come back as true.
        if (value > kWordMax * 10) return false;
        value = value * 10 + (*text - '0');
    }
    while (*text == ' ' || *text == '\t') text++;
    // Text such as "abc", "-" or an empty string yields false and leaves *number and *rest
    // untouched.
    if (digits == 0) return false;
    *number = negative ? -value : value;
    *rest = text;
    // *rest points past the trailing blanks, so it is "" when the number stands alone and the
    // words otherwise.
    return true;
}

// A number followed by words ("25 # relay") was always read as its number: it still is, and
// the words are named so that a slip is seen. A secret key's words are never shown.
void reportIgnored(Reads &r, const AlertKey &key, long long number, const char *rest)
{
    // A number with nothing after it, such as "25", produces no warning.
    if (*rest == '\0') return;
    // For a secret key the warning names only the key. Neither the number nor the trailing words
    // are printed, so no part of a key word reaches the log.
    if (key.secret)
        configReport(r.report, r.context, HOST_LOG_CONFIG_ERROR,
                     "Warning, parameter %s: the text after the number is ignored.\n", key.name);
    else
        configReport(r.report, r.context, HOST_LOG_CONFIG_ERROR,
                     "Warning, parameter %s reads as %lld: '%s' after the number is ignored.\n",
                     key.name, number, rest);
}

// Resolves a number key in three steps: take the default, let a well-formed in-range configured
// value replace it, then store the result as 32 bits. The field is written even when the
// configured value is rejected.
void readNumber(Reads &r, const AlertKey &key)
{
    // Only a stand-by; the table's default replaces it on the next parse.
    long long number = 0;
    const char *rest = nullptr;
    // The default text is trusted as written: its success is not checked and it is not compared
    // with the range.
    parseNumber(key.defaultValue, &number, &rest);
    char *value = nullptr;
    // With no default given, value stays null when the key is absent from the section.
    configString(r.config, r.section, key.name, &value, nullptr);
    long long given = 0;
    // An absent key, or a value that trims to nothing, keeps the default silently. Otherwise the
    // value must parse and fall within the entry's range.
    if (value != nullptr && *strTrim(value) != '\0') {
        // For example, SMTPPORT "25 # relay" gives 25 and a warning about "# relay". SMTPPORT
        // "70000" parses but exceeds 65535, so the port stays 25 and the read is marked invalid.
        if (parseNumber(value, &given, &rest) && given >= key.minimum && given <= key.maximum) {
            number = given;
            reportIgnored(r, key, given, rest);
        } else if (key.secret) {
            configReport(
                r.report, r.context, HOST_LOG_CONFIG_ERROR,
                "Invalid configuration - Parameter %s must be a number from %lld to %lld.\n",
                key.name, key.minimum, key.maximum);
            // The field still receives the default below; only the returned result records the
            // error.
            r.result = HOST_INVALID_CONFIG;
        } else {
            // Ranges in the table have minimums of zero or more, so a negative value such as
            // SMTPRETRIES "-5" lands here as well.
            configReport(r.report, r.context, HOST_LOG_CONFIG_ERROR,
                         "Invalid configuration - Parameter %s must be a number from %lld to %lld: "
                         "'%s'.\n",
                         key.name, key.minimum, key.maximum, value);
            r.result = HOST_INVALID_CONFIG;
        }
    }
    // value came from configString and is released here whether it was used, rejected or null.
    free(value);
    // key words above the int range keep their 32 bits
    *fieldOf<int32_t>(r.task, key.field) = (int32_t)(uint32_t)(unsigned long long)number;
}

// Reads a list key into the task and drops items that are empty after trimming, keeping the
// surviving items in their original order.
void readList(Reads &r, const AlertKey &key)
{
    // Both the count and the array live in the task and are filled by configList. From then on
    // they belong to the task until alertReleaseTaskKeys frees them.
    int *count = fieldOf<int>(r.task, key.countField);
    char ***items = fieldOf<char **>(r.task, key.field);
    // configList fills both the count and the items array for this key.
    configList(r.config, r.section, key.name, count, items);
    // blanks around the items are never part of a field name
    int kept = 0;
    // Compacts the array in place. For example, items {"TITLE", "", "BODY"} become {"TITLE",
    // "BODY"} with a count of 2, and the empty string is freed.
    for (int i = 0; i < *count; i++) {
        // The original pointer is stored back, not the pointer strTrim returns. This keeps each
        // slot holding the allocation that configList made, which is what the later free needs.
        char *item = (*items)[i];
        if (item != nullptr && *strTrim(item) != '\0') {
            (*items)[kept++] = item;
        } else {
            // A blank or null item is released at once, since it will not stay in the array.
            free(item);
        }
    }
    // Slots past the kept items are nulled so none of them points at memory that was freed or
    // moved forward.
    for (int i = kept; i < *count; i++) (*items)[i] = nullptr;
    *count = kept;
    // A list with nothing left is handed to strArrayFree instead of being kept as an empty array.
    if (kept == 0) strArrayFree(count, items);
}

// Dispatches one table entry by type. Flags, numbers and lists have their own readers; every other
// type is read as a string with the table default.
void readKey(Reads &r, const AlertKey &key)
{
    // An entry without a task field is never read into the task.
    if (key.field == ALERT_NO_FIELD) return;
    switch (key.type) {
    // The flag's default word is turned into a value first, and configBool falls back to it when
    // the key is missing.
    case ALERT_KEY_FLAG: {
        int value = configBoolWord(key.defaultValue);
        configBool(r.config, r.section, key.name, &value, value);
        *fieldOf<int32_t>(r.task, key.field) = value;
        break;
    }
    case ALERT_KEY_NUMBER:
        readNumber(r, key);
        break;
    case ALERT_KEY_LIST:
        readList(r, key);
        break;
    // Text, server, file and choice keys all land here. configString writes the configured or
    // default string straight into the task's char * field.
    default:
        configString(r.config, r.section, key.name, fieldOf<char *>(r.task, key.field),
                     key.defaultValue);
        break;
    }
}

} // namespace

extern "C" {

// Exposes the table itself, for callers that list or describe the keys.
const AlertKey *alertTaskKeys(int *count)
{
    // count is optional; a null pointer just skips reporting the number of entries.
    if (count != nullptr) *count = (int)(sizeof kKeys / sizeof kKeys[0]);
    return kKeys;
}

// Finds a key by name without regard to case, so "smtpport" returns the SMTPPORT entry. A null or
// unknown name gives null.
const AlertKey *alertFindTaskKey(const char *name)
{
    if (name == nullptr) return nullptr;
    for (const AlertKey &key : kKeys)
        if (strcasecmp(key.name, name) == 0) return &key;
    return nullptr;
}

// Gives the word used to describe a key's type.
const char *alertKeyTypeName(const AlertKey *key)
{
    // A null key or a type outside the table falls back to "text" rather than indexing past
    // kTypeNames.
    if (key == nullptr || key->type < 0 || key->type > ALERT_KEY_CHOICE) return "text";
    return kTypeNames[key->type];
}

// Fills every task field the table names, in table order, and overwrites what the fields held
// before. The strings and lists it leaves in the task are released by alertReleaseTaskKeys.
// Returns HOST_OK, or HOST_INVALID_CONFIG when any number key was rejected, and every key is still
// read either way.
int alertReadTaskKeys(AlertTask *task, ConfigFile *config, const char *section,
                      AlertKeyReport sink, void *context)
{
    // Members are set in declaration order, so result begins as HOST_OK.
    Reads r = {task, config, section, sink, context, HOST_OK};
    for (const AlertKey &key : kKeys) readKey(r, key);
    return r.result;
}

// Counts the keys in a section, and in Default, that match no table name. configCheckSectionKeys
// reports them through the sink along with the closest known name.
int alertCheckUnknownKeys(ConfigFile *config, const char *section, AlertKeyReport sink,
                          void *context)
{
    // Sized from the table at compile time, so there is one slot per entry.
    const char *names[sizeof kKeys / sizeof kKeys[0]];
    int count = 0;
    for (const AlertKey &key : kKeys) names[count++] = key.name;
    int unknown = configCheckSectionKeys(config, section, names, count, sink, context);
    // The Default section is checked too, unless it is the section itself, named in any case;
    // otherwise its unknown keys would be counted twice.
    if (strcasecmp(section, "Default") != 0)
        unknown += configCheckSectionKeys(config, "Default", names, count, sink, context);
    return unknown;
}

// Frees what alertReadTaskKeys filled. Lists go through strArrayFree and string fields through
// free, while flags and numbers hold no memory.
void alertReleaseTaskKeys(AlertTask *task)
{
    for (const AlertKey &key : kKeys) {
        if (key.field == ALERT_NO_FIELD) continue;
        // A list is released with its count field, so the array and its length are handled
        // together.
        if (key.type == ALERT_KEY_LIST) {
            strArrayFree(fieldOf<int>(task, key.countField), fieldOf<char **>(task, key.field));
        } else if (key.type != ALERT_KEY_FLAG && key.type != ALERT_KEY_NUMBER) {
            char **text = fieldOf<char *>(task, key.field);
            // Each string field is reset to null after freeing, so a second release frees nothing
            // further for that field.
            free(*text);
            *text = nullptr;
        }
    }
}

} // extern "C"
