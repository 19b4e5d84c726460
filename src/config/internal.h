/* internal.h - helpers shared by the configuration store's files: name folding, comment
 * blocks and the parse of a writable buffer. Not part of the published API. */
#ifndef ALERT_CONFIG_INTERNAL_H
#define ALERT_CONFIG_INTERNAL_H

#include "config/config.h"

/* ASCII-only upper-casing in place. */
void configUpperInPlace(char *text);

/* New copy of text trimmed at both ends and upper-cased; null for null or no memory. */
char *configFoldedCopy(const char *text);

/* Appends a copy of text; 0, or -2 when memory is exhausted (the block is unchanged). */
int configCommentAdd(CommentBlock *block, const char *text);
/* Moves every line of from to the end of to; 0, or -2 (from then keeps its lines). */
int configCommentMove(CommentBlock *to, CommentBlock *from);
void configCommentClear(CommentBlock *block);

/* Parses the NUL-terminated, writable buffer into config. In place, names and values point
 * into the buffer, which must then live as long as config; otherwise everything is copied
 * and the buffer is only scribbled on. 0 or -2. */
int configParseBuffer(ConfigFile *config, char *buffer, bool inPlace);

#endif
