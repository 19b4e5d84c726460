/* load_test.cpp - loading configuration files: missing, empty and unreadable files, the create
 * and copy options, ListDefaults, a file locked by another writer, and bytes no text has. */
#include "config_fixture.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace
{

TEST(ConfigLoad, ReadsAFileInPlace)
{
    TempDir dir;
    std::string file = dir.write("alert.cfg", "[Default]\r\nPort=25\r\n[Task]\r\nServer=s:1\r\n"
                                              "Empty=\r\n");
    // Seeding the pointer with a non-null junk value shows that the load overwrites it.
    ConfigFile *config = reinterpret_cast<ConfigFile *>(1);
    ASSERT_EQ(configLoad(file.c_str(), 0, &config), CONFIG_OK);
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config->fileName, file.c_str());
    EXPECT_EQ(config->directory, dir.path);
    EXPECT_TRUE(config->readOnly);
    EXPECT_FALSE(config->logDefaults);
    // Section and key lookups ignore case, and Port is found in [Task] through the Default
    // section.
    EXPECT_EQ(readString(config, "task", "server"), "s:1");
    EXPECT_EQ(readString(config, "Task", "Port"), "25");
    // In the in-place form an empty value reads as an empty string; the copying load below returns
    // the default "x" instead.
    EXPECT_EQ(readString(config, "Task", "Empty", "x"), "");
    // The in-place configuration is read-only, so both a further parse and an override are refused
    // and the value stays "s:1".
    EXPECT_EQ(configParse(config, "[More]"), CONFIG_READ_ONLY);
    EXPECT_EQ(configOverride(config, "Task", "Server", "t:2"), CONFIG_READ_ONLY);
    EXPECT_EQ(readString(config, "Task", "Server"), "s:1");
    configRelease(&config);

    ASSERT_EQ(configLoad(file.c_str(), CONFIG_LOAD_COPY, &config), CONFIG_OK);
    EXPECT_FALSE(config->readOnly);
    EXPECT_EQ(readString(config, "Task", "Empty", "x"), "x");
    configRelease(&config);
}

TEST(ConfigLoad, DirectoryIsTheWorkingDirectoryForAPlainName)
{
    TempDir dir;
    dir.write("plain.cfg", "[S]\nk=v\n");
    char *previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ConfigFile *config = nullptr;
    int rc = configLoad("plain.cfg", 0, &config);
    // The working directory is restored before the ASSERT, so a failed load cannot leave later
    // tests in the temporary directory.
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    ASSERT_EQ(rc, CONFIG_OK);
    EXPECT_EQ(std::string(config->directory), dir.path);
    configRelease(&config);

    // For a file at the root the directory is "/", and for a path with backslashes it is the part
    // before the last backslash.
    ASSERT_EQ(configLoad("/nonexistent-root-file.cfg", CONFIG_LOAD_CREATE, &config), CONFIG_OK);
    EXPECT_STREQ(config->directory, "/");
    configRelease(&config);

    ASSERT_EQ(configLoad("C:\\alert\\win.cfg", CONFIG_LOAD_CREATE, &config), CONFIG_OK);
    EXPECT_STREQ(config->directory, "C:\\alert");
    configRelease(&config);
}

TEST(ConfigLoad, MissingEmptyAndUnreadableFiles)
{
    TempDir dir;
    std::string empty = dir.write("empty.cfg", "");
    std::string missing = dir.pathOf("missing.cfg");
    struct Case {
        std::string file;
        int options;
        int expected;
    };
    // An empty file counts as not found, and a directory opens but fails to read as a file; each
    // failure also sets the seeded pointer to null.
    const Case cases[] = {
        {missing, 0, CONFIG_FILE_NOT_FOUND},
        {missing, CONFIG_LOAD_COPY, CONFIG_FILE_NOT_FOUND},
        {empty, 0, CONFIG_FILE_NOT_FOUND},
        {dir.path, 0, CONFIG_BAD_PARAMETER}, // opens but cannot be read as a file
        {"", 0, CONFIG_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        ConfigFile *config = reinterpret_cast<ConfigFile *>(1);
        EXPECT_EQ(configLoad(c.file.c_str(), c.options, &config), c.expected) << c.file;
        EXPECT_EQ(config, nullptr) << c.file;
    }
    ConfigFile *config = nullptr;
    EXPECT_EQ(configLoad(nullptr, 0, &config), CONFIG_BAD_PARAMETER);
    EXPECT_EQ(configLoad(missing.c_str(), 0, nullptr), CONFIG_BAD_PARAMETER);

    // CONFIG_LOAD_CREATE turns a missing or empty file into a configuration with no sections whose
    // file name is still recorded.
    for (const std::string &file : {missing, empty}) {
        ASSERT_EQ(configLoad(file.c_str(), CONFIG_LOAD_CREATE, &config), CONFIG_OK) << file;
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->sections, nullptr);
        EXPECT_STREQ(config->fileName, file.c_str());
        EXPECT_EQ(readString(config, "S", "k", "dflt"), "dflt");
        // Nothing was parsed in place yet, so text may still be added.
        EXPECT_EQ(configParse(config, "[S]\nk=v"), CONFIG_OK);
        EXPECT_EQ(readString(config, "S", "k"), "v");
        configRelease(&config);
    }
}

