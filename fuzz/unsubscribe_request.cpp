// libFuzzer target: any byte string as the parts of a one-click unsubscribe request the host
// and the module read: the form body, the path and query the token is taken from, the token
// itself (and, written "TOKEN\nADDRESS", a return-path token against that address). What must
// hold: the form reader answers -1, 0 or 1 and accepts the one-click body; a token taken from
// a path is made of token characters only; a token check never accepts a token it did not
// issue: whatever passes is byte for byte what issuing its own fields gives, and no one-byte
// change of it passes.
#include "alerthost.h"
#include "delivery/token.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr const char *kSecret = "the fuzz target's own secret";
constexpr const char *kTask = "Alerts";
constexpr long long kToday = 20436; // the day the seed tokens were issued
constexpr int kDays = 90;

bool unsubscribeAccepted(const std::string &token, TokenClaim *claim)
{
    return tokenCheck(kSecret, TOKEN_UNSUBSCRIBE, token.c_str(), kToday, kDays, claim) == TOKEN_OK;
}

void checkUnsubscribeToken(const std::string &token)
{
    TokenClaim claim;
    if (!unsubscribeAccepted(token, &claim)) return;
    char *again = nullptr;
    if (tokenIssue(kSecret, TOKEN_UNSUBSCRIBE, claim.task, claim.user, claim.address, claim.day,
                   &again) != TOKEN_OK ||
        token != again)
        std::abort();
    free(again);
    tokenClaimFree(&claim);
    for (size_t i = 0; i < token.size(); i++) {
        std::string changed = token;
        changed[i] = (char)(changed[i] ^ 1);
        if (unsubscribeAccepted(changed, &claim)) std::abort();
    }
}

void checkReturnToken(const std::string &token, const std::string &address)
{
    long long day = 0;
    if (tokenCheckReturn(kSecret, token.c_str(), kTask, address.c_str(), kToday, kDays, &day) !=
        TOKEN_OK)
        return;
    char *again = nullptr;
    if (tokenIssueReturn(kSecret, kTask, address.c_str(), day, &again) != TOKEN_OK ||
        token != again)
        std::abort();
    free(again);
    std::string other = address + "x";
    if (tokenCheckReturn(kSecret, token.c_str(), kTask, other.c_str(), kToday, kDays, nullptr) ==
        TOKEN_OK)
        std::abort();
}

void checkForm(const char *data, size_t size)
{
    int found = hostOneClickBody(data, size);
    if (found < -1 || found > 1) std::abort();
    static const char kBody[] = "List-Unsubscribe=One-Click";
    if (size == sizeof kBody - 1 && memcmp(data, kBody, size) == 0 && found != 1) std::abort();
}

void checkPath(const std::string &text)
{
    size_t mark = text.find('?');
    std::string path = text.substr(0, mark);
    std::string query = mark == std::string::npos ? "" : text.substr(mark + 1);
    std::string token = hostUnsubscribeToken(path.c_str(), query.c_str());
    if (token.size() > TOKEN_MAXIMUM) std::abort();
    for (char c : token)
        if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7') || c == '-')) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    checkForm(bytes, size);
    std::string text(bytes, strnlen(bytes, size)); // as a C string would carry it
    checkPath(text);
    size_t line = text.find('\n');
    checkUnsubscribeToken(text.substr(0, line));
    if (line != std::string::npos) checkReturnToken(text.substr(0, line), text.substr(line + 1));
    return 0;
}
