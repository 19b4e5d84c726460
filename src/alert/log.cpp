/* log.cpp - the module's log lines through the host: formatted here in full, then handed to
 * the host as one text, so a value holding "%" is never read as a format. */
#include "alert/call.h"
#include "support/strbuf.h"

#include <stdarg.h>

/* Lines that fit are formatted on the stack; a longer one that cannot get its storage goes out
 * cut at this length rather than not at all: it may be the line that says why a mail is
 * missing. */
constexpr size_t kShortLine = 1024;

void alertLogVia(HostLogFn sink, const char *taskName, int level, const char *format,
                 va_list args)
{
    if (alertHost == nullptr || sink == nullptr) return;
    char shortLine[kShortLine];
    va_list again;
    va_copy(again, args);
    int needed = boundedFormat(shortLine, sizeof shortLine, format, again);
    va_end(again);
    if (needed < 0) return;
    StringBuilder *line =
        (size_t)needed < sizeof shortLine ? nullptr : stringBuilderFormat(format, args);
    sink(ALERT_MODULE_NAME, taskName, level, "%s", line != nullptr ? line->data : shortLine);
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
