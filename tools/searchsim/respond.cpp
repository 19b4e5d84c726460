/* respond.cpp - what the simulator answers to one request: an action's XML answer (or the
 * error it injects), a reference document, or an HTTP error. */
#include "sim.h"

#include <strings.h>

namespace
{

std::string xmlResponse(SimServer *server, const std::string &xml)
{
    std::string encoded, error;
    if (!simEncode(xml, server->charset, &encoded, &error))
        return simHttpResponse(500, "text/plain", error + "\n");
    return simHttpResponse(200, "text/xml; charset=" + server->charset, encoded);
}

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void logRequest(SimServer *server, const HttpRequest &request, const std::string &outcome)
{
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
        bool wanted = kind == SIM_FAULT_DELAY ? candidate.kind == SIM_FAULT_DELAY
                                              : candidate.kind != SIM_FAULT_DELAY;
        if (!wanted || candidate.remaining == 0) continue;
        if (candidate.remaining > 0) --candidate.remaining;
        *fault = candidate;
        return true;
    }
    return false;
}

std::string simRespond(SimServer *server, const HttpRequest &request, const SimFault *fault)
{
    ++server->requests;
    const std::string &charset = server->charset;
    if (request.action.empty()) {
        int status = 404;
        std::string response;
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
    std::string action = upper(request.action);
    if (fault && fault->kind == SIM_FAULT_ERROR) {
        logRequest(server, request, "injected error");
        return xmlResponse(server, simErrorAnswer(action, "SEARCHSIM-1", "Injected failure",
                                                  "The simulator was told to fail this request",
                                                  "ERRORINTERNAL", charset));
    }
    if (fault && fault->kind == SIM_FAULT_NOT_XML) {
        logRequest(server, request, "injected non-XML answer");
        return simHttpResponse(500, "text/html",
                               "<html><head><title>500 Internal Server Error</title></head>"
                               "<body><h1>Internal Server Error</h1></body></html>\n");
    }
    if (action != "QUERY" && action != "SUGGESTONTEXT") {
        logRequest(server, request, "unknown action");
        return xmlResponse(server,
                           simErrorAnswer(action, "SEARCHSIM-2", "Unknown action",
                                          "The action " + request.action + " is not implemented",
                                          "ERRORNOTIMPLEMENTED", charset));
    }
    const std::string *text = simParam(request, "Text");
    if (!text || text->empty()) {
        logRequest(server, request, "no text");
        return xmlResponse(server, simErrorAnswer(action, "SEARCHSIM-3", "Missing parameter",
                                                  "The parameter Text is missing or empty",
                                                  "ERRORPARAMMISSING", charset));
    }
    long maxResults = server->options.defaultMaxResults;
    const std::string *max = simParam(request, "MaxResults");
    if (max) {
        char *end = nullptr;
        long value = strtol(max->c_str(), &end, 10);
        if (max->empty() || *end != '\0' || value < 0) {
            logRequest(server, request, "bad MaxResults");
            return xmlResponse(server, simErrorAnswer(action, "SEARCHSIM-4", "Bad parameter",
                                                      "MaxResults must be a number of 0 or more",
                                                      "ERRORPARAMINVALID", charset));
        }
        maxResults = value;
    }
    std::vector<Hit> hits = simMatch(server->agents, *text, maxResults);
    logRequest(server, request, std::to_string(hits.size()) + " hits");
    return xmlResponse(server, simSuccessAnswer(action, hits, charset));
}
