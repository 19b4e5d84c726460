// libFuzzer target: any byte string as the host's --state file. A text that reads is written
// back as the host writes it and reads again to the same entries, each with non-negative
// counts; one that does not read gives an error and takes no entry at all.
#include "alerthost.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

bool sameProgress(const HostInputProgress &a, const HostInputProgress &b)
{
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.readOffset == b.readOffset && a.readLine == b.readLine && a.doneBefore == b.doneBefore;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    HostState state;
    std::string error;
    if (!hostStateRead(&state, text, &error)) {
        if (error.empty() || !state.kept.empty()) std::abort();
        return 0;
    }
    HostState again;
    if (!hostStateRead(&again, hostStateText(state), &error) ||
        again.kept.size() != state.kept.size())
        std::abort();
    for (size_t i = 0; i < state.kept.size(); i++) {
        HostInputProgress first, second;
        if (!hostStateEntry(state.kept[i], &first) || !hostStateEntry(again.kept[i], &second) ||
            !sameProgress(first, second) || first.size < 0 || first.readOffset < 0 ||
            first.readLine < 0)
            std::abort();
        for (int64_t done : first.doneBefore)
            if (done < 0) std::abort();
    }
    return 0;
}
