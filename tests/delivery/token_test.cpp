/* token_test.cpp - unsubscribe and return-path tokens: what they name comes back whole, and
 * no changed, re-spelt, foreign or old token passes. */
#include "delivery/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Checks the tokens of the delivery layer by issuing them and reading them back. issue wraps
// tokenIssue in a std::string and frees the C buffer. check wraps tokenCheck with a 90-day window
// and frees the claim on every path. The tests cover three things: names that come back unchanged
// from C++ and C; a table of changed, foreign and stale tokens with the code each must return; and
// return-path tokens bound to a task and an address.
extern "C" int tokenRoundTripFromC(void);

namespace
{

constexpr const char *kSecret = "sixteen or more characters";
// Used both as the day of issue and as the checking day, so a default check sees a token of age
// zero; the window cases add 90 or 91 or subtract 2 from it.
constexpr long long kToday = 20436;
constexpr int kAnyFailure = -99; // a changed payload may no longer even read as a token

std::string issue(const char *task, const char *user, const char *address, long long day = kToday,
                  const char *secret = kSecret)
{
    char *token = nullptr;
    EXPECT_EQ(tokenIssue(secret, TOKEN_UNSUBSCRIBE, task, user, address, day, &token), TOKEN_OK);
    // A missing token becomes an empty string, so a failed issue still returns a value after its
    // failed EXPECT; free then gets null, which does nothing.
    std::string text = token != nullptr ? token : "";
    free(token);
    return text;
}

int check(const std::string &token, long long today = kToday, const char *secret = kSecret,
          int purpose = TOKEN_UNSUBSCRIBE)
{
    TokenClaim claim;
    int code = tokenCheck(secret, purpose, token.c_str(), today, 90, &claim);
    // A claim must carry a task exactly when the code is TOKEN_OK, so no failed check may hand
    // back partial names.
    EXPECT_EQ(code == TOKEN_OK, claim.task != nullptr);
    tokenClaimFree(&claim);
    return code;
}

TEST(Token, NamesComeBackWholeFromCAndCpp)
{
    struct Case {
        const char *task, *user, *address;
    } cases[] = {
        {"Alerts", "ann", "ann@example.org"},
        {"Digest", "", "list+tag@example.org"},
        {"T\xc3\xa2"
         "che",
         "J\xc3\xb6rg M\xc3\xbc"
         "ller",
         "j@example.org"},
        {"a", "b", ""},
    };
    // The cases cover an empty user, an empty address and multi-byte UTF-8 names.
    for (const Case &c : cases) {
        std::string token = issue(c.task, c.user, c.address);
        // Only lowercase a-z, digits 2-7 and the dash may appear, so an upper-cased letter later
        // counts as malformed.
        for (char ch : token)
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7') || ch == '-') << token;
        TokenClaim claim;
        ASSERT_EQ(tokenCheck(kSecret, TOKEN_UNSUBSCRIBE, token.c_str(), kToday, 90, &claim),
                  TOKEN_OK);
        EXPECT_STREQ(claim.task, c.task);
        EXPECT_STREQ(claim.user, c.user);
        EXPECT_STREQ(claim.address, c.address);
        EXPECT_EQ(claim.day, kToday);
        tokenClaimFree(&claim);
        // tokenPeek gets no secret, day or purpose, yet must return the same address.
        ASSERT_EQ(tokenPeek(token.c_str(), &claim), TOKEN_OK);
        EXPECT_STREQ(claim.address, c.address);
        tokenClaimFree(&claim);
    }
    EXPECT_EQ(tokenRoundTripFromC(), TOKEN_OK);
}

TEST(Token, ChangedForeignAndOldTokensFail)
{
    std::string token = issue("Alerts", "ann", "ann@example.org");
    std::string flipped = token;
    // Changing a payload character may break the parse itself, so this case accepts any failure.
    flipped[3] = flipped[3] == 'a' ? 'b' : 'a';
    std::string sealFlipped = token;
    // The last character belongs to the seal, so the token still parses and must fail as forged.
    sealFlipped.back() = sealFlipped.back() == 'a' ? 'q' : 'a';
    std::string upper = token;
    upper[0] = (char)toupper(upper[0]);
    // Keeps only the text before the first dash.
    std::string dash = token.substr(0, token.find('-'));
    struct Case {
        std::string token;
        long long today;
        const char *secret;
        int purpose;
        int expected;
    } cases[] = {
        {token, kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_OK},
        {token, kToday + 90, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_OK},
        {token, kToday + 91, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_ESTALE},
        {token, kToday - 2, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_ESTALE},
        {token, kToday, "another secret of sixteen", TOKEN_UNSUBSCRIBE, TOKEN_EFORGED},
        {token, kToday, kSecret, 7, TOKEN_EFORGED},
        {flipped, kToday, kSecret, TOKEN_UNSUBSCRIBE, kAnyFailure},
        {sealFlipped, kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORGED},
        {upper, kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORM},
        {dash, kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORM},
        {token + "a", kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORM},
        {"", kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORM},
        {std::string(700, 'a'), kToday, kSecret, TOKEN_UNSUBSCRIBE, TOKEN_EFORM},
    };
    for (const Case &c : cases) {
        int code = check(c.token, c.today, c.secret, c.purpose);
        if (c.expected == kAnyFailure)
            EXPECT_NE(code, TOKEN_OK) << c.token;
        else
            EXPECT_EQ(code, c.expected) << c.token;
    }
}

TEST(Token, ReturnTokensFitALocalPartAndProveTaskAndAddress)
{
    char *token = nullptr;
    ASSERT_EQ(tokenIssueReturn(kSecret, "Alerts", "ann@example.org", kToday, &token), TOKEN_OK);
    std::string text = token;
    free(token);
    // Adding the 8 characters of "bounces+" to the 24 of the token gives 32, which fits under the
    // 64-character limit on an address local part.
    EXPECT_EQ(text.size(), 24u);
    EXPECT_LE(strlen("bounces+") + text.size(), 64u);
    struct Case {
        std::string token;
        const char *task, *address;
        long long today;
        int expected;
    } cases[] = {
        {text, "Alerts", "ann@example.org", kToday, TOKEN_OK},
        {text, "Alerts", "bob@example.org", kToday, TOKEN_EFORGED},
        {text, "Digest", "ann@example.org", kToday, TOKEN_EFORGED},
        {text, "Alerts", "", kToday, TOKEN_EFORGED},
        {text, "Alerts", "ann@example.org", kToday + 91, TOKEN_ESTALE},
        {text.substr(1), "Alerts", "ann@example.org", kToday, TOKEN_EFORM},
        {"A" + text.substr(1), "Alerts", "ann@example.org", kToday, TOKEN_EFORM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            tokenCheckReturn(kSecret, c.token.c_str(), c.task, c.address, c.today, 90, nullptr),
            c.expected)
            << c.token << " " << c.address;
}

} // namespace
