/* encode.h - transfer encodings: base64 of a buffer or a file (76-character lines),
 * quoted-printable for attachments, and base64 decoding for the encrypted exchange. */
#ifndef ALERT_MAIL_ENCODE_H
#define ALERT_MAIL_ENCODE_H

#ifdef __cplusplus
extern "C" {
#endif

/* New string with the base64 text in one line; "" for length <= 0; null on no memory. */
char *base64Encode(const void *bytes, int length);
/* Names of base64EncodeFile's work files: this prefix and six letters or digits. */
#define BASE64_WORK_PREFIX "alert-base64-"
/* The folder of those work files: TMPDIR when it is set and not empty, else /tmp. */
const char *base64WorkFolder(void);
/* 1 with *out set to the base64 text of the file in 76-character lines, each ended by a line
 * feed; 0 (out untouched) when the file cannot be opened, its work file cannot be made or
 * written whole, or memory runs out. The work file is created exclusively under a fresh name
 * in base64WorkFolder() and removed afterwards. */
int base64EncodeFile(const char *path, char **out);
/* base64EncodeFile that says why a work file failed: *problem (when problem is not null) is
 * set to null, or, when the work file could not be made or written, to a new string naming it
 * and the system's reason ("work file /tmp/alert-base64-XXXXXX could not be made: Permission
 * denied"); the caller frees it. */
int base64EncodeFileWhy(const char *path, char **out, char **problem);
/* Length of the quoted-printable text stored in *out; 0 and no string for a null or empty
 * text. */
int qpEncode(const char *text, char **out);
/* Number of bytes decoded into *out, which is always set (zero-filled, one byte longer than
 * the data) unless memory is exhausted; 0 for an empty text. */
int base64Decode(const char *text, char **out);

#ifdef __cplusplus
}
#endif

#endif
