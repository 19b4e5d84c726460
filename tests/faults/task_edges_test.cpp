// Task creation and the working directory at their edges, through the module: a search server
// key written empty, and the attachment work files a crash can leave behind.
#include "module_fixture.h"
#include "tool_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace
{
using searchtest::successAnswer;

// TMPDIR for one test, put back as it was afterwards.
struct TemporaryFolder {
    std::string old;
    bool had;
    explicit TemporaryFolder(const std::string &folder)
    {
        const char *was = getenv("TMPDIR");
        had = was != nullptr;
        if (had) old = was;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolder()
    {
        if (had)
            setenv("TMPDIR", old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

// One agent who asks for the document, a web server that serves it, and a relay.
struct AttachmentRoad {
    searchtest::SearchServer search;
    peers::TcpPeer web{[](peers::PeerConnection &c) {
        c.readHttpRequest();
        c.send("HTTP/1.0 200 OK\r\n\r\nattachment body");
        c.close();
    }};
    peers::SmtpPeer smtp;
    AttachmentRoad()
    {
        search.answer(
            successAnswer({{"ann", "ann@example.org", "Ann", "t", "<attachment>on</attachment>"}}));
    }
};

class TaskEdges : public faults::ModuleFixture
{
  protected:
    // The task that attaches the road's document.
    int createAttaching(AttachmentRoad &road)
    {
        snprintf(reference, sizeof reference, "http://127.0.0.1:%d/doc.pdf", road.web.port());
        return create(road.search.port(), road.smtp.port(), {{"ATTACHFILEFROMREFERENCE", "on"}});
    }
    // Creates the task from the section text loaded from a file as the host loads it (an
    // empty value stays present), keeping every line it logs.
    int createFrom(const std::string &section)
    {
        destroy();
        write("task.cfg", "[Task]\n" + section);
        ConfigFile *config = nullptr;
        if (configLoad((dir + "/task.cfg").c_str(), 0, &config) != CONFIG_OK) return 1;
        int result = table->createTask(host.context(), &task, "Task", config);
        configRelease(&config);
        return result;
    }
    std::string requiredKeys() const
    {
        return "SMTPSERVER=127.0.0.1\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=Alert\n"
               "Template=" + dir + "/mail.txt\nATTACHMENTTemplate=" + dir + "/attach.txt\n";
    }
    // Configuring lines that contain text, as "level|text".
    std::vector<std::string> configuringLines(const std::string &text)
    {
        std::vector<std::string> found;
        for (const testhost::LogLine &line : host.recorder().lines)
            if (line.slot == 5 && line.text.find(text) != std::string::npos)
                found.push_back(std::to_string(line.level) + "|" + line.text);
        return found;
    }
    static void makeOld(const std::string &name)
    {
        struct timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    static bool exists(const std::string &name)
    {
        struct stat info;
        return lstat(name.c_str(), &info) == 0;
    }
};
} // namespace

// A key that is there with an empty value is a value given, and a malformed one: the other
// key is not consulted. Only when neither is there is the parameter missing.
TEST_F(TaskEdges, EmptySearchServerKeyIsMalformedNotMissing)
{
    const struct Case {
        const char *keys;
        const char *line;
    } cases[] = {
        {"KOVASERVER=\nSUIR=127.0.0.1:9000\n", "4|KOVAServer parameter malformed: ''\n"},
        {"KOVASERVER=\"\"\n", "4|KOVAServer parameter malformed: ''\n"},
        {"SUIR=\n", "4|KOVAServer parameter malformed: ''\n"},
        {"", "4|KOVAServer parameter missing\n"},
        {"SUIR=127.0.0.1:9000\n", "2|Set to KOVAServer 127.0.0.1:9000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        host.clearLines();
        EXPECT_EQ(createFrom(requiredKeys() + c.keys), c.line[0] == '4' ? -4 : 0);
        EXPECT_EQ(configuringLines("KOVAServer"), std::vector<std::string>{c.line});
    }
}

// Work files a crash left are removed at task creation once older than a day, each with a
// line: those in the temporary folder, where they are made, and those earlier versions left in
// the working directory. Links, folders, other names and young files are never touched.
TEST_F(TaskEdges, OnlyStaleWorkFilesAreRemovedAtTaskCreation)
{
    const std::string tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    TemporaryFolder folder(tmp);
    for (const char *name :
         {"tmp/alert-base64-Tmp123", "tmp/alert-base64-Tmp456", "alert-base64-Abc123",
          "alert-base64-Def456", "alert-base64-old", "alert-base64-Abc1234", "notes.txt"})
        write(name, "left over\n");
    ASSERT_EQ(symlink("notes.txt", "alert-base64-Lnk789"), 0);
    ASSERT_EQ(mkdir("alert-base64-Dir000", 0700), 0);
    for (const char *name :
         {"tmp/alert-base64-Tmp123", "alert-base64-Abc123", "alert-base64-old",
          "alert-base64-Abc1234", "notes.txt", "alert-base64-Lnk789", "alert-base64-Dir000"})
        makeOld(name);

    host.clearLines();
    ASSERT_EQ(createFrom(requiredKeys() + "KOVASERVER=127.0.0.1:9000\n"), 0);
    EXPECT_EQ(configuringLines("work file"),
              (std::vector<std::string>{
                  "2|Removed work file " + tmp + "/alert-base64-Tmp123 left by an earlier run.\n",
                  "2|Removed work file alert-base64-Abc123 left by an earlier run.\n"}));
    EXPECT_FALSE(exists("alert-base64-Abc123"));
    EXPECT_FALSE(exists("tmp/alert-base64-Tmp123"));
    for (const char *name :
         {"tmp/alert-base64-Tmp456", "alert-base64-Def456", "alert-base64-old",
          "alert-base64-Abc1234", "notes.txt", "alert-base64-Lnk789", "alert-base64-Dir000"})
        EXPECT_TRUE(exists(name)) << name;

    host.clearLines();
    ASSERT_EQ(createFrom(requiredKeys() + "KOVASERVER=127.0.0.1:9000\n"), 0);
    EXPECT_TRUE(configuringLines("work file").empty());
}

// A work file that cannot be made (the temporary folder is gone) leaves the document off the
// mail, which goes with the plain template, and the line names the work file and the system's
// reason instead of "out of memory".
TEST_F(TaskEdges, AnAttachmentWhoseWorkFileCannotBeMadeSaysWhy)
{
    const std::string gone = dir + "/gone";
    TemporaryFolder folder(gone);
    AttachmentRoad road;
    peers::SmtpPeer &smtp = road.smtp;
    ASSERT_EQ(createAttaching(road), 0);
    process();
    EXPECT_EQ(countStartingWith("Warning, no attachment for ann: work file " + gone +
                                "/alert-base64-XXXXXX could not be made: No such file or "
                                "directory.\n"),
              1);
    EXPECT_EQ(countStartingWith("Warning, no attachment for ann: out of memory"), 0);
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].find("YXR0YWNobWVudCBib2R5"), std::string::npos);
    EXPECT_NE(smtp.messages()[0].find("Dear ann"), std::string::npos) << smtp.messages()[0];
}

// A work file of the former fixed name, or of the current form, left by a crash blocks no
// attachment: each encoding gets a name of its own and leaves nothing behind.
TEST_F(TaskEdges, LeftoverWorkFilesNeverStripAnAttachment)
{
    write("doc.pdf.base64", "left by a crash\n");
    write("alert-base64-Xyz999", "left by a crash\n");
    AttachmentRoad road;
    peers::SmtpPeer &smtp = road.smtp;
    ASSERT_EQ(createAttaching(road), 0);
    for (int call = 0; call < 2; call++) {
        process();
        ASSERT_EQ(smtp.messages().size(), (size_t)call + 1);
        EXPECT_NE(smtp.messages().back().find("YXR0YWNobWVudCBib2R5"), std::string::npos)
            << smtp.messages().back();
    }
    EXPECT_EQ(listFiles(dir), (std::vector<std::string>{"alert-base64-Xyz999", "attach.txt",
                                                        "doc.pdf.base64", "mail.txt"}));
}
