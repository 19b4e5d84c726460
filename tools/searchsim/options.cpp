/* options.cpp - the simulator's command line: address, agents, character set, reference
 * documents, request log and fault injection, with the help text that documents matching. */
#include "sim.h"
#include "../common/toolsupport.h"

#include <cstring>
#include <getopt.h>

namespace
{

// The help text, handed to the shared parser through the ToolProgram in simParseOptions. Its
// matching and fault sections describe what respond.cpp and server.cpp do, so a change to either
// side must be mirrored here.
constexpr const char *kUsage =
    "usage: searchsim --agents FILE [options]\n"
    "\n"
    "A search server for tests and demonstrations. It answers the actions Query and\n"
    "SuggestOnText over HTTP (GET with the parameters in the path, as in\n"
    "/ACTION=Query&Text=...&MaxResults=5, or after '?'; POST with a form-encoded or\n"
    "multipart body) and closes the connection after each answer. Answers are XML:\n"
    "quilresponse with action, response (SUCCESS or ERROR) and responsedata, which holds\n"
    "quil:numhits and one quil:hit per matching agent with USERNAME, EMAILADDRESS, NAME,\n"
    "TRAINING, quil:weight, quil:links, the agent's attachment flag and its fields.\n"
    "\n"
    "Agents file (JSON): an array of agents, or an object with an \"agents\" array. Agent:\n"
    "  {\"username\": \"ann\", \"email\": \"ann@example.org\", \"name\": \"Ann\",\n"
    "   \"training\": \"words the agent was trained with\", \"attachment\": true,\n"
    "   \"fields\": {\"TITLE\": \"a value\", \"CATEGORY\": [\"v1\", \"v2\"]}}\n"
    "Only username is required.\n"
    "\n"
    "Matching: the Text parameter is read as field terms \"value\":FIELD joined by AND or OR\n"
    "and plain words outside quotes. Words are runs of letters, digits and bytes above 127,\n"
    "compared without ASCII letter case; words of fewer than three bytes are ignored. A\n"
    "query word hits an agent when it occurs in the agent's field of the term's name or,\n"
    "when the agent has no such field (and for plain words), in its training text. An agent\n"
    "matches when some word hits and, when the field terms are joined by AND, every field\n"
    "term has a hit. weight = 100 * query words that hit / distinct query words, rounded;\n"
    "quil:links lists the words that hit. Best weight first, then user name; MaxResults\n"
    "hits at most (default 100); quil:numhits is the number of hits in the answer. A\n"
    "missing or empty Text gives an ERROR answer (ERRORPARAMMISSING), an unknown action\n"
    "one with ERRORNOTIMPLEMENTED.\n"
    "\n"
    "Options:\n"
    "  --agents FILE          the agents (required)\n"
    "  --host ADDRESS         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N               port, 0 for any free port (default 9000)\n"
    "  --port-file FILE       write the port actually used to FILE once listening\n"
    "  --charset NAME         write answers in this character set and declare it in the XML\n"
    "                         declaration (default UTF-8; see --list-charsets)\n"
    "  --list-charsets        print the character sets answers can be written in\n"
    "  --docs DIR             serve the files below DIR to other GET requests (reference\n"
    "                         documents); paths leaving DIR are refused\n"
    "  --max-results N        hits when a request names no MaxResults (default 100)\n"
    "  --log FILE             one line per request: action, Text, hits (- for standard error)\n"
    "  --request-delay MS     wait MS milliseconds before every answer (default 0), as a\n"
    "                         server a few milliseconds away would\n"
    "  --encrypt-keys K1,K2,K3,K4  the four key words (as NQIO SECKEY1-4 of the client):\n"
    "                         commands sent as ACTION=ENCRYPTED with DATA are decrypted and\n"
    "                         answered encrypted; a plain command with ENCRYPTRESPONSE=true\n"
    "                         gets an encrypted answer too (quil:encryptedheader and\n"
    "                         quil:encrypteddata)\n"
    "  --help, --version\n"
    "\n"
    "Fault injection for action requests (repeatable; :COUNT makes a fault fire only for the\n"
    "first COUNT requests that reach it, otherwise it fires on every request; the first\n"
    "fault that fires wins, --delay comes on top):\n"
    "  --fault error[:COUNT]     an ERROR answer with errorcode ERRORINTERNAL\n"
    "  --fault not-xml[:COUNT]   status 200 with a plain-text body that is not XML\n"
    "  --fault html[:COUNT]      an HTML error page with status 500 (well-formed, so read as\n"
    "                            an answer that is not SUCCESS)\n"
    "  --fault drop[:COUNT]      close the connection without answering\n"
    "  --fault truncate[:COUNT]  send half of the answer, then close\n"
    "  --fault bad-key[:COUNT]   encrypt an encrypted answer under a wrong key\n"
    "  --delay SECONDS[:COUNT]   wait before answering (fractions allowed)\n"
    "\n"
    "SIGTERM or SIGINT stops the server. Exit codes: 0 stopped by a signal, 1 runtime\n"
    "failure, 2 usage error or unusable agents file.\n";

// Reports message under the program name and returns the usage exit code, which takeOption hands
// straight back as the process's exit code.
int usageError(const std::string &message)
{
    return toolUsageError("searchsim", message);
}

// Splits "VALUE[:COUNT]"; without a count the fault never wears off.
bool splitCount(const char *text, std::string *value, long *count)
{
    *count = -1;
    // The count is preset to -1, so a value without ':COUNT' fires on every request; an empty
    // value part is refused even when the count itself parsed.
    return toolSplitCount(text, value, count) && !value->empty();
}

// One to four unsigned 32-bit numbers separated by commas; the words are filled as the
// client fills its key: a missing word repeats the one before, and the first 0 ends the key.
bool parseKeys(const char *text, uint32_t keys[4])
{
    std::string list = text;
    long long words[4] = {0, 0, 0, 0};
    int count = 0;
    size_t position = 0;
    // The loop always runs at least once because position starts at 0, so count is at least 1
    // afterwards and words[count - 1] below is valid. Each pass takes the text up to the next
    // comma, or to the end when there is none.
    while (position <= list.size()) {
        size_t comma = list.find(',', position);
        std::string item =
            list.substr(position, comma == std::string::npos ? comma : comma - position);
        long value = 0;
        // A fifth item fails the count == 4 test, and each item must be a whole number in
        // 0..4294967295.
        if (count == 4 || !toolParseInt(item.c_str(), 0, 4294967295L, &value)) return false;
        words[count++] = value;
        if (comma == std::string::npos) break;
        position = comma + 1;
    }
    // Pads a short list with its last word, so "7,9" gives 7, 9, 9, 9.
    for (int i = count; i < 4; ++i)
        words[i] = words[count - 1];
    bool ended = false;
    // Once a word is 0, it and every later word become 0, so "5,0,3,8" gives 5, 0, 0, 0.
    for (int i = 0; i < 4; ++i) {
        ended = ended || words[i] == 0;
        keys[i] = ended ? 0 : static_cast<uint32_t>(words[i]);
    }
    return true;
}

// Long-option codes start at 256, above any byte value, so getopt cannot confuse them with a
// single-character option. Host, port and port file are absent here because simParseOptions hands
// their fields to the shared parser through ToolProgram.
enum {
    OPT_AGENTS = 256,
    OPT_CHARSET,
    OPT_LIST_CHARSETS,
    OPT_DOCS,
    OPT_MAX_RESULTS,
    OPT_LOG,
    OPT_ENCRYPT,
    OPT_FAULT,
    OPT_DELAY,
    OPT_REQUEST_DELAY,
};

// The getopt_long table, closed by the null entry it requires; each entry yields its OPT_ code,
// which takeOption dispatches on.
constexpr option kOptions[] = {
    {"agents", required_argument, nullptr, OPT_AGENTS},
    {"charset", required_argument, nullptr, OPT_CHARSET},
    {"list-charsets", no_argument, nullptr, OPT_LIST_CHARSETS},
    {"docs", required_argument, nullptr, OPT_DOCS},
    {"max-results", required_argument, nullptr, OPT_MAX_RESULTS},
    {"log", required_argument, nullptr, OPT_LOG},
    {"encrypt-keys", required_argument, nullptr, OPT_ENCRYPT},
    {"fault", required_argument, nullptr, OPT_FAULT},
    {"delay", required_argument, nullptr, OPT_DELAY},
    {"request-delay", required_argument, nullptr, OPT_REQUEST_DELAY},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// Declared at namespace scope, outside the anonymous namespace, so the call in takeOption refers
// to the external function that prints the supported charsets.
void simListCharsets();

namespace
{

// One option of the simulator's own table; -1 to go on, else the exit code.
int takeOption(SimOptions *options, int c, const char *argument)
{
    // Scratch values for this one option; fault starts with remaining -1 and is only filled and
    // appended for --fault and --delay.
    long number = 0;
    std::string value;
    SimFault fault;
    switch (c) {
    case OPT_AGENTS:
        options->agentsFile = argument;
        break;
    case OPT_CHARSET:
        options->charset = argument;
        break;
    case OPT_LIST_CHARSETS:
        simListCharsets();
        // 0 is the exit code here, so listing the charsets ends the run successfully, and
        // simParseOptions skips the --agents check.
        return 0;
    case OPT_DOCS:
        options->docsDirectory = argument;
        break;
    case OPT_MAX_RESULTS:
        // Parsed straight into defaultMaxResults within 0..1000000; a request's own MaxResults
        // parameter overrides it and has no upper bound.
        if (!toolParseInt(argument, 0, 1000000, &options->defaultMaxResults))
            return usageError(std::string("bad --max-results: ") + argument);
        break;
    case OPT_LOG:
        options->logFile = argument;
        break;
    case OPT_ENCRYPT:
        if (!parseKeys(argument, options->keys))
            return usageError(std::string("bad --encrypt-keys: ") + argument);
        // encrypt is set only after the keys parse, so a bad list leaves encryption off; a
        // repeated --encrypt-keys overwrites the earlier words.
        options->encrypt = true;
        break;
    case OPT_FAULT:
        // Faults are appended in command-line order, and simTakeFault returns the first one that
        // still fires. So order decides the outcome: --fault drop:2 --fault error drops two action
        // requests and then gives every later one an error.
        if (!splitCount(argument, &value, &fault.remaining))
            return usageError(std::string("bad --fault: ") + argument);
        // The comparison is exact, so fault names are lower case only; the error message quotes
        // the whole argument, count included.
        if (value == "error")
            fault.kind = SIM_FAULT_ERROR;
        else if (value == "not-xml")
            fault.kind = SIM_FAULT_NOT_XML;
        else if (value == "html")
            fault.kind = SIM_FAULT_HTML;
        else if (value == "drop")
            fault.kind = SIM_FAULT_DROP;
        else if (value == "truncate")
            fault.kind = SIM_FAULT_TRUNCATE;
        else if (value == "bad-key")
            fault.kind = SIM_FAULT_BAD_KEY;
        else
            return usageError(std::string("unknown fault: ") + argument);
        options->faults.push_back(fault);
        break;
    case OPT_DELAY:
        // kind is set first because splitCount only fills the value and remaining. Delay faults
        // share the list with the others, but simTakeFault draws them separately, so a delay can
        // fire on the same request as another fault.
        fault.kind = SIM_FAULT_DELAY;
        if (!splitCount(argument, &value, &fault.remaining) ||
            !toolParseSeconds(value.c_str(), &fault.delayMs))
            return usageError(std::string("bad --delay: ") + argument);
        options->faults.push_back(fault);
        break;
    case OPT_REQUEST_DELAY:
        // A whole number of milliseconds in 0..600000. Unlike --delay it has no count and applies
        // to every answer, documents and HTTP errors included.
        if (!toolParseInt(argument, 0, 600000, &number))
            return usageError(std::string("bad --request-delay: ") + argument);
        options->requestDelayMs = number;
        break;
    }
    return -1;
}

} // namespace

int simParseOptions(int argc, char **argv, SimOptions *options)
{
    // The shared parser fills host, port and port file itself through these pointers and is given
    // kUsage; every other option reaches takeOption through the lambda.
    const ToolProgram program = {"searchsim", kUsage, &options->host, &options->port,
                                 &options->portFile};
    int code = toolParseOptions(argc, argv, program, kOptions, [options](int c, const char *a) {
        return takeOption(options, c, a);
    });
    if (code != -1) return code;
    // Checked only after all options are read, so --help, --version and --list-charsets work
    // without --agents.
    if (options->agentsFile.empty()) return usageError("--agents is required");
    return -1;
}
