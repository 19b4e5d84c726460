/* respond.cpp - what the simulator answers to one request: an action's XML answer (or the
 * error it injects), a reference document, or an HTTP error. */
#include "sim.h"

#include "config/config.h"

#include <strings.h>

namespace
{

// The HTTP response carrying an answer: in the answer charset, encrypted when asked for
// (under a wrong key when the bad-key fault fires).
std::string xmlResponse(SimServer *server, const SimAnswer &answer, bool encrypted = false,
                        bool badKey = false)
{
    // Each of the four pieces is converted on its own, rather than the joined text, because the
    // encrypted form keeps header and data apart. The first failing conversion turns the whole
    // answer into a plain-text 500 carrying the converter's message.
    std::string error;
    SimAnswer converted;
    if (!simEncode(answer.prefix, server->charset, &converted.prefix, &error) ||
        !simEncode(answer.header, server->charset, &converted.header, &error) ||
        !simEncode(answer.data, server->charset, &converted.data, &error) ||
        !simEncode(answer.suffix, server->charset, &converted.suffix, &error))
        return simHttpResponse(500, "text/plain", error + "\n");
    // The plain XML is built first and is what goes out unless encryption replaces it.
    std::string body = simJoinAnswer(converted);
    if (encrypted) {
        uint32_t key[4];
        // For bad-key, every key word is XORed with a fixed mask, so the answer is encrypted under
        // a key that differs from the configured one in every word.
        for (int i = 0; i < 4; ++i)
            key[i] = server->options.keys[i] ^ (badKey ? 0x5A5A5A5Au : 0u);
        if (!simEncryptAnswer(converted, key, &body))
            return simHttpResponse(500, "text/plain", "cannot encrypt the answer\n");
    }
    // The Content-Type names the canonical charset the pieces were converted into.
    return simHttpResponse(200, "text/xml; charset=" + server->charset, body);
}

// ASCII-only upper-casing for comparing action names; bytes outside 'a'..'z', including those
// above 127, are left as they are.
std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void logRequest(SimServer *server, const HttpRequest &request, const std::string &outcome)
{
    // Does nothing without a log file. The second field shows the target only for requests without
    // an action (documents) and '-' otherwise, and fflush makes each line visible while the server
    // runs.
    if (!server->log) return;
    const std::string *text = simParam(request, "Text");
    fprintf(server->log, "%s %s action=%s text=%s -> %s\n", request.method.c_str(),
            request.action.empty() ? request.target.c_str() : "-", request.action.c_str(),
            text ? text->c_str() : "(none)", outcome.c_str());
    fflush(server->log);
}

} // namespace

bool simTakeFault(SimServer *server, SimFaultKind kind, SimFault *fault)
{
    for (SimFault &candidate : server->options.faults) {
        // A delay request looks only at delay entries, and any other kind looks at every non-delay
        // entry, so the kind passed selects the pool, not the fault; entries with remaining 0 are
        // used up and skipped.
        bool wanted = kind == SIM_FAULT_DELAY ? candidate.kind == SIM_FAULT_DELAY
                                              : candidate.kind != SIM_FAULT_DELAY;
        if (!wanted || candidate.remaining == 0) continue;
        // A remaining of -1 never counts down; the copy is taken after the decrement, so a fault
        // given as :1 is returned with remaining 0.
        if (candidate.remaining > 0) --candidate.remaining;
        *fault = candidate;
        return true;
    }
    return false;
}

