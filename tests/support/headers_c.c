/* headers_c.c - the support, encoding and host-contract headers are usable from C, so a host
 * written in C can include host.h and link against the library. */
#include "host/host.h"
#include "support/encode.h"
#include "support/files.h"
#include "support/liblog.h"
#include "support/strbuf.h"
#include "support/strops.h"
#include "support/xml.h"

#include <stdlib.h>

int supportHeadersCompileAsC(void);

int supportHeadersCompileAsC(void)
{
    StringBuilder *sb = stringBuilderCreate("a&amp;b");
    xmlUnescape(sb);
    char *text = stringBuilderDetach(sb);
    char *encoded = base64Encode(text, 3);
    DocumentRecord record = {0};
    HostServices services = {0};
    int ok = encoded != NULL && record.next == NULL && services.fieldValues == NULL &&
             sizeof(DocumentRecord) == 16 * sizeof(void *);
    free(encoded);
    free(text);
    return ok;
}