TEST(ConfigLoad, ListDefaultsIsReadAfterTheInPlaceLoadOnly)
{
    TempDir dir;
    // ListDefaults=on in [ConfigHelp] turns on a log line each time a key falls back to the
    // default section.
    std::string file = dir.write("help.cfg", "[ConfigHelp]\nListDefaults=on\n[Default]\nA=1\n"
                                             "[Task]\n");
    ConfigFile *config = nullptr;
    ASSERT_EQ(configLoad(file.c_str(), 0, &config), CONFIG_OK);
    EXPECT_TRUE(config->logDefaults);
    {
        LogCapture log;
        EXPECT_EQ(readString(config, "Task", "a"), "1");
        EXPECT_EQ(log.lines, std::vector<std::string>{"Using a from default section\n"});
    }
    configRelease(&config);

    // With the copying load the setting is not applied, so no fallback is logged.
    ASSERT_EQ(configLoad(file.c_str(), CONFIG_LOAD_COPY, &config), CONFIG_OK);
    EXPECT_FALSE(config->logDefaults);
    configRelease(&config);
}

TEST(ConfigLoad, AFileLockedByAnotherWriterIsStillRead)
{
    TempDir dir;
    std::string file = dir.write("locked.cfg", "[S]\nk=v\n");
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // An open-file-description lock conflicts with our record lock even in this process.
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed lock fields give a start of 0 and a length of 0, so the write lock covers the
    // whole file.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    ConfigFile *config = nullptr;
    EXPECT_EQ(configLoad(file.c_str(), 0, &config), CONFIG_OK);
    EXPECT_EQ(readString(config, "S", "k"), "v");
    configRelease(&config);
    close(fd);
}

TEST(ConfigLoad, TextEndsAtTheFirstNulAndGarbageIsSafe)
{
    TempDir dir;
    // The length of 20 keeps the NUL and the text after it in the file, so the reader itself must
    // stop at the NUL.
    std::string withNul("[S]\nk=ab\0cd\nj=after\n", 20);
    std::string file = dir.write("nul.cfg", withNul);
    for (int options : kBothForms) {
        ConfigFile *config = nullptr;
        ASSERT_EQ(configLoad(file.c_str(), options, &config), CONFIG_OK);
        EXPECT_EQ(readString(config, "S", "k"), "ab");
        EXPECT_EQ(readString(config, "S", "j"), "<none>");
        configRelease(&config);
    }

    // Every byte value, NUL included, shuffled, then a configuration after a late NUL-free run.
    std::string garbage;
    // A linear congruential step with a fixed seed makes the 32 KiB of garbage the same on every
    // run; each byte is bits 16 to 23 of the state.
    unsigned state = 99;
    for (int i = 0; i < 32 * 1024; ++i) {
        state = state * 1103515245u + 12345u;
        garbage += static_cast<char>(state >> 16);
    }
    std::string onlyComments = "// one\r\n\r\n//two\n";
    // The three files are random bytes, comments only, and a 100 KiB value followed by a 100 KiB
    // run of '=' with no line end.
    std::string files[] = {dir.write("garbage.cfg", garbage),
                           dir.write("comments.cfg", onlyComments),
                           dir.write("long.cfg", "[S]\nk=" + std::string(100 * 1024, 'v') + "\n" +
                                                     std::string(100 * 1024, '='))};
    for (const auto &f : files) {
        for (int options : kBothForms) {
            ConfigFile *config = nullptr;
            ASSERT_EQ(configLoad(f.c_str(), options, &config), CONFIG_OK) << f;
            int port = 7;
            // The key is missing in every file, so configLong writes the default 8 over the seeded
            // 7.
            configLong(config, "S", "missing", &port, 8);
            EXPECT_EQ(port, 8) << f;
            configRelease(&config);
        }
    }
    ConfigFile *config = nullptr;
    ASSERT_EQ(configLoad(files[1].c_str(), 0, &config), CONFIG_OK);
    EXPECT_EQ(config->sections, nullptr);
    // The comments-only file yields no sections and two trailing comments; the empty line between
    // them is not counted.
    EXPECT_EQ(config->trailingComments.count, 2);
    EXPECT_EQ(readString(config, "Default", "k"), "<none>");
    configRelease(&config);
}

} // namespace