std::string simRespond(SimServer *server, const HttpRequest &request, const SimFault *fault)
{
    // Counts every request that reaches here, documents and error answers included; simRun prints
    // the total when it stops.
    ++server->requests;
    const std::string &charset = server->charset;
    if (request.action.empty()) {
        int status = 404;
        std::string response;
        // Requests without an action are document downloads. Anything but GET or HEAD gets 405, no
        // --docs directory gives 404, and otherwise simServeDocument sets the status, which is
        // used here only for the log line.
        if (request.method != "GET" && request.method != "HEAD") {
            status = 405;
            response = simHttpResponse(405, "text/plain", "method not allowed\n");
        } else if (server->options.docsDirectory.empty()) {
            response = simHttpResponse(404, "text/plain", "not found\n");
        } else {
            response = simServeDocument(server->options.docsDirectory, request.target, &status);
        }
        logRequest(server, request, "document " + std::to_string(status));
        return response;
    }
    // An encrypted command carries the real one in DATA; its answer goes back encrypted.
    HttpRequest inner;
    const HttpRequest *command = &request;
    bool encrypted = false;
    // Both error answers in this branch return before any fault is looked at and are sent
    // unencrypted, since the key is either absent or has just failed.
    if (upper(request.action) == "ENCRYPTED") {
        const std::string *data = simParam(request, "DATA");
        std::string plain;
        if (!server->options.encrypt) {
            logRequest(server, request, "encrypted command without --encrypt-keys");
            return xmlResponse(server,
                               simErrorAnswer("ENCRYPTED", "SEARCHSIM-5", "Encryption not enabled",
                                              "Start the simulator with --encrypt-keys",
                                              "ERRORNOTIMPLEMENTED", charset));
        }
        if (!data || !simDecryptRequest(*data, server->options.keys, &plain)) {
            logRequest(server, request, "undecryptable command");
            return xmlResponse(server,
                               simErrorAnswer("ENCRYPTED", "SEARCHSIM-6", "Decryption failed",
                                              "The command could not be decrypted",
                                              "ERRORENCRYPTIONFAILED", charset));
        }
        inner.method = request.method;
        // The decrypted text is a path without its leading '/', so the target gets one while
        // simParsePath reads the text itself; only the method is carried over from the outer
        // request.
        inner.target = "/" + plain;
        simParsePath(plain, &inner);
        command = &inner;
        encrypted = true;
    }
    const std::string *wanted = simParam(*command, "ENCRYPTRESPONSE");
    // Without --encrypt-keys, ENCRYPTRESPONSE is ignored and the answer stays plain. With it, a
    // decrypted command is always answered encrypted, and a plain one is too when ENCRYPTRESPONSE
    // is a word configBoolWord accepts.
    encrypted =
        server->options.encrypt && (encrypted || (wanted && configBoolWord(wanted->c_str())));
    // The bad-key fault changes only encrypted answers; on a plain answer it has been consumed and
    // has no effect.
    bool badKey = encrypted && fault && fault->kind == SIM_FAULT_BAD_KEY;
    std::string action = upper(command->action);
    // Injected faults are tested before the action is checked, so they replace even the answer to
    // an unknown action; an injected error still goes through charset conversion and encryption.
    if (fault && fault->kind == SIM_FAULT_ERROR) {
        logRequest(server, *command, "injected error");
        return xmlResponse(server,
                           simErrorAnswer(action, "SEARCHSIM-1", "Injected failure",
                                          "The simulator was told to fail this request",
                                          "ERRORINTERNAL", charset),
                           encrypted, badKey);
    }
    // The non-XML and HTML faults bypass xmlResponse, so their bodies are never converted or
    // encrypted.
    if (fault && fault->kind == SIM_FAULT_NOT_XML) {
        logRequest(server, *command, "injected non-XML answer");
        return simHttpResponse(200, "text/plain",
                               "Search service temporarily unavailable, try again later.\n");
    }
    if (fault && fault->kind == SIM_FAULT_HTML) {
        logRequest(server, *command, "injected HTML page");
        return simHttpResponse(500, "text/html",
                               "<html><head><title>500 Internal Server Error</title></head>"
                               "<body><h1>Internal Server Error</h1></body></html>\n");
    }
    if (action != "QUERY" && action != "SUGGESTONTEXT") {
        logRequest(server, *command, "unknown action");
        // The description quotes the action as sent, while the answer's action element gets the
        // upper-cased name.
        return xmlResponse(server,
                           simErrorAnswer(action, "SEARCHSIM-2", "Unknown action",
                                          "The action " + command->action + " is not implemented",
                                          "ERRORNOTIMPLEMENTED", charset),
                           encrypted, badKey);
    }
    const std::string *text = simParam(*command, "Text");
    if (!text || text->empty()) {
        logRequest(server, *command, "no text");
        return xmlResponse(server,
                           simErrorAnswer(action, "SEARCHSIM-3", "Missing parameter",
                                          "The parameter Text is missing or empty",
                                          "ERRORPARAMMISSING", charset),
                           encrypted, badKey);
    }
    long maxResults = server->options.defaultMaxResults;
    const std::string *max = simParam(*command, "MaxResults");
    if (max) {
        char *end = nullptr;
        long value = strtol(max->c_str(), &end, 10);
        // strtol alone would read an empty value as 0 and stop at trailing text, so both are
        // rejected explicitly. "5" is taken, "0" is allowed, and "", "5x" and "-1" give
        // ERRORPARAMINVALID.
        if (max->empty() || *end != '\0' || value < 0) {
            logRequest(server, *command, "bad MaxResults");
            return xmlResponse(server,
                               simErrorAnswer(action, "SEARCHSIM-4", "Bad parameter",
                                              "MaxResults must be a number of 0 or more",
                                              "ERRORPARAMINVALID", charset),
                               encrypted, badKey);
        }
        maxResults = value;
    }
    // maxResults comes from the request or, failing that, from --max-results.
    std::vector<Hit> hits = simMatch(server->agents, *text, maxResults);
    logRequest(server, *command,
               std::to_string(hits.size()) + " hits" + (encrypted ? ", encrypted" : ""));
    return xmlResponse(server, simSuccessAnswer(action, hits, charset), encrypted, badKey);
}
