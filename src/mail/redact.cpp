/* redact.cpp - keeping the SMTP credentials out of every text made from a server's words: a
 * relay may echo what it was sent, so each form the user name and password travel in is
 * replaced by "***" before a reply becomes a delivery text or a refusal reason. */
#include "mail/mail_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/encode.h"

namespace
{

constexpr const char *kMask = "***";

void replaceAll(std::string &text, const std::string &secret)
{
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + strlen(kMask)))
        text.replace(at, secret.size(), kMask);
}

// The base64 of bytes, as sent, and without its padding (a reply may cut it there).
void addEncoded(std::vector<std::string> &forms, const std::string &bytes)
{
    char *encoded = base64Encode(bytes.data(), static_cast<int>(bytes.size()));
    if (encoded == nullptr) return;
    std::string e = encoded;
    memset(encoded, 0, e.size());
    free(encoded);
    forms.push_back(e);
    while (!e.empty() && e.back() == '=')
        e.pop_back();
    forms.push_back(e);
}

// Every form the credentials travel in, longest first so that no shorter form breaks a
// longer one before it is found.
std::vector<std::string> secretForms(const char *user, const char *password)
{
    std::vector<std::string> forms;
    std::string secret = password;
    std::string name = user != nullptr ? user : "";
    addEncoded(forms, std::string(1, '\0') + name + std::string(1, '\0') + secret); // AUTH PLAIN
    addEncoded(forms, name + ":" + secret); // the Basic form
    addEncoded(forms, secret);              // AUTH LOGIN
    if (!name.empty()) forms.push_back(name + ":" + secret);
    forms.push_back(secret);
    return forms;
}

} // namespace

extern "C" {

char *mailRedactCredentials(const char *text, const char *user, const char *password)
{
    if (text == nullptr) return nullptr;
    if (password == nullptr || *password == '\0') return strDup(text);
    try {
        std::string out = text;
        for (std::string &form : secretForms(user, password)) {
            replaceAll(out, form);
            std::fill(form.begin(), form.end(), '\0');
        }
        return strDup(out.c_str());
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
