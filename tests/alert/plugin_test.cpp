// The real plug-in: its dynamic symbol table exports the three entry points and nothing else
// of ours, and a host can load it and drive a task through it.
#include "host/host.h"
#include "peers/smtp_peer.h"
#include "search_server.h"
#include "support/files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <set>
#include <stdio.h>
#include <string>

namespace {
std::set<std::string> exportedFunctions(const std::string &path)
{
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", address, type, name) == 3 && (type[0] == 'T' || type[0] == 'D' || type[0] == 'B'))
            names.insert(name);
    }
    pclose(pipe);
    return names;
}
} // namespace

TEST(Plugin, ExportsOnlyTheThreeEntryPoints)
{
    std::set<std::string> names = exportedFunctions(ALERT_MODULE_PATH);
    EXPECT_EQ(names, (std::set<std::string>{"fnHubRegisterModules", "quillonInit", "quillonShutDown"}));
}

TEST(Plugin, LoadsAndRegistersThroughDlopen)
{
    void *handle = dlopen(ALERT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto registerModules = reinterpret_cast<HubRegisterModulesFn>(dlsym(handle, "fnHubRegisterModules"));
    auto init = reinterpret_cast<QuillonInitFn>(dlsym(handle, "quillonInit"));
    auto shutDown = reinterpret_cast<QuillonShutDownFn>(dlsym(handle, "quillonShutDown"));
    ASSERT_TRUE(registerModules && init && shutDown);
    EXPECT_EQ(dlsym(handle, "alertProcess"), nullptr);

    static ModuleEntryTable table;
    static ModuleEntryTable *registered;
    HostServices services = {};
    services.allocateTable = [](ModuleEntryTable **out) { *out = &table; return 0; };
    services.registerModule = [](ModuleEntryTable *t) { registered = t; return 0; };
    registerModules(&services);
    ASSERT_EQ(registered, &table);
    char name[HOST_INFO_TEXT_SIZE], description[HOST_INFO_TEXT_SIZE], vendor[HOST_INFO_TEXT_SIZE];
    int32_t a, b, c, d;
    EXPECT_EQ(table.info(name, description, vendor, &a, &b, &c, &d), 0);
    EXPECT_STREQ(description, "Quillon  Alert Module");
    void *context = nullptr;
    EXPECT_EQ(table.initialise(&context), 0);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(table.release(&context), 0);
    EXPECT_EQ(shutDown(), 0);
    dlclose(handle);
}

TEST(Plugin, RunsADocumentEndToEnd)
{
    void *handle = dlopen(ALERT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto registerModules = reinterpret_cast<HubRegisterModulesFn>(dlsym(handle, "fnHubRegisterModules"));
    testhost::TestHost host;
    registerModules(host.services());
    ModuleEntryTable *table = host.recorder().registered;
    ASSERT_NE(table, nullptr);
    void *context = nullptr;
    ASSERT_EQ(table->initialise(&context), 0);

    searchtest::SearchServer search;
    peers::SmtpPeer smtp;
    search.answer(searchtest::successAnswer({{"ann", "ann@example.org", "Energy"}}));
    fileWriteAll("plugin_mail.txt", "Hello USERNAME, see ZNETITLE.", 29);
    std::string text = "[Task]\nKOVASERVER=127.0.0.1:" + std::to_string(search.port()) +
                       "\nSMTPSERVER=127.0.0.1\nSMTPPORT=" + std::to_string(smtp.port()) +
                       "\nSMTPSENDFROM=alerts@example.org\nSMTPSUBJECT=ZNETITLE\n"
                       "Template=plugin_mail.txt\nATTACHMENTTemplate=plugin_mail.txt\n"
                       "FIELDS=TITLE\nFIELDMAPPINGS=DRETITLE\n";
    ConfigFile *config = testhost::makeConfig(text);
    void *task = nullptr;
    ASSERT_EQ(table->createTask(context, &task, "Task", config), 0);
    host.recorder().fields["TITLE"] = {"Oil"};
    char title[] = "Oil news";
    DocumentRecord document = {};
    document.title = title;
    IndexCommand command = {HOST_COMMAND_PROCESS, &document};
    ProcessResult result = {};
    EXPECT_EQ(table->process(context, task, &command, &result), 0);
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_NE(smtp.messages()[0].find("Hello ann, see Oil news."), std::string::npos);
    EXPECT_EQ(search.parameter("Text"), "\"Oil\":DRETITLE");
    EXPECT_TRUE(host.logged("Creating Alert Mail for ann@example.org.\n"));

    table->destroyTask(context, &task);
    table->release(&context);
    configRelease(&config);
    fileRemove("plugin_mail.txt");
    dlclose(handle);
}
