/* bounce.cpp - a returned mail parsed with GMime: the return-path token from the address it
 * came back to, then the delivery-status part of a multipart/report, else the text of a
 * plain bounce (sent by a mailer daemon, or back at a return-path token). */
#include "delivery/bounce.h"
#include "delivery/bounce_internal.h"

#include <ctype.h>
#include <gmime/gmime.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <vector>
#include <mutex>

namespace
{

// Where an MTA writes the address a mail was delivered to, most precise first.
constexpr const char *kReturnHeaders[] = {"Delivered-To", "X-Original-To", "Envelope-To",
                                          "X-Envelope-To", "To"};
// The longest local part an address may have (RFC 5321).
constexpr size_t kTokenMaximum = 64;
// A text longer than this in one part is read only this far.
constexpr size_t kPartMaximum = 1024 * 1024;

// With call_once, g_mime_init runs a single time even when bounceRead is called from several
// threads.
std::once_flag g_started;

struct Unref {
    void operator()(void *object) const { g_object_unref(object); }
};
// Ref drops each GMime object with g_object_unref when it leaves scope, so every return path and
// every exception releases the stream, parser and message.
template <typename T> using Ref = std::unique_ptr<T, Unref>;

/* "TOKEN" when address is local+TOKEN@domain of the return address local@domain. */
std::string tokenIn(const char *address, const std::string &local, const std::string &domain)
{
    const char *at = strrchr(address, '@');
    if (at == nullptr || strcasecmp(at + 1, domain.c_str()) != 0) return "";
    size_t prefix = local.size();
    if ((size_t)(at - address) <= prefix + 1 || strncasecmp(address, local.c_str(), prefix) != 0 ||
        address[prefix] != '+')
        return "";
    // a token is letters, digits and dashes; anything else came from elsewhere
    std::string token(address + prefix + 1, at);
    for (char c : token)
        if (!isalnum((unsigned char)c) && c != '-') return "";
    // A token longer than kTokenMaximum characters is refused, the same as one with a foreign
    // character.
    return token.size() <= kTokenMaximum ? token : "";
}

std::string tokenOf(GMimeMessage *message, const char *returnAddress)
{
    const char *at = returnAddress != nullptr ? strrchr(returnAddress, '@') : nullptr;
    // A null return address, or one without '@', yields no token.
    if (at == nullptr) return "";
    std::string local(returnAddress, at), domain(at + 1);
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    // Header names form the outer loop. A Delivered-To header therefore wins over a To header even
    // when the To comes first in the message. Within one name, headers are tried in message order,
    // and the first mailbox that gives a token ends the search.
    for (const char *name : kReturnHeaders) {
        for (int i = 0; i < g_mime_header_list_get_count(headers); i++) {
            GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
            const char *value = g_mime_header_get_value(header);
            if (strcasecmp(g_mime_header_get_name(header), name) != 0 || value == nullptr) continue;
            // The parse may return null; the loop's condition checks for that. Group addresses are
            // skipped below, so only plain mailboxes are tested.
            Ref<InternetAddressList> list(internet_address_list_parse(nullptr, value));
            for (int a = 0; list && a < internet_address_list_length(list.get()); a++) {
                InternetAddress *address = internet_address_list_get_address(list.get(), a);
                if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
                std::string token =
                    tokenIn(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)),
                            local, domain);
                if (!token.empty()) return token;
            }
        }
    }
    return "";
}

/* The decoded content of a leaf part, or the text of an attached message, at most
 * kPartMaximum bytes. */
std::string textOf(GMimeObject *object)
{
    std::string text;
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner == nullptr) return text;
        // An attached message is serialized whole, headers included. The copy stops at the first
        // NUL or at kPartMaximum bytes, whichever comes first.
        char *whole = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
        if (whole != nullptr) text.assign(whole, strnlen(whole, kPartMaximum));
        g_free(whole);
        return text;
    }
    if (!GMIME_IS_PART(object)) return text;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return text;
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    // The data wrapper writes the part's decoded content into a memory stream. Its byte array
    // belongs to that stream, so the bytes are copied into text before the Ref frees the stream.
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (bytes != nullptr)
        text.assign(reinterpret_cast<const char *>(bytes->data),
                    bytes->len < kPartMaximum ? bytes->len : kPartMaximum);
    return text;
}

struct Walk {
    std::string status; // the delivery-status part's text
    std::string plain;  // the first text/plain part's text
    // The flags record that a part was seen even when its text came out empty. This way a later
    // part of the same kind never replaces it.
    bool sawStatus = false;
    bool sawPlain = false;
};

// This is the callback for g_mime_message_foreach. The first delivery-status or
// global-delivery-status part fills status, and the first text/plain part fills plain. Because of
// the else, one part fills at most one of them. Later parts of a kind already seen are ignored.
void visit(GMimeObject *, GMimeObject *part, gpointer data)
{
    Walk *walk = static_cast<Walk *>(data);
    GMimeContentType *type = g_mime_object_get_content_type(part);
    if (type == nullptr) return;
    if (!walk->sawStatus &&
        (g_mime_content_type_is_type(type, "message", "delivery-status") ||
         g_mime_content_type_is_type(type, "message", "global-delivery-status"))) {
        walk->status = textOf(part);
        walk->sawStatus = true;
    } else if (!walk->sawPlain && g_mime_content_type_is_type(type, "text", "plain")) {
        walk->plain = textOf(part);
        walk->sawPlain = true;
    }
}

