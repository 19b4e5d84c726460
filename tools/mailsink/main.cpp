/* main.cpp - the mailsink program: options, the storage directory, the transcript and the
 * TLS context, then the server loop until a stop signal. */
#include "sink.h"
#include "support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    SinkServer server;
    int code = sinkParseOptions(argc, argv, &server.options);
    // A non-negative code is the exit code: 0 after --help, 2 on a usage error. -1 means run.
    if (code >= 0) return code;
    const SinkOptions &o = server.options;
    // The directory must exist afterwards, not only be creatable.
    if (!makeDirs(o.directory.c_str()) || !dirExists(o.directory.c_str())) {
        fprintf(stderr, "mailsink: cannot create the directory %s\n", o.directory.c_str());
        return 1;
    }
    if (!o.logFile.empty()) {
        // "-" sends the transcript to standard error. A file is opened for append, so earlier
        // transcripts stay.
        server.log = o.logFile == "-" ? stderr : fopen(o.logFile.c_str(), "a");
        if (!server.log) {
            fprintf(stderr, "mailsink: cannot open the log %s: %s\n", o.logFile.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    // sinkParseOptions has already ensured that a key comes with the certificate.
    if (!o.certFile.empty()) {
        std::string error;
        server.tls = sinkTlsCreate(o.certFile, o.keyFile, &error);
        if (!server.tls) {
            fprintf(stderr, "mailsink: %s\n", error.c_str());
            return 1;
        }
    }
    code = sinkRun(&server);
    if (server.tls) SSL_CTX_free(server.tls);
    // Standard error is left open.
    if (server.log && server.log != stderr) fclose(server.log);
    return code;
}
