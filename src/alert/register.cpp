/* register.cpp - the plug-in's three exports: registration with the host and the
 * process-wide start and stop of the socket library. */
#include "alert/alert.h"
#include "net/net.h"

#include <mutex>

// Marks the extern "C" functions below as visible exports of the plug-in, even where other symbols
// are hidden.
#define ALERT_EXPORT __attribute__((visibility("default")))

// Stays null until fnHubRegisterModules gets a table from the host; it is not set when the host
// passes no services or no table.
HostServices *alertHost = nullptr;

namespace {
std::mutex startLock;
bool started = false;
} // namespace

extern "C" {

ALERT_EXPORT void fnHubRegisterModules(HostServices *services)
{
    // Without allocateTable there is no table to fill, so nothing is registered.
    if (services == nullptr || services->allocateTable == nullptr) return;
    ModuleEntryTable *table = nullptr;
    if (services->allocateTable(&table) != 0 || table == nullptr) return;
    table->info = alertInfo;
    table->initialise = alertInitialise;
    table->release = alertRelease;
    table->createTask = alertCreateTask;
    table->nextTask = alertNextTask;
    table->process = alertProcess;
    table->statistics = alertStatistics;
    table->destroyTask = alertDestroyTask;
    table->command = alertCommand;
    alertHost = services;
    if (services->registerModule != nullptr) services->registerModule(table);
}

ALERT_EXPORT int quillonInit(void)
{
    // The lock makes concurrent first calls run netStartup once. Later calls return 0 without
    // starting again, and quillonShutDown leaves started set.
    std::lock_guard<std::mutex> guard(startLock);
    if (started) return 0;
    started = true;
    return netStartup();
}

ALERT_EXPORT int quillonShutDown(void)
{
    return netShutdown();
}

} // extern "C"
