/* token.cpp - unsubscribe tokens: the day, task, user and address in lower-case base32, a '-',
 * and 15 bytes of HMAC-SHA256 over the purpose and those bytes; return-path tokens: two day
 * bytes and 13 bytes of such an HMAC. Decoding is strict (one spelling per token), so a token
 * accepted is byte for byte one that was issued. */
#include "delivery/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

// Index n holds the character for the 5-bit group n; digitOf inverts it, and upper case is left
// out so that decoding has a single spelling.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kSealBytes = 15; // 120 bits, exactly 24 base32 characters
// Caps the combined length of task, user and address, which keeps a token under TOKEN_MAXIMUM: 300
// field bytes, up to 20 day characters and 3 NULs make 323 bytes, which is 517 characters, plus
// '-' and 24 seal characters gives 542.
constexpr size_t kFieldsMaximum = 300;

// Most significant bit first, 5 bits per character, no padding; the last partial group is filled
// with zero bits on the right. For example, the single byte 0xFF gives 31 ('7'), then (0xFF << 2)
// & 31 = 28 ('4'), so "74".
std::string base32(const unsigned char *bytes, size_t length)
{
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < length; i++) {
        // buffer keeps shifting and wraps, but only its low `bits` bits (at most 12) are ever
        // read, so the lost high bits do not matter.
        buffer = (buffer << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

int digitOf(char c)
{
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

/* Strict decoding: only the alphabet, a length some byte count gives, and the unused low
 * bits of the last character zero; false otherwise. */
bool unbase32(const char *text, size_t length, std::string *out)
{
    // Indexed by length mod 8: base32 output of 0 to 4 trailing bytes ends with 0, 2, 4, 5 or 7
    // extra characters, so remainders 1, 3 and 6 are never produced and are refused.
    static const bool kLengthOk[8] = {true, false, true, false, true, true, false, true};
    if (!kLengthOk[length % 8]) return false;
    unsigned int buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < length; i++) {
        int digit = digitOf(text[i]);
        if (digit < 0) return false;
        buffer = (buffer << 5) | (unsigned int)digit;
        bits += 5;
        if (bits >= 8) {
            *out += (char)((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // The 0 to 4 leftover bits must be zero. "74" leaves 00 and decodes to 0xFF, but "75" leaves
    // 01 and is refused, so each byte string has exactly one accepted text.
    return (buffer & ((1u << bits) - 1)) == 0;
}

// HMAC-SHA256 keyed with the secret over one purpose byte followed by the payload; the first 15
// digest bytes are kept. The purpose prefix gives tokens of different purposes different seals
// even when their fields are the same.
bool seal(const char *secret, int purpose, const std::string &payload, unsigned char *out)
{
    std::string sealed(1, (char)purpose);
    sealed += payload;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret, (int)strlen(secret),
             reinterpret_cast<const unsigned char *>(sealed.data()), sealed.size(), digest,
             &length) == nullptr ||
        length < kSealBytes)
        return false;
    memcpy(out, digest, kSealBytes);
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

// The decimal day, then each field after a NUL. For example, day 19000, task "t", user "" and
// address "a@b" give "19000\0t\0\0a@b", which is 12 bytes.
std::string payloadOf(long long day, const char *task, const char *user, const char *address)
{
    std::string payload = std::to_string(day);
    for (const char *field : {task, user, address}) {
        payload += '\0';
        payload += field;
    }
    return payload;
}

/* The payload's four fields; false unless there are exactly four and the day is a number
 * written as issued. */
bool split(const std::string &payload, TokenClaim *claim)
{
    std::string fields[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t end = payload.find('\0', start);
        // The first three fields must end at a NUL and the fourth must run to the end, so a
        // payload with more or fewer than three NULs is refused.
        if ((end == std::string::npos) != (i == 3)) return false;
        fields[i] =
            payload.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end + 1;
    }
    char *stop = nullptr;
    long long day = strtoll(fields[0].c_str(), &stop, 10);
    // The round trip through to_string refuses spellings strtoll would accept but tokenIssue never
    // writes, such as "019000", "+5" or a leading blank.
    if (fields[0].empty() || *stop != '\0' || std::to_string(day) != fields[0]) return false;
    // A failed strdup leaves a null field; decode reports it as TOKEN_ENOMEM, and the caller frees
    // whatever was set.
    claim->task = strdup(fields[1].c_str());
    claim->user = strdup(fields[2].c_str());
    claim->address = strdup(fields[3].c_str());
    claim->day = day;
    return true;
}

/* Decodes a token's two halves; TOKEN_OK, TOKEN_EFORM or TOKEN_ENOMEM. */
int decode(const char *token, std::string *payload, std::string *sealBytes, TokenClaim *claim)
{
    // Reads at most TOKEN_MAXIMUM + 1 bytes, so an overlong token is refused without scanning the
    // rest of it.
    size_t length = strnlen(token, TOKEN_MAXIMUM + 1);
    if (length > TOKEN_MAXIMUM) return TOKEN_EFORM;
    // The split is at the first '-'. A second dash is not in the alphabet, so it makes the seal
    // half fail to decode.
    const char *dash = static_cast<const char *>(memchr(token, '-', length));
    if (dash == nullptr || !unbase32(token, (size_t)(dash - token), payload) ||
        !unbase32(dash + 1, length - (size_t)(dash + 1 - token), sealBytes) ||
        sealBytes->size() != kSealBytes || !split(*payload, claim))
        return TOKEN_EFORM;
    if (claim->task == nullptr || claim->user == nullptr || claim->address == nullptr)
        return TOKEN_ENOMEM;
    return TOKEN_OK;
}

int checked(const char *secret, int purpose, const char *token, long long today, int validDays,
            TokenClaim *claim)
{
    std::string payload, sealBytes;
    int code = decode(token, &payload, &sealBytes, claim);
    if (code != TOKEN_OK) return code;
    unsigned char expected[kSealBytes];
    if (!seal(secret, purpose, payload, expected)) return TOKEN_ENOMEM;
    // The comparison takes the same time wherever the bytes differ, and it runs before the day
    // check, so a forged token is reported as forged whatever its day.
    if (CRYPTO_memcmp(expected, sealBytes.data(), kSealBytes) != 0) return TOKEN_EFORGED;
    // The accepted range is inclusive: with today 100 and validDays 30, days 70 through 101 pass.
    if (claim->day < today - validDays || claim->day > today + 1) return TOKEN_ESTALE;
    return TOKEN_OK;
}

// This differs from TOKEN_UNSUBSCRIBE, so a seal over the same task and address never passes as
// the other kind.
constexpr int kReturnPurpose = 2;
constexpr size_t kReturnSealBytes = 13; // with the two day bytes: 15 bytes, 24 characters

// The day goes in two big-endian bytes (19000 = 0x4A38 gives 0x4A, 0x38), which limits it to
// 65535. They are followed by 13 seal bytes over the payload with an empty user.
bool returnBytes(const char *secret, const char *task, const char *address, long long day,
                 unsigned char *out)
{
    if (day < 0 || day > 0xFFFF) return false;
    out[0] = (unsigned char)(day >> 8);
    out[1] = (unsigned char)(day & 0xFF);
    unsigned char full[kSealBytes];
    if (!seal(secret, kReturnPurpose, payloadOf(day, task, "", address), full)) return false;
    memcpy(out + 2, full, kReturnSealBytes);
    return true;
}

int checkedReturn(const char *secret, const char *token, const char *task, const char *address,
                  long long today, int validDays, long long *day)
{
    std::string bytes;
    size_t length = strnlen(token, TOKEN_MAXIMUM + 1);
    if (length > TOKEN_MAXIMUM || !unbase32(token, length, &bytes) ||
        bytes.size() != 2 + kReturnSealBytes)
        return TOKEN_EFORM;
    // Two bytes always give 0 to 65535, which returnBytes accepts, so TOKEN_ENOMEM below can only
    // come from a failed HMAC. All 15 bytes are recomputed and compared, day bytes included.
    long long issued = ((unsigned char)bytes[0] << 8) | (unsigned char)bytes[1];
    unsigned char expected[2 + kReturnSealBytes];
    if (!returnBytes(secret, task, address, issued, expected)) return TOKEN_ENOMEM;
    if (CRYPTO_memcmp(expected, bytes.data(), sizeof expected) != 0) return TOKEN_EFORGED;
    // The issued day is handed back even when the token turns out stale, once its seal has
    // matched.
    if (day != nullptr) *day = issued;
    if (issued < today - validDays || issued > today + 1) return TOKEN_ESTALE;
    return TOKEN_OK;
}

} // namespace

extern "C" {

int tokenIssueReturn(const char *secret, const char *task, const char *address, long long day,
                     char **token)
{
    if (token == nullptr) return TOKEN_EPARAM;
    *token = nullptr;
    // The day range is checked here as well, so an out-of-range day gives TOKEN_EPARAM rather than
    // the TOKEN_ENOMEM from returnBytes.
    if (secret == nullptr || *secret == '\0' || task == nullptr || address == nullptr ||
        strlen(task) + strlen(address) > kFieldsMaximum || day < 0 || day > 0xFFFF)
        return TOKEN_EPARAM;
    // String building can throw std::bad_alloc; it is caught and mapped to TOKEN_ENOMEM so that no
    // exception crosses the C interface.
    try {
        unsigned char bytes[2 + kReturnSealBytes];
        if (!returnBytes(secret, task, address, day, bytes)) return TOKEN_ENOMEM;
        *token = strdup(base32(bytes, sizeof bytes).c_str());
    } catch (...) {
        return TOKEN_ENOMEM;
    }
    // strdup returns null when out of memory.
    return *token != nullptr ? TOKEN_OK : TOKEN_ENOMEM;
}

int tokenCheckReturn(const char *secret, const char *token, const char *task, const char *address,
                     long long today, int validDays, long long *day)
{
    if (secret == nullptr || *secret == '\0' || token == nullptr || task == nullptr ||
        address == nullptr || strlen(task) + strlen(address) > kFieldsMaximum)
        return TOKEN_EPARAM;
    try {
        return checkedReturn(secret, token, task, address, today, validDays, day);
    } catch (...) {
        return TOKEN_ENOMEM;
    }
}

int tokenIssue(const char *secret, int purpose, const char *task, const char *user,
               const char *address, long long day, char **token)
{
    // Unlike tokenIssueReturn, the day here is not range-checked; any value is written in decimal.
    if (token == nullptr) return TOKEN_EPARAM;
    *token = nullptr;
    if (secret == nullptr || *secret == '\0' || task == nullptr || user == nullptr ||
        address == nullptr || strlen(task) + strlen(user) + strlen(address) > kFieldsMaximum)
        return TOKEN_EPARAM;
    try {
        std::string payload = payloadOf(day, task, user, address);
        unsigned char sealBytes[kSealBytes];
        if (!seal(secret, purpose, payload, sealBytes)) return TOKEN_ENOMEM;
        std::string text =
            base32(reinterpret_cast<const unsigned char *>(payload.data()), payload.size()) + "-" +
            base32(sealBytes, kSealBytes);
        *token = strdup(text.c_str());
    } catch (...) {
        return TOKEN_ENOMEM;
    }
    return *token != nullptr ? TOKEN_OK : TOKEN_ENOMEM;
}

// The claim comes from an unchecked token and can be anything; it serves only to pick the secret
// before tokenCheck.
int tokenPeek(const char *token, TokenClaim *claim)
{
    if (claim == nullptr) return TOKEN_EPARAM;
    *claim = TokenClaim{};
    if (token == nullptr) return TOKEN_EPARAM;
    // This stays TOKEN_ENOMEM only if decode throws before returning.
    int code = TOKEN_ENOMEM;
    try {
        std::string payload, sealBytes;
        code = decode(token, &payload, &sealBytes, claim);
    } catch (...) {
        code = TOKEN_ENOMEM;
    }
    // decode can leave some fields duplicated on failure; freeing them keeps the promise of an
    // empty claim.
    if (code != TOKEN_OK) tokenClaimFree(claim);
    return code;
}

int tokenCheck(const char *secret, int purpose, const char *token, long long today, int validDays,
               TokenClaim *claim)
{
    if (claim == nullptr) return TOKEN_EPARAM;
    *claim = TokenClaim{};
    if (secret == nullptr || *secret == '\0' || token == nullptr) return TOKEN_EPARAM;
    int code = TOKEN_ENOMEM;
    try {
        code = checked(secret, purpose, token, today, validDays, claim);
    } catch (...) {
        code = TOKEN_ENOMEM;
    }
    if (code != TOKEN_OK) tokenClaimFree(claim);
    return code;
}

// free accepts null, and the claim is reset afterwards, so a second call or a call on an already
// cleared claim does nothing harmful.
void tokenClaimFree(TokenClaim *claim)
{
    if (claim == nullptr) return;
    free(claim->task);
    free(claim->user);
    free(claim->address);
    *claim = TokenClaim{};
}

const char *tokenErrorText(int code)
{
    switch (code) {
    case TOKEN_OK:
        return "valid";
    case TOKEN_ENOMEM:
        return "out of memory";
    case TOKEN_EFORM:
        return "not a token";
    case TOKEN_EFORGED:
        return "forged token";
    case TOKEN_ESTALE:
        return "stale token";
    // This covers TOKEN_EPARAM and any code not listed here.
    default:
        return "invalid argument";
    }
}

} // extern "C"
