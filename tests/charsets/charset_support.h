// Shared by the character-set tests: temporary directories, the unpacked tables of this test
// process, and a convertCharset wrapper that keeps "no output" apart from "empty output".
#ifndef TESTS_CHARSETS_CHARSET_SUPPORT_H
#define TESTS_CHARSETS_CHARSET_SUPPORT_H

#include "charsets/charsets.h"

#include <string>
#include <vector>

namespace charset_test
{

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The names of the regular files in the directory, sorted.
    std::vector<std::string> files() const;

  private:
    std::string path_;
};

// Runs the scope's code with another current directory.
class ChangeDir
{
  public:
    explicit ChangeDir(const std::string &path);
    ~ChangeDir();

  private:
    std::string previous_;
};

// The directory where this process unpacked the table archive (done once per process).
const std::string &tablesDir();
// A context reading tables from dir (tablesDir() by default); released at the end.
struct Context {
    explicit Context(const std::string &dir = tablesDir());
    ~Context();
    ConversionContext *get() const { return context; }
    ConversionContext *context;
};

struct Result {
    int code;
    bool produced; // the output pointer was written
    std::string bytes;
};

// convertCharset on an input held in a heap block of exactly its size, so that ASan sees
// any read past its end.
Result convert(int source, int target, const std::string &input, const ConversionContext *context);
Result convert(int source, int target, const std::string &input);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// UCS-2 (low byte first) of a list of code units.
std::string ucs2(std::initializer_list<unsigned> units);

} // namespace charset_test

#endif
