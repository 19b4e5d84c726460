// File operations: whole-file reads and writes, record locks across processes, paths.
#include "support/filelock_internal.h"
#include "support/files.h"
#include "support/strops.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Each test gets its own fresh directory, made by mkdtemp in SetUp and removed again in TearDown.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX inside the buffer itself, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/alert-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const char *name) const { return dir + "/" + name; }
    std::string dir;
};

std::string slurp(const std::string &path)
{
    char *data = nullptr;
    int n = fileReadAll(path.c_str(), &data);
    // Uses the returned count rather than strlen, so zero bytes stay in the result; a null buffer
    // gives "".
    std::string out(data ? data : "", (size_t)n);
    free(data);
    return out;
}
} // namespace

TEST_F(FilesTest, ReadAllTreatsEmptyLikeMissingAndEndsWithTwoZeros)
{
    // A non-null dummy pointer, so the test can see that the read sets it to null.
    char *data = reinterpret_cast<char *>(1);
    EXPECT_EQ(fileReadAll(path("missing").c_str(), &data), 0);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(fileWriteAll(path("empty").c_str(), nullptr, 0), 1);
    EXPECT_EQ(fileReadAll(path("empty").c_str(), &data), 0);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(fileWriteAll(path("three").c_str(), "a\r\n", 3), 1);
    ASSERT_EQ(fileReadAll(path("three").c_str(), &data), 3);
    // Looks at 5 bytes: the 3 that were read plus two zero bytes placed after them.
    EXPECT_EQ(std::string(data, 5), std::string("a\r\n\0\0", 5));
    free(data);
    EXPECT_EQ(fileReadAll(nullptr, &data), 0);
}

TEST_F(FilesTest, WriteAllLeavesExactlyCountBytes)
{
    std::string p = path("f");
    ASSERT_EQ(fileWriteAll(p.c_str(), "a much longer text", 18), 1);
    // The shorter second write truncates the file rather than leaving the tail of the first.
    ASSERT_EQ(fileWriteAll(p.c_str(), "short", 5), 1);
    EXPECT_EQ(slurp(p), "short");
    std::string binary("x\0y", 3);
    ASSERT_EQ(fileWriteAll(p.c_str(), binary.data(), 3), 1);
    EXPECT_EQ(slurp(p), binary);
    // Null data with a nonzero count fails, yet the file is left empty afterwards.
    EXPECT_EQ(fileWriteAll(p.c_str(), nullptr, 4), 0);
    EXPECT_EQ(slurp(p), "");
    // A null path succeeds when there is nothing to write and fails as soon as there is.
    EXPECT_EQ(fileWriteAll(nullptr, "x", 0), 1);
    EXPECT_EQ(fileWriteAll(nullptr, "x", 1), 0);
    EXPECT_EQ(fileWriteAll(path("no/such/dir").c_str(), "x", 1), 0);
    ASSERT_EQ(fileWriteAllLocked(p.c_str(), "locked", 6), 1);
    EXPECT_EQ(slurp(p), "locked");
}

TEST_F(FilesTest, WrappersCheckTheirArguments)
{
    std::string p = path("x");
    EXPECT_EQ(fileExists(p.c_str()), -1);
    EXPECT_EQ(fileExists(nullptr), -1);
    EXPECT_EQ(fileExists(""), -1);
    fileWriteAll(p.c_str(), "12345", 5);
    EXPECT_EQ(fileExists(p.c_str()), 0);
    FILE *f = fileOpen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fgetc(f);
    // Measuring the size does not move the read position, which stays at 1 after the single fgetc.
    EXPECT_EQ(fileSize(f), 5);
    EXPECT_EQ(ftell(f), 1);
    EXPECT_EQ(fileClose(f), 0);
    EXPECT_EQ(fileClose(nullptr), -1);
    EXPECT_EQ(fileSize(nullptr), 0);
    EXPECT_EQ(fileOpen(nullptr, "rb"), nullptr);
    EXPECT_EQ(fileOpen(p.c_str(), nullptr), nullptr);
    // Removing reports 1 the first time and 0 once the file is gone.
    EXPECT_EQ(fileRemove(p.c_str()), 1);
    EXPECT_EQ(fileRemove(p.c_str()), 0);
    EXPECT_EQ(fileRemove(nullptr), 0);
    EXPECT_EQ(fileLock(nullptr), 0);
    EXPECT_EQ(fileUnlock(nullptr), 0);
}

TEST_F(FilesTest, LockKeepsASecondProcessOut)
{
    std::string p = path("locked");
    fileWriteAll(p.c_str(), "data", 4);
    FILE *f = fileOpen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fileLock(f), 1); // free: taken at the first attempt

    // The child opens its own FILE so that the lock request comes from a different process; _exit
    // hands the result back as the exit status without running the test framework's cleanup.
    auto childCanLock = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            FILE *other = fopen(p.c_str(), "r+b");
            _exit(other && fileLockAttempts(other, 2, 10000) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(childCanLock());
    ASSERT_EQ(fileUnlock(f), 1);
    EXPECT_TRUE(childCanLock());
    fileClose(f);
}

TEST_F(FilesTest, Paths)
{
    struct Case {
        const char *dir, *name, *out;
    } cases[] = {
        {"a/", "\\b", "a/b"}, {"a", "b", "a/b"}, {"a\\", "/b", "a\\b"}, {"a", "/b", "a/b"},
    };
    for (const Case &c : cases) {
        char *joined = joinPath(c.dir, c.name);
        EXPECT_STREQ(joined, c.out);
        free(joined);
    }
    EXPECT_EQ(joinPath(nullptr, "b"), nullptr);

    char *drive, *directory, *base, *extension;
    // The extension starts at the last dot, so "report.v2.pdf" splits into "report.v2" and ".pdf";
    // a path of this form has an empty drive.
    ASSERT_EQ(splitPath("/srv/docs/report.v2.pdf", &drive, &directory, &base, &extension), 1);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(directory, "/srv/docs/");
    EXPECT_STREQ(base, "report.v2");
    EXPECT_STREQ(extension, ".pdf");
    free(drive), free(directory), free(base), free(extension);
    EXPECT_EQ(splitPath(nullptr, &drive, &directory, &base, &extension), 0);
    // On failure the outputs are set to null.
    EXPECT_EQ(base, nullptr);
}

TEST_F(FilesTest, MakeDirsCreatesEveryComponent)
{
    // Mixed separators and a trailing slash must still create all three levels.
    std::string chain = path("a/b\\c/");
    EXPECT_EQ(makeDirs(chain.c_str()), 1);
    EXPECT_EQ(dirExists(path("a").c_str()), 1);
    EXPECT_EQ(dirExists(path("a/b").c_str()), 1);
    EXPECT_EQ(dirExists(path("a/b/c").c_str()), 1);
    // Running it again on directories that already exist still succeeds, as does a path made only
    // of separators.
    EXPECT_EQ(makeDirs(chain.c_str()), 1);
    EXPECT_EQ(makeDirs("///"), 1);
    EXPECT_EQ(makeDirs(""), 0);
    EXPECT_EQ(makeDirs(nullptr), 0);
    EXPECT_EQ(dirExists(nullptr), 0);
    char cwd[4096];
    // On success it returns the buffer that was passed in, filled with an absolute path.
    EXPECT_EQ(currentDirectory(cwd, sizeof cwd), cwd);
    EXPECT_EQ(cwd[0], '/');
}
