/* config_fixture.h - what the configuration tests share: a capture of the library log, a
 * configuration parsed from text, and temporary files. */
#ifndef ALERT_TESTS_CONFIG_FIXTURE_H
#define ALERT_TESTS_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "support/liblog.h"

// The in-place parse and the copying parse, for tests that run on both.
constexpr int kBothForms[] = {0, CONFIG_LOAD_COPY};

// Collects every library log line (with its line feed) while alive.
class LogCapture
{
  public:
    LogCapture() { libLogSetCallback(&LogCapture::take, this); }
    ~LogCapture() { libLogSetCallback(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines;

  private:
    static void take(const char *line, void *context)
    {
        static_cast<LogCapture *>(context)->lines.emplace_back(line);
    }
};

// A configuration parsed from text, released (with its listing) when the holder goes.
struct ParsedConfig {
    ConfigFile *config = nullptr;
    ParsedConfig(const std::string &text, int options = 0)
    {
        config = configCreate(options);
        EXPECT_NE(config, nullptr);
        EXPECT_EQ(configParse(config, text.c_str()), 0);
    }
    ~ParsedConfig() { configRelease(&config); }
    ParsedConfig(const ParsedConfig &) = delete;
    ParsedConfig &operator=(const ParsedConfig &) = delete;
    operator ConfigFile *() const { return config; }
};

// The value that configString reads, "<none>" when it gives null.
inline std::string readString(ConfigFile *config, const char *section, const char *key,
                              const char *defaultValue = nullptr)
{
    char *value = nullptr;
    configString(config, section, key, &value, defaultValue);
    std::string result = value ? value : "<none>";
    free(value);
    return result;
}

// A file in a fresh temporary directory, removed with the directory.
class TempDir
{
  public:
    TempDir()
    {
        char pattern[] = "/tmp/configtest.XXXXXX";
        char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "/tmp";
    }
    ~TempDir()
    {
        for (const auto &f : files)
            unlink(f.c_str());
        rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string write(const std::string &name, const std::string &content)
    {
        std::string file = path + "/" + name;
        FILE *out = fopen(file.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        if (out) {
            fwrite(content.data(), 1, content.size(), out);
            fclose(out);
        }
        files.push_back(file);
        return file;
    }
    std::string pathOf(const std::string &name) const { return path + "/" + name; }

    std::string path;

  private:
    std::vector<std::string> files;
};

#endif
