/* log.cpp - the module's log lines through the host: formatted here in full, then handed to
 * the host as one text, so a value holding "%" is never read as a format. */
#include "alert/call.h"
#include "support/strbuf.h"

#include <stdarg.h>

void alertLogVia(HostLogFn sink, const char *taskName, int level, const char *format,
                 va_list args)
{
    if (alertHost == nullptr || sink == nullptr) return;
    StringBuilder *line = stringBuilderFormat(format, args);
    if (line == nullptr) return;
    sink(ALERT_MODULE_NAME, taskName, level, "%s", line->data);
    stringBuilderFree(line);
}

void alertLog(const AlertTask *task, int level, const char *format, ...)
{
    if (alertHost == nullptr) return;
    va_list args;
    va_start(args, format);
    alertLogVia(alertHost->logProcessing, task->name, level, format, args);
    va_end(args);
}
