/* toolsupport.h - what the loopback tools share: a listening socket with its port file,
 * shutdown on SIGTERM/SIGINT through a self-pipe, a monotonic clock and number parsing. */
#ifndef ALERT_TOOLS_TOOLSUPPORT_H
#define ALERT_TOOLS_TOOLSUPPORT_H

#include <cstdint>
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

#endif
