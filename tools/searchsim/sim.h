/* sim.h - the search-server simulator's pieces: options and faults, agents loaded from
 * JSON, the query matcher, the XML answers in a chosen character set, HTTP requests, the
 * reference documents and the server loop. */
#ifndef ALERT_TOOLS_SEARCHSIM_SIM_H
#define ALERT_TOOLS_SEARCHSIM_SIM_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

enum SimFaultKind {
    SIM_FAULT_ERROR,    // an ERROR answer (errorcode ERRORINTERNAL)
    SIM_FAULT_NOT_XML,  // status 200 with a plain-text body, which no XML reader accepts
    SIM_FAULT_HTML,     // an HTML error page with status 500 (itself well-formed XML)
    SIM_FAULT_DROP,     // close without any answer
    SIM_FAULT_TRUNCATE, // half of the answer, then close
    SIM_FAULT_BAD_KEY,  // an encrypted answer under the wrong key
    SIM_FAULT_DELAY,    // the normal answer after delayMs
};

// remaining counts how often the fault still fires (over all requests); -1 means always.
struct SimFault {
    SimFaultKind kind = SIM_FAULT_ERROR;
    int64_t delayMs = 0;
    long remaining = -1;
};

struct SimOptions {
    std::string host = "127.0.0.1";
    int port = 9000;
    std::string portFile;
    std::string agentsFile;
    std::string charset = "UTF-8";
    std::string docsDirectory;
    std::string logFile; // one line per request; "-" is standard error
    long defaultMaxResults = 100;
    int64_t requestDelayMs = 0;      // every answer waits this long, as from a server farther away
    bool encrypt = false;            // --encrypt-keys given
    uint32_t keys[4] = {0, 0, 0, 0}; // the key words as the client builds them
    std::vector<SimFault> faults;
};

struct Agent {
    std::string username;
    std::string email;
    std::string name;
    std::string training;
    int attachment = -1; // -1 absent, 0 false, 1 true
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    std::set<std::string> trainingWords;
    std::vector<std::set<std::string>> fieldWords; // parallel to fields
};

struct Hit {
    const Agent *agent = nullptr;
    int weight = 0;
    std::vector<std::string> links; // the query words found, in query order
};

struct HttpRequest {
    std::string method;
    std::string target; // path and query, the absolute form reduced to its path
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> params; // decoded, in order
    std::string action; // value of ACTION (from the path or the parameters), "" when none
};

/* Fills options from argv. -1 to go on, else the exit code (0 after --help or --version,
 * 2 after a usage error, reported on standard error). */
int simParseOptions(int argc, char **argv, SimOptions *options);

/* Loads the agents file (an array of agents, or an object with an "agents" array). false with
 * *error naming the file and the faulty agent. */
bool simLoadAgents(const std::string &path, std::vector<Agent> *agents, std::string *error);
/* Lower-cased words of text as the matcher sees them. */
std::set<std::string> simWords(const std::string &text);
/* Agents matching the Text of a query, best first, at most maxResults. */
std::vector<Hit> simMatch(const std::vector<Agent> &agents, const std::string &text,
                          long maxResults);

/* true when answers can be written in the named charset; *canonical is the name declared. */
bool simCharsetSupported(const std::string &name, std::string *canonical);
/* Makes the conversion tables of the charset ready (unpacked into a temporary directory
 * that is removed at exit); false with *error when they cannot be loaded. */
bool simPrepareCharset(const std::string &charset, std::string *error);
/* Converts UTF-8 text into the charset; characters it lacks become numeric references. */
bool simEncode(const std::string &utf8, const std::string &charset, std::string *out,
               std::string *error);
/* An answer in the four pieces that an encrypted answer keeps apart: the declaration and the
 * root's start tag, the header elements (action, response), the content of responsedata, and
 * the root's end tag. */
struct SimAnswer {
    std::string prefix;
    std::string header;
    std::string data;
    std::string suffix;
};

/* The answers, in UTF-8 with the declaration naming charset. */
SimAnswer simSuccessAnswer(const std::string &action, const std::vector<Hit> &hits,
                           const std::string &charset);
SimAnswer simErrorAnswer(const std::string &action, const std::string &errorId,
                         const std::string &errorString, const std::string &description,
                         const std::string &errorCode, const std::string &charset);
/* The plain XML text of an answer. */
std::string simJoinAnswer(const SimAnswer &answer);
/* The encrypted form: header and data each encrypted with the key words, URL-escaped, in
 * quil:encryptedheader and quil:encrypteddata. Pieces are expected in the answer charset
 * already. false when the encryption fails. */
bool simEncryptAnswer(const SimAnswer &answer, const uint32_t key[4], std::string *out);
/* Decrypts the DATA of an encrypted request into the plain command text. */
bool simDecryptRequest(const std::string &data, const uint32_t key[4], std::string *plain);

/* Sets the action and the parameters from a path without its leading "/" (ACTION=NAME&...,
 * or anything with parameters after '?'), as a request line's target or a decrypted command
 * gives it. */
void simParsePath(const std::string &path, HttpRequest *request);
/* Parses the request at the start of buffer. 1 complete, 0 needs more bytes, -1 malformed,
 * -2 too large. */
int simParseRequest(const std::string &buffer, HttpRequest *request);
/* First parameter of that name, letter case ignored; null when absent. */
const std::string *simParam(const HttpRequest &request, const char *name);
/* Decodes %XX and + in place. */
std::string simUrlDecode(const std::string &text);

/* The HTTP response for a reference download of target from directory. */
std::string simServeDocument(const std::string &directory, const std::string &target, int *status);
/* A whole HTTP response with the body and Connection: close. */
std::string simHttpResponse(int status, const std::string &contentType, const std::string &body);

struct SimServer {
    SimOptions options;
    std::vector<Agent> agents;
    std::string charset; // canonical name
    FILE *log = nullptr;
    long requests = 0;
};

/* Consumes the first fault that fires for this request, copying it: a delay for kind
 * SIM_FAULT_DELAY, any other fault for any other kind. */
bool simTakeFault(SimServer *server, SimFaultKind kind, SimFault *fault);
/* The whole HTTP response to one request; a fault of kind ERROR, NOT_XML or HTML replaces the
 * answer to an action. */
std::string simRespond(SimServer *server, const HttpRequest &request, const SimFault *fault);
/* Serves clients until a stop signal; the exit code. */
int simRun(SimServer *server);

#endif
