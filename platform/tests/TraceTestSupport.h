#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TraceProvider.h"
#include "platform/TraceRecord.h"
#include "platform/TraceSession.h"
#include "platform/UniqueFd.h"

// Helpers shared by the trace tests.
namespace platform::trace::testing {

inline constexpr int kBoundMs = 30000;

inline GUID MakeGuid(std::uint32_t first) {
    GUID guid;
    guid.Data1 = first;
    guid.Data2 = 0x1234;
    guid.Data3 = 0x5678;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(0xA0 + i);
    return guid;
}

inline TraceSessionSettings Settings(const std::wstring& name, const std::filesystem::path& file) {
    TraceSessionSettings settings;
    settings.name = name;
    settings.guid = MakeGuid(0x5e55104e);
    settings.logFile = file;
    return settings;
}

// A session that is stopped when the test ends.
class ScopedSession {
public:
    ScopedSession(const std::wstring& name, const std::filesystem::path& file) : ScopedSession(Settings(name, file)) {}
    explicit ScopedSession(const TraceSessionSettings& settings) : name_(settings.name) {
        result_ = StartTraceSession(settings, &info_);
    }
    ~ScopedSession() {
        if (result_ == ERROR_SUCCESS) StopTraceSession(name_);
    }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

    DWORD Result() const { return result_; }
    const TraceSessionInfo& Info() const { return info_; }
    const std::wstring& Name() const { return name_; }
    void Enable(const GUID& provider, std::uint8_t level = 4, std::uint64_t flags = 0) {
        ASSERT_EQ(EnableTraceProvider(name_, TraceProviderEnable{provider, level, flags, 0}, true), ERROR_SUCCESS);
    }

private:
    std::wstring name_;
    TraceSessionInfo info_;
    DWORD result_ = ERROR_INVALID_PARAMETER;
};

// Waits until a process that need not be our child has ended.
inline bool WaitForProcessEnd(std::uint32_t pid, int timeoutMs = kBoundMs) {
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return errno == ESRCH;
    pollfd ended{process.Get(), POLLIN, 0};
    return ::poll(&ended, 1, timeoutMs) == 1;
}

inline std::vector<TraceEventRecord> ReadAllRecords(const std::filesystem::path& file) {
    std::vector<TraceEventRecord> records;
    EXPECT_EQ(ReadTraceFile(file, records), TraceFileReader::Status::End) << file;
    return records;
}

// An in-process provider that remembers every notice it got.
class RecordingProvider {
public:
    struct Notice {
        std::uint32_t code;
        TRACEHANDLE logger;
        std::uint8_t level;
        std::uint32_t flags;
    };

    explicit RecordingProvider(const GUID& control, const GUID& eventClass = MakeGuid(0xE7E27C1A))
        : control_(control), eventClass_(eventClass) {
        TRACE_GUID_REGISTRATION classes{&eventClass_, nullptr};
        result_ = RegisterTraceGuidsW(&Callback, this, &control_, 1, &classes, nullptr, nullptr, &registration_);
    }
    ~RecordingProvider() {
        if (registration_ != 0) UnregisterTraceGuids(registration_);
    }
    RecordingProvider(const RecordingProvider&) = delete;
    RecordingProvider& operator=(const RecordingProvider&) = delete;

    DWORD Result() const { return result_; }
    TRACEHANDLE Registration() const { return registration_; }
    std::vector<Notice> Notices() const {
        std::scoped_lock lock(mutex_);
        return notices_;
    }
    // Waits (bounded) until at least `count` notices came; false when the bound passed first.
    bool WaitForNotices(std::size_t count, int timeoutMs = kBoundMs) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return notices_.size() >= count; });
    }
    TRACEHANDLE Logger() const {
        std::scoped_lock lock(mutex_);
        return notices_.empty() ? 0 : notices_.back().logger;
    }

    // Sends one event with the given fields (each a text).
    DWORD Send(const std::vector<std::string>& texts, std::uint8_t level = 4) {
        struct {
            EVENT_TRACE_HEADER header;
            MOF_FIELD fields[MAX_MOF_FIELDS];
        } event{};
        event.header.Size = static_cast<std::uint16_t>(sizeof(EVENT_TRACE_HEADER) + texts.size() * sizeof(MOF_FIELD));
        event.header.Class.Type = 1;
        event.header.Class.Level = level;
        event.header.Class.Version = 6;
        event.header.Guid = eventClass_;
        event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            event.fields[i] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(texts[i].data()),
                                        static_cast<std::uint32_t>(texts[i].size()), 0};
        }
        return TraceEvent(Logger(), &event.header);
    }

private:
    static std::uint32_t Callback(std::uint32_t code, void* context, std::uint32_t*, void* buffer) {
        auto* self = static_cast<RecordingProvider*>(context);
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        const Notice notice{code, logger, GetTraceEnableLevel(logger), GetTraceEnableFlags(logger)};
        std::scoped_lock lock(self->mutex_);
        self->notices_.push_back(notice);
        self->changed_.notify_all();
        return 0;
    }

    GUID control_;
    GUID eventClass_;
    TRACEHANDLE registration_ = 0;
    DWORD result_ = ERROR_INVALID_PARAMETER;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notice> notices_;
};

}  // namespace platform::trace::testing
