/* xml.h - the second pass of entity resolution over parsed XML texts: only the five
 * predefined references, resolved once, never repeated; and their writing for markup. */
#ifndef ALERT_SUPPORT_XML_H
#define ALERT_SUPPORT_XML_H

#include "support/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resolves &amp; &lt; &gt; &quot; &apos; in place and updates the length; null is ignored. */
void xmlUnescape(StringBuilder *sb);
/* New string with & < > " ' written as their five references, safe inside markup and in a
 * quoted attribute; "" for "", null for a null text or on no memory. */
char *xmlEscapeCopy(const char *text);
/* New string with the references resolved; null for a null or empty text. */
char *xmlUnescapeCopy(const char *text);

#ifdef __cplusplus
}
#endif

#endif
