// A trace provider in its own process, for the trace session tests.
//
//   trace_emit <control-guid> <event-guid> <count> <tag> [--wait-disable] [--flush <session name>]
//              [--stop-following]
//
// Registers the provider, prints "registered", waits (bounded) until a session enables it, sends <count> events
// and prints "sent". Event i has three fields: the tag, i as decimal text, and (i * 613) % 3001 bytes of a
// pattern made from tag and i, so a reader can tell any damaged or mixed-up record. With --wait-disable it then
// waits until no session enables it and prints "disabled". With --flush it asks the session for a flush and
// prints "flush=<code>". With --stop-following it stops following session changes once enabled, prints "stopped"
// before it sends, and last waits until its input ends. Exit codes: 0 done, 2 not enabled in time, 3 an event
// failed, 4 bad arguments, 5 not disabled in time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceProvider.h"
#include "platform/trace/TraceSession.h"

namespace {

using namespace platform::trace;

constexpr auto kBound = std::chrono::seconds(30);

std::mutex g_lock;
std::condition_variable g_changed;
TRACEHANDLE g_logger = 0;
bool g_enabled = false;

std::uint32_t Control(std::uint32_t code, void*, std::uint32_t*, void* buffer) {
    const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    std::scoped_lock lock(g_lock);
    g_logger = logger;
    g_enabled = code == WMI_ENABLE_EVENTS;
    g_changed.notify_all();
    return 0;
}

std::string Pattern(const std::string& tag, unsigned index) {
    std::string text((index * 613u) % 3001u, '\0');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (k + index + tag.size()) % 26);
    return text;
}

void Say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 4;
    const auto control = GuidFromString(argv[1]);
    const auto eventClass = GuidFromString(argv[2]);
    const unsigned count = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const std::string tag = argv[4];
    bool waitDisable = false;
    bool stopFollowing = false;
    const char* flushSession = nullptr;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait-disable") == 0) {
            waitDisable = true;
        } else if (std::strcmp(argv[i], "--stop-following") == 0) {
            stopFollowing = true;
        } else if (std::strcmp(argv[i], "--flush") == 0 && i + 1 < argc) {
            flushSession = argv[++i];
        } else {
            return 4;
        }
    }
    if (!control || !eventClass) return 4;

    TRACEHANDLE registration = 0;
    TRACE_GUID_REGISTRATION classes{&*eventClass, nullptr};
    if (RegisterTraceGuidsW(&Control, nullptr, &*control, 1, &classes, nullptr, nullptr, &registration) != 0) {
        return 4;
    }
    Say("registered");
    TRACEHANDLE logger = 0;
    {
        std::unique_lock lock(g_lock);
        if (!g_changed.wait_for(lock, kBound, [] { return g_enabled; })) return 2;
        logger = g_logger;
    }
    if (stopFollowing) {
        StopFollowingSessionChanges();
        Say("stopped");
    }

    int result = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        const std::string pattern = Pattern(tag, i);
        struct {
            EVENT_TRACE_HEADER header;
            MOF_FIELD fields[3];
        } event{};
        event.header.Size = sizeof(event);
        event.header.Class.Type = 1;
        event.header.Class.Level = 4;
        event.header.Class.Version = 6;
        event.header.Guid = *eventClass;
        event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
        event.fields[0] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(tag.data()), static_cast<std::uint32_t>(tag.size()), 0};
        event.fields[1] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(index.data()), static_cast<std::uint32_t>(index.size()), 0};
        event.fields[2] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(pattern.data()), static_cast<std::uint32_t>(pattern.size()), 0};
        if (TraceEvent(logger, &event.header) != 0) result = 3;
    }
    Say("sent");

    if (flushSession != nullptr) {
        const std::string line = "flush=" + std::to_string(FlushTraceSession(platform::Utf8ToWide(flushSession)));
        Say(line.c_str());
    }
    if (waitDisable) {
        std::unique_lock lock(g_lock);
        if (!g_changed.wait_for(lock, kBound, [] { return !g_enabled; })) return 5;
        Say("disabled");
    }
    if (stopFollowing) {
        while (std::getchar() != EOF) {
        }
    }
    UnregisterTraceGuids(registration);
    return result;
}
