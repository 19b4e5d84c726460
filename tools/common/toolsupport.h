/* toolsupport.h - what the loopback tools share: a listening socket with its port file,
 * shutdown on SIGTERM/SIGINT through a self-pipe, a monotonic clock, number parsing and the
 * command line's common part. */
#ifndef ALERT_TOOLS_TOOLSUPPORT_H
#define ALERT_TOOLS_TOOLSUPPORT_H

#include <cstdint>
#include <functional>
#include <getopt.h>
#include <string>

#include "support/clock.h"

/* Listening IPv4 TCP socket on host:port (port 0 picks a free one), non-blocking, with
 * SO_REUSEADDR. Returns the descriptor and sets *boundPort, or -1 with *error set. */
int toolListen(const std::string &host, int port, int *boundPort, std::string *error);
/* Writes the port in decimal plus a line feed to path through a temporary file and a rename,
 * so a reader never sees a half-written number. false when it cannot be written. */
bool toolWritePortFile(const std::string &path, int port);
/* Sets O_NONBLOCK; false on failure. */
bool toolSetNonBlocking(int fd);
/* Makes SIGTERM and SIGINT write one byte to a pipe and ignores SIGPIPE. Returns the pipe's
 * read end for the caller's poll set (readable once a stop was asked for), or -1. */
int toolShutdownPipe();
/* Whole number in [min, max] from the entire text; false otherwise. */
bool toolParseInt(const char *text, long min, long max, long *out);
/* Splits a fault option "TEXT[:COUNT]": *text gets what stands before the last colon, *count
 * the count (left as it was without one). False for a count that is not 1..1000000000. */
bool toolSplitCount(const char *option, std::string *text, long *count);
/* Non-negative seconds with an optional fraction ("2", "0.25") as milliseconds; false for
 * anything else or more than a day. */
bool toolParseSeconds(const char *text, int64_t *outMs);

/* A tool as its command line names it, and where its listening options go. */
struct ToolProgram {
    const char *name;  /* "mailsink": in error lines and the version line */
    const char *usage; /* the --help text */
    std::string *host;
    int *port;
    std::string *portFile;
};
/* Reads the command line: --host, --port, --port-file, --help and --version here, every
 * option of the tool's table (ending in a zero entry, codes 256 and up) through handle(code,
 * argument), which returns -1 to go on or the exit code to stop with. -1 when the whole line
 * was read; else the exit code: 0 after --help or --version, 2 after a usage error (reported
 * on standard error, as handle's own are with toolUsageError). */
int toolParseOptions(int argc, char **argv, const ToolProgram &program, const option *options,
                     const std::function<int(int code, const char *argument)> &handle);
/* Prints "NAME: message" and the hint to --help on standard error; returns 2. */
int toolUsageError(const char *name, const std::string &message);

#endif
