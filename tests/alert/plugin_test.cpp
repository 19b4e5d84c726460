// The real plug-in: its dynamic symbol table exports the three entry points and nothing else
// of ours, and a host can load it and drive a task through it.
#include "host/host.h"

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