/* A message that says it comes from a mail system, so that its plain text is read. */
bool fromMailSystem(GMimeMessage *message)
{
    // A From mailbox beginning with "mailer-daemon@" or "postmaster@" counts, with letter case
    // ignored. Non-mailbox entries are skipped.
    InternetAddressList *from = g_mime_message_get_from(message);
    for (int a = 0; from != nullptr && a < internet_address_list_length(from); a++) {
        InternetAddress *address = internet_address_list_get_address(from, a);
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char *mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (mailbox != nullptr && (strncasecmp(mailbox, "mailer-daemon@", 14) == 0 ||
                                   strncasecmp(mailbox, "postmaster@", 11) == 0))
            return true;
    }
    return false;
}

/* The report's recipient first, then every address of the message's first megabyte. */
bool listAddresses(const std::string &recipient, const char *data, size_t length,
                   BounceReport *report)
{
    std::vector<std::string> addresses;
    if (!recipient.empty()) addresses.push_back(recipient);
    // The raw message bytes are scanned, not just the report part, and the cap is
    // BOUNCE_MAXIMUM_ADDRESSES. Repeats are dropped with letter case ignored, so the recipient
    // placed first is not listed twice.
    bounceAddressesIn(std::string(data, length < kPartMaximum ? length : kPartMaximum), &addresses,
                      BOUNCE_MAXIMUM_ADDRESSES);
    // The array has one more slot than there are addresses, so it always ends in a null pointer.
    report->addresses = static_cast<char **>(calloc(addresses.size() + 1, sizeof(char *)));
    if (report->addresses == nullptr) return false;
    for (const std::string &address : addresses)
        if ((report->addresses[report->addressCount++] = strdup(address.c_str())) == nullptr)
            return false;
    return true;
}

int extract(GMimeMessage *message, const char *data, size_t length, const char *returnAddress,
            BounceReport *report)
{
    std::string token = tokenOf(message, returnAddress);
    // The token is stored before the body is examined, so bounceRead can keep it even when the
    // message turns out to be no bounce.
    if (!token.empty() && (report->token = strdup(token.c_str())) == nullptr) return BOUNCE_ENOMEM;
    Walk walk;
    g_mime_message_foreach(message, visit, &walk);
    BounceFinding found;
    bool read = walk.sawStatus && bounceStatusFields(walk.status, &found);
    report->structured = read;
    // Plain-text reading is only tried when the sender is a mail system or a return token was
    // found. It reads the first text/plain part if there was one, otherwise the delivery-status
    // text that failed structured parsing.
    if (!read && (fromMailSystem(message) || !token.empty()))
        read = bouncePlainText(walk.sawPlain ? walk.plain : walk.status, &found);
    if (!read) return BOUNCE_ENOTBOUNCE;
    if (!listAddresses(found.recipient, data, length, report)) return BOUNCE_ENOMEM;
    report->status = strdup(found.status.c_str());
    if (!found.recipient.empty()) report->recipient = strdup(found.recipient.c_str());
    // A missing status is always an allocation failure. A missing recipient is one only when the
    // finding named a recipient.
    if (report->status == nullptr || (!found.recipient.empty() && report->recipient == nullptr))
        return BOUNCE_ENOMEM;
    return BOUNCE_OK;
}

int readMessage(const char *data, size_t length, const char *returnAddress, BounceReport *report)
{
    std::call_once(g_started, [] { g_mime_init(); });
    // The stream reads the caller's buffer for the length given. A parsed message with no headers
    // at all is treated as unreadable rather than as a non-bounce.
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data, length));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message || g_mime_header_list_get_count(
                        g_mime_object_get_header_list(GMIME_OBJECT(message.get()))) == 0)
        return BOUNCE_EUNREADABLE;
    return extract(message.get(), data, length, returnAddress, report);
}

} // namespace

extern "C" {

int bounceRead(const char *data, size_t length, const char *returnAddress, BounceReport *report)
{
    if (report == nullptr) return BOUNCE_EUNREADABLE;
    *report = BounceReport{};
    if (data == nullptr || length == 0 || length > BOUNCE_MAXIMUM_SIZE) return BOUNCE_EUNREADABLE;
    int code = BOUNCE_ENOMEM;
    try {
        code = readMessage(data, length, returnAddress, report);
    } catch (...) {
        code = BOUNCE_ENOMEM;
    }
    // On failure the token is taken out, everything else is freed, and then the token is put back.
    // This keeps the header's promise that a found token survives.
    if (code != BOUNCE_OK) {
        char *token = report->token;
        report->token = nullptr;
        bounceReportFree(report);
        report->token = token;
    }
    return code;
}

void bounceReportFree(BounceReport *report)
{
    if (report == nullptr) return;
    free(report->recipient);
    free(report->status);
    free(report->token);
    for (int i = 0; i < report->addressCount; i++)
        free(report->addresses[i]);
    free(report->addresses);
    *report = BounceReport{};
}

} // extern "C"
