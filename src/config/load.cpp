/* load.cpp - reading a configuration file (five attempts, under a shared record lock when one
 * can be taken) and parsing given text. */
#include "config/internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/strops.h"

namespace
{

constexpr int kAttempts = 5;

// Whole-file shared lock: keeps cooperating writers out while we read. Never waits.
void lockForReading(int fd, short type)
{
    struct flock lock {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    (void)fcntl(fd, F_SETLK, &lock);
}

// Reads the open file whole into a new buffer ending in two zero bytes. CONFIG_OK, -3 for an
// empty file, -1 for a failed read, -2 for no memory.
int readOpenFile(int fd, char **buffer)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CONFIG_BAD_PARAMETER;
    if (st.st_size == 0) return CONFIG_FILE_NOT_FOUND;
    if (st.st_size > INT_MAX - 2) return CONFIG_OUT_OF_MEMORY;
    size_t size = static_cast<size_t>(st.st_size);
    char *data = static_cast<char *>(zeroAlloc(size + 2));
    if (!data) return CONFIG_OUT_OF_MEMORY;

    lockForReading(fd, F_RDLCK);
    size_t done = 0;
    int rc = CONFIG_OK;
    while (done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = CONFIG_BAD_PARAMETER;
            break;
        }
        if (n == 0) break; // shrank while we looked: take what is there
        done += static_cast<size_t>(n);
    }
    lockForReading(fd, F_UNLCK);
    if (rc == CONFIG_OK && done == 0) rc = CONFIG_FILE_NOT_FOUND;
    if (rc != CONFIG_OK) {
        free(data);
        return rc;
    }
    *buffer = data;
    return CONFIG_OK;
}

// The part of the name before its last separator, else the working directory.
char *directoryOf(const char *fileName)
{
    const char *slash = strrchr(fileName, '/');
    const char *backslash = strrchr(fileName, '\\');
    const char *last = slash > backslash ? slash : backslash;
    if (last == fileName) return strDup("/");
    if (last) return strDupN(fileName, static_cast<int>(last - fileName));
    return getcwd(nullptr, 0);
}

int newConfig(const char *fileName, int options, ConfigFile **config)
{
    ConfigFile *made = configCreate(options);
    if (!made) return CONFIG_OUT_OF_MEMORY;
    made->fileName = strDup(fileName);
    made->directory = directoryOf(fileName);
    if (!made->fileName || !made->directory) {
        configRelease(&made);
        return CONFIG_OUT_OF_MEMORY;
    }
    *config = made;
    return CONFIG_OK;
}

// Parses a buffer that the configuration adopts (in place) or releases (copying).
int parseAdopted(ConfigFile *config, char *buffer)
{
    if (config->copying) {
        int rc = configParseBuffer(config, buffer, false);
        free(buffer);
        return rc;
    }
    config->text = buffer;
    config->readOnly = 1;
    return configParseBuffer(config, buffer, true);
}

} // namespace

int configLoad(const char *fileName, int options, ConfigFile **config)
{
    if (!config) return CONFIG_BAD_PARAMETER;
    *config = nullptr;
    if (!fileName || !*fileName) return CONFIG_BAD_PARAMETER;

    int rc = CONFIG_FILE_NOT_FOUND;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char *buffer = nullptr;
        int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            rc = CONFIG_FILE_NOT_FOUND;
        } else {
            rc = readOpenFile(fd, &buffer);
            close(fd);
        }
        if (rc == CONFIG_FILE_NOT_FOUND && (options & CONFIG_LOAD_CREATE))
            return newConfig(fileName, options, config);
        if (rc == CONFIG_OUT_OF_MEMORY) return rc;
        if (rc != CONFIG_OK) continue;

        ConfigFile *made = nullptr;
        rc = newConfig(fileName, options, &made);
        if (rc != CONFIG_OK) {
            free(buffer);
            return rc;
        }
        rc = parseAdopted(made, buffer);
        if (rc != CONFIG_OK) {
            configRelease(&made);
            return rc;
        }
        if (!made->copying) {
            int listDefaults = 0;
            configBool(made, "ConfigHelp", "ListDefaults", &listDefaults, 0);
            made->logDefaults = listDefaults;
        }
        *config = made;
        return CONFIG_OK;
    }
    return rc;
}

int configParse(ConfigFile *config, const char *text)
{
    if (!config || !text || !*text) return CONFIG_BAD_PARAMETER;
    if (!config->copying && config->readOnly) return CONFIG_READ_ONLY;
    char *buffer = strDup(text);
    if (!buffer) return CONFIG_OUT_OF_MEMORY;
    return parseAdopted(config, buffer);
}
