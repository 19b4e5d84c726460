/* redact.cpp - keeping the SMTP credentials out of every text made from a server's words: a
 * relay may echo what it was sent, whole, cut, or split over lines, so every run of four or
 * more characters of the password or of a form it travels in (and each whole form) is replaced
 * by "***" before a reply becomes a delivery text or a refusal reason. */
#include "mail/mail_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/encode.h"

namespace
{

constexpr const char *kMask = "***";
// A shorter run is too common in ordinary words to mean anything; four characters of a
// base64 form already carry three bytes of the secret.
constexpr size_t kShortestRun = 4;

// One form of the credentials and the shortest run of it that is masked.
struct SecretForm {
    std::string text;
    size_t shortest;
};

// The base64 of bytes, as sent: any run of four characters of it is masked.
void addEncoded(std::vector<SecretForm> &forms, const std::string &bytes)
{
    char *encoded = base64Encode(bytes.data(), static_cast<int>(bytes.size()));
    if (encoded == nullptr) return;
    forms.push_back({encoded, kShortestRun});
    memset(encoded, 0, forms.back().text.size());
    free(encoded);
}

// Every form the credentials travel in. "user:password" is masked only whole: runs of its user
// name alone are ordinary words, and runs of its password are masked by the password's form.
std::vector<SecretForm> secretForms(const char *user, const char *password)
{
    std::vector<SecretForm> forms;
    std::string secret = password;
    std::string name = user != nullptr ? user : "";
    addEncoded(forms, std::string(1, '\0') + name + std::string(1, '\0') + secret); // AUTH PLAIN
    addEncoded(forms, name + ":" + secret); // the Basic form
    addEncoded(forms, secret);              // AUTH LOGIN
    if (!name.empty()) forms.push_back({name + ":" + secret, name.size() + 1 + secret.size()});
    forms.push_back({secret, kShortestRun});
    std::fill(secret.begin(), secret.end(), '\0');
    return forms;
}

// Length of the longest run of text from at that also occurs in form.
size_t longestRunIn(const std::string &text, size_t at, const std::string &form)
{
    size_t best = 0;
    for (size_t j = 0; j < form.size(); j++) {
        size_t n = 0;
        while (at + n < text.size() && j + n < form.size() && text[at + n] == form[j + n])
            n++;
        if (n > best) best = n;
    }
    return best;
}

// Marks each run of text that is a whole form, or at least the form's shortest run of it.
std::vector<bool> secretRuns(const std::string &text, const std::vector<SecretForm> &forms)
{
    std::vector<bool> masked(text.size(), false);
    for (size_t at = 0; at < text.size(); at++) {
        for (const SecretForm &form : forms) {
            size_t run = longestRunIn(text, at, form.text);
            if (run == 0 || (run < form.shortest && run < form.text.size())) continue;
            for (size_t k = at; k < at + run; k++)
                masked[k] = true;
        }
    }
    return masked;
}

// The text with each marked stretch replaced by one mask.
std::string masked(const std::string &text, const std::vector<bool> &runs)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (!runs[i])
            out += text[i];
        else if (i == 0 || !runs[i - 1])
            out += kMask;
    }
    return out;
}

} // namespace

extern "C" {

char *mailRedactCredentials(const char *text, const char *user, const char *password)
{
    if (text == nullptr) return nullptr;
    if (password == nullptr || *password == '\0') return strDup(text);
    try {
        std::vector<SecretForm> forms = secretForms(user, password);
        std::string out = masked(text, secretRuns(text, forms));
        for (SecretForm &form : forms)
            std::fill(form.text.begin(), form.text.end(), '\0');
        return strDup(out.c_str());
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
