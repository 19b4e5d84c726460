/* liblog.h - the library's diagnostic log (configuration warnings, table load errors).
 * Silent until a file or a callback is set; process-wide and safe from any thread. */
#ifndef ALERT_SUPPORT_LIBLOG_H
#define ALERT_SUPPORT_LIBLOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*LibLogCallback)(const char *line, void *context);

/* Appends lines to path from now on; null stops file logging. 1 on success, 0 when the file
 * cannot be opened (logging then stays as it was). */
int libLogSetFile(const char *path);
/* Hands every line to callback instead (null removes it). */
void libLogSetCallback(LibLogCallback callback, void *context);
/* 1 when a file or callback is set. */
int libLogEnabled(void);
/* Writes one formatted line as given (callers end it with a line feed). */
void libLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
