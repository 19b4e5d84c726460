/* main.cpp - the searchsim program: options, agents, the answer character set and the
 * request log, then the server loop until a stop signal. */
#include "sim.h"

#include <cerrno>
#include <cstring>

int main(int argc, char **argv)
{
    SimServer server;
    // A non-negative code means the program should exit at once with it; a negative one means
    // carry on.
    int code = simParseOptions(argc, argv, &server.options);
    if (code >= 0) return code;
    const SimOptions &o = server.options;
    // Checked before any tables are unpacked, so an unusable name, including UCS-2, ends the
    // program with status 2.
    if (!simCharsetSupported(o.charset, &server.charset)) {
        fprintf(stderr, "searchsim: answers cannot be written in %s (see --list-charsets)\n",
                o.charset.c_str());
        return 2;
    }
    std::string error;
    if (!simPrepareCharset(server.charset, &error)) {
        fprintf(stderr, "searchsim: %s\n", error.c_str());
        return 1;
    }
    if (!simLoadAgents(o.agentsFile, &server.agents, &error)) {
        fprintf(stderr, "searchsim: %s\n", error.c_str());
        return 2;
    }
    if (!o.logFile.empty()) {
        // "-" sends the log to stderr; any other name is opened for appending.
        server.log = o.logFile == "-" ? stderr : fopen(o.logFile.c_str(), "a");
        if (!server.log) {
            fprintf(stderr, "searchsim: cannot open the log %s: %s\n", o.logFile.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    code = simRun(&server);
    // stderr is left open.
    if (server.log && server.log != stderr) fclose(server.log);
    return code;
}
