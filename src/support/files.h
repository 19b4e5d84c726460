/* files.h - argument-checking wrappers over files (always raw bytes), whole-file read and
 * write, record locks, path joining and directory chains. Nothing here logs. */
#ifndef ALERT_SUPPORT_FILES_H
#define ALERT_SUPPORT_FILES_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole file into a new buffer followed by two zero bytes. Returns the byte count;
 * 0 and a null buffer for a null path, an unopenable or empty file, or no memory. */
int fileReadAll(const char *path, char **buffer);
/* Rewrites the file with exactly count bytes; 1 when all were written, else 0. */
int fileWriteAll(const char *path, const void *data, int count);
/* As fileWriteAll, with the file locked (fileLock) while written. */
int fileWriteAllLocked(const char *path, const void *data, int count);
/* Writes all count bytes to the open descriptor fd, going on after signals; 1 when all were
 * written, else 0 (errno says why). */
int fileWriteDescriptor(int fd, const void *data, size_t count);
/* Reads fd to its end into a new buffer followed by two zero bytes, its byte count in *length;
 * 1, or 0 with a null buffer when a read failed (errno says why) or memory ran out: a text
 * read in part is never handed out. */
int fileReadDescriptor(int fd, char **buffer, size_t *length);
/* 0 when the file can be opened for reading, -1 otherwise. */
int fileExists(const char *path);
FILE *fileOpen(const char *path, const char *mode);
int fileClose(FILE *stream);
/* 1 when removed, else 0. */
int fileRemove(const char *path);
/* Size in bytes, leaving the position where it was; 0 for null. */
long fileSize(FILE *stream);
/* 1 when an exclusive record lock over the first 2147483647 bytes is held; ten attempts a
 * second apart. */
int fileLock(FILE *stream);
int fileUnlock(FILE *stream);
/* New path: directory, one separator, file name; null when either is null. */
char *joinPath(const char *directory, const char *name);
/* Drive, directory, base name and extension as four new strings; 1, or 0 for null. */
int splitPath(const char *path, char **drive, char **directory, char **base, char **extension);
/* Creates every missing directory along path; 1, or 0 for a null or empty path. */
int makeDirs(const char *path);
int makeDir(const char *path);
int dirExists(const char *path);
char *currentDirectory(char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
