// Helpers of the character-set tests (see charset_support.h).
#include "charset_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace charset_test
{

TempDir::TempDir()
{
    // mkdtemp rewrites the six trailing X characters in place, so the pattern has to be a writable
    // array rather than a string literal.
    char pattern[] = "/tmp/charsets-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // After a failed mkdtemp the test is marked failed and carries on in /tmp; the destructor
    // recognises that path and removes nothing.
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    if (path_ == "/tmp") return;
    // FTW_DEPTH reports a directory's contents before the directory itself, so remove() always
    // meets an emptied directory. FTW_PHYS removes symbolic links instead of following them. A
    // non-zero return from remove() ends the walk early.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> TempDir::files() const
{
    std::vector<std::string> names;
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr) return names;
    // readdir also returns ".", ".." and subdirectories, and the stat check drops them. Because
    // stat follows links, a link to a regular file is listed too.
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat status;
        if (stat(file(name).c_str(), &status) == 0 && S_ISREG(status.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

ChangeDir::ChangeDir(const std::string &path)
{
    char buffer[4096];
    // If the current directory does not fit the 4096-byte buffer, getcwd fails and "/" is
    // remembered instead.
    previous_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
    EXPECT_EQ(chdir(path.c_str()), 0) << path;
}

ChangeDir::~ChangeDir()
{
    if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
}

const std::string &tablesDir()
{
    // Unpacked once per test process by the code under test itself; never removed while the
    // process runs, removed at exit.
    static TempDir *dir = [] {
        auto *made = new TempDir();
        // The fresh directory is the current one while ensureCharsetTables runs, so what it
        // unpacks lands there. The heap TempDir is deleted only by the atexit handler, which can
        // name the static dir without capturing it.
        ChangeDir here(made->path());
        ensureCharsetTables();
        std::atexit([] { delete dir; });
        return made;
    }();
    return dir->path();
}

Context::Context(const std::string &dir) : context(conversionContextCreate(dir.c_str())) {}

Context::~Context()
{
    conversionContextFree(&context);
}

Result convert(int source, int target, const std::string &input, const ConversionContext *context)
{
    // The copy has exactly input.size() bytes and no terminating NUL, so any read past the end
    // leaves the block. An empty input still gets one byte, so a valid pointer is passed.
    std::unique_ptr<char[]> exact(new char[input.size() ? input.size() : 1]);
    memcpy(exact.get(), input.data(), input.size());
    char *output = nullptr;
    // Starting at -1 lets the check below prove that convertCharset wrote 0 when it gave no
    // output.
    int length = -1;
    Result r{};
    r.code = convertCharset(source, target, exact.get(), static_cast<int>(input.size()), &output,
                            &length, context);
    // This keeps a null output apart from a non-null empty one, which bytes alone cannot show.
    r.produced = output != nullptr;
    if (output) {
        r.bytes.assign(output, static_cast<size_t>(length));
        EXPECT_EQ(output[length], '\0') << "output is not NUL-terminated";
        free(output);
    } else {
        EXPECT_EQ(length, 0);
    }
    return r;
}

Result convert(int source, int target, const std::string &input)
{
    Context context;
    return convert(source, target, input, context.get());
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ucs2(std::initializer_list<unsigned> units)
{
    std::string s;
    for (unsigned u : units) {
        // Low byte first, so 0x20AC gives "\xAC\x20"; bits above the sixteenth are dropped.
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>(u >> 8);
    }
    return s;
}

} // namespace charset_test
