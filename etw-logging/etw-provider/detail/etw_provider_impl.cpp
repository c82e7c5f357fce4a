/*
 * Sends log messages as classic ETW events through one process-wide provider, created on first use
 * and torn down at exit. A caller takes a lease from get_provider, which counts it as a writer,
 * and passes its message to pooled_write, which borrows a pool buffer for event_write to build and
 * send the event with. control_callback runs when a session enables or disables the provider and
 * stores the session handle that event_write reads, so the two share atomics but no lock. The
 * lease must last until the write returns, because destruction at exit waits on the writer count.
 */
#include "etw-logging/etw-provider/detail/etw_provider_impl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/format.h"
#include "core_tech/module_helpers.h"
#include "core_tech/version_info.h"
#include "etw-logging/detail/echo_state.h"
#include "etw-logging/detail/self_log.h"
#include "platform/core/LastError.h"
#include "platform/core/Thread.h"
#include "platform/native/NtStatus.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/trace/TraceProvider.h"

namespace etw_logging::v1 {
namespace {

using namespace platform::trace;
using core_tech::v1::detail::api_function;
using core_tech::v1::detail::api_id;

// One less than the 64-byte targets of ascii_copy_64, which leaves room for the terminating NUL.
constexpr std::size_t ascii_limit = 63;
// Pauses acquire_buffer makes on an empty pool before it yields the processor.
constexpr int buffer_spins = 8;
constexpr auto exit_wait = std::chrono::seconds(5);

// Writers between get_provider and the end of their write; the exit-time destruction waits for them.
std::atomic<std::uint32_t> g_writers_in_flight{0};
// Set once, at the start of the holder's destruction, and never cleared; from then on get_provider
// returns an empty lease instead of touching the static holder.
std::atomic<bool> g_provider_gone{false};

// Call this only from inside a catch block: it rethrows the current exception to sort it by type,
// and a bare throw without an active exception ends the process.
std::error_code error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::system_error& error) {
        return error.code();
    } catch (const std::bad_alloc&) {
        return core_tech::v1::make_generic_error(12);
    } catch (...) {
        return core_tech::v1::make_generic_error(4);
    }
}

// Tells the processor that this is a spin-wait loop; on other architectures it compiles to
// nothing.
void processor_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The running executable's file name: the last component of its module path; empty when it cannot be read.
std::wstring executable_file_name() {
    const auto path = core_tech::v1::get_module_path(nullptr);
    if (!path) return {};
    const std::size_t separator = path->find_last_of(L"/\\");
    return separator == std::wstring::npos ? *path : path->substr(separator + 1);
}

// The product version of the program's own module; nothing when it has none.
std::optional<std::wstring> executable_product_version() {
    // A failed query and a module without the value both give nullopt, which initialize_provider
    // replaces with a placeholder text.
    core_tech::v1::version_string_request request;
    request.kind = static_cast<std::uint32_t>(core_tech::v1::version_string_kind::product_version);
    if (core_tech::v1::get_module_version_string(nullptr, &request, 1) || !request.value) return std::nullopt;
    return *request.value;
}

// Owns the provider as a function-local static of get_provider. If initialization fails, the
// constructor throws, so a half-initialized provider is never handed out.
struct provider_holder {
    std::unique_ptr<etw_provider> provider;

    provider_holder() : provider(std::make_unique<etw_provider>()) {
        if (const std::error_code error = provider->initialize_provider(default_provider_settings())) {
            throw std::system_error(error, "initialize_provider failed");
        }
    }

    ~provider_holder() {
        // The flag must be set before the count is read. get_provider works the other way round,
        // counting first and reading the flag second, so with these sequentially consistent
        // atomics either the writer sees the flag or this loop sees the writer.
        g_provider_gone.store(true);
        // Log calls of other threads may still be inside a write; the provider is freed only when none is. A
        // writer that does not finish in time keeps it: a leak at exit is better than a write into freed memory.
        const auto deadline = std::chrono::steady_clock::now() + exit_wait;
        while (g_writers_in_flight.load() != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                (void)provider.release();
                // After release() the unique_ptr is null, so its own destructor, which runs next,
                // frees nothing and the registration stays in place too.
                return;
            }
            std::this_thread::yield();
        }
    }
};

}  // namespace

// The GUID texts are dereferenced without a check, so an edited one must still parse; it must also
// not be the null GUID, which initialize_provider rejects.
provider_settings default_provider_settings() {
    provider_settings settings;
    settings.event_class = *GuidFromString("f84bbc17-6397-48c3-b96b-2101a0b5b757");
    settings.control = *GuidFromString("31a271dd-cd97-4656-a065-33d1e400fbef");
    settings.component_name = L"install_core";
    return settings;
}

// An empty lease gives nothing back, because get_provider has already undone its count before
// returning one.
provider_lease::~provider_lease() {
    if (provider_ != nullptr) g_writers_in_flight.fetch_sub(1);
}

provider_lease get_provider() noexcept {
    // Counting comes before the check of g_provider_gone. In the reverse order the holder could
    // set the flag and find a count of zero between the two steps, and free the provider this call
    // is about to return.
    g_writers_in_flight.fetch_add(1);
    if (g_provider_gone.load()) {
        g_writers_in_flight.fetch_sub(1);
        return {};
    }
    try {
        // The first caller constructs the holder, and threads arriving meanwhile wait for it. The
        // lease takes over the count made above and drops it in its destructor.
        static provider_holder holder;
        return provider_lease(holder.provider.get());
    } catch (...) {
        // The construction did not complete; the next call tries again.
        g_writers_in_flight.fetch_sub(1);
        return {};
    }
}

// True also without a session when the echo is on, since event_write produces the echo line before
// it looks at the session handle. The handle is 0 until control_callback stores one.
bool has_listener(const etw_provider& provider) noexcept {
    const TRACEHANDLE logger = provider.logger_handle();
    return (logger != 0 && logger != INVALID_PROCESSTRACE_HANDLE) || echo_enabled_for_message();
}

// Takes no lease of its own: a provider obtained from get_provider must stay leased by the caller
// until this returns.
std::error_code pooled_write(etw_provider& provider, const log_site* site, log_level level, const wchar_t* file_name,
                             std::size_t file_name_length, const wchar_t* message,
                             std::size_t message_length) noexcept {
    return provider.pooled_write(site, level, file_name, file_name_length, message, message_length);
}

// For example, 12 threads give 24 buffers in the main program and 24 in a library, while 64
// threads give 64 and 32. A count of 0 is raised to the lower limit, so the pool is never empty.
std::size_t message_pool_size(std::uint32_t hardware_threads, bool in_main_program) noexcept {
    const std::uint32_t lower = in_main_program ? 8 : 4;
    const std::uint32_t upper = in_main_program ? 32 : 16;
    return 2 * std::size_t{std::clamp(hardware_threads, lower, upper)};
}

// The result is a view into the argument, not a copy, so the source text must outlive it. For
// example, C:\src\net\io.cpp becomes \net\io.cpp, while net\io.cpp stays whole.
std::string_view shorten_source_file(const char* source_file) noexcept {
    if (source_file == nullptr) return "{null}";
    const std::string_view text(source_file);
    const std::size_t last = text.rfind('\\');
    // With the last backslash at position 0, last - 1 would wrap around and the second search
    // would start from the end of the text again.
    if (last == std::string_view::npos || last == 0) return text;
    const std::size_t before = text.rfind('\\', last - 1);
    if (before == std::string_view::npos) return text;
    return text.substr(before);
}

// Null text counts as empty. The input needs no terminator, since only length characters are read;
// 100 characters are cut to 63, with the NUL at index 63.
std::size_t ascii_copy_64(char (&target)[64], const wchar_t* text, std::size_t length) noexcept {
    const std::size_t count = text == nullptr ? 0 : std::min(length, ascii_limit);
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        target[i] = c > 0x7F ? ' ' : static_cast<char>(c);
    }
    target[count] = '\0';
    return count;
}

std::string narrow_copy(std::wstring_view text) {
    // The string starts out as blanks, so characters above 0x7F are handled by leaving their place
    // alone. The text keeps its length: five characters with one accented letter give five bytes
    // with one blank.
    std::string narrow(text.size(), ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c <= 0x7F) narrow[i] = static_cast<char>(c);
    }
    return narrow;
}

std::uint32_t message_to_utf8(const wchar_t* message, std::size_t length, char* buffer) noexcept {
    constexpr std::uint32_t replacement_length = 3;
    auto replacement = [buffer] {
        std::memcpy(buffer, "\xEF\xBF\xBD", replacement_length);
        return replacement_length;
    };
    // This test comes first, so a null message of length 0 is simply empty, while a null message
    // with a nonzero length becomes the replacement character.
    if (length == 0) return 0;
    const auto convert = api_function<api_id::RtlUnicodeToUTF8N>();
    if (convert == nullptr || message == nullptr) return replacement();
    auto acceptable = [](platform::NTSTATUS status) {
        return status == platform::STATUS_SUCCESS || status == platform::STATUS_SOME_NOT_MAPPED ||
               status == platform::STATUS_BUFFER_TOO_SMALL;
    };
    // Only the first characters can fit; counting the rest in bytes of 32 bits could wrap.
    constexpr std::size_t max_source_characters = 0xFFFFFFFFu / sizeof(wchar_t);
    // Remembered separately because the second conversion measures only the counted part, so
    // needed and written could agree although characters were left out.
    const bool longer_than_counted = length > max_source_characters;
    const auto source_bytes =
        static_cast<std::uint32_t>(std::min(length, max_source_characters) * sizeof(wchar_t));
    std::uint32_t written = 0;
    platform::NTSTATUS status =
        convert(buffer, static_cast<std::uint32_t>(message_buffer_bytes), &written, message, source_bytes);
    if (!acceptable(status)) return replacement();
    std::uint32_t needed = 0;
    // With no target buffer the routine only reports the size it needs. A need of 9000 bytes
    // against at most 8192 written shows that the text was cut, whereas equal values mean it
    // fitted.
    status = convert(nullptr, 0, &needed, message, source_bytes);
    if (!acceptable(status)) return replacement();
    if (needed == written && !longer_than_counted) return written;
    constexpr std::size_t marker_length = sizeof(truncation_marker) - 1;
    // The marker overwrites the last 15 of the 8192 bytes, from offset 8177, without a terminating
    // NUL; the returned length is then the full buffer.
    std::memcpy(buffer + message_buffer_bytes - marker_length, truncation_marker, marker_length);
    return static_cast<std::uint32_t>(message_buffer_bytes);
}

std::wstring format_echo_line(log_level level, std::uint32_t process_id, std::uint32_t thread_id,
                              std::wstring_view component, const wchar_t* file_name, std::size_t file_name_length,
                              const log_site& site, const wchar_t* message, std::size_t message_length) {
    // Null texts are replaced by empty ones here and below, so the format call never receives a
    // null pointer. Only the part after the last backslash is shown, which is shorter than what
    // shorten_source_file sends in the event.
    const char* source = site.source_file != nullptr ? site.source_file : "";
    if (const char* backslash = std::strrchr(source, '\\')) source = backslash + 1;
    return core_tech::v1::format_wide(
        L">%lc[%5lx: %5lx][%.*ls::%.*ls][%.*hs:%d][%hs] %.*ls\n", log_level_letter(level), process_id, thread_id,
        static_cast<int>(component.size()), component.data(), static_cast<int>(file_name_length),
        file_name != nullptr ? file_name : L"", static_cast<int>(std::strlen(source)), source, site.line,
        site.function != nullptr ? site.function : "", static_cast<int>(message_length),
        message != nullptr ? message : L"");
}

// Has to match the 64-byte aligned allocation in build_pool: memory from an aligned new must be
// freed with the same alignment.
void etw_provider::aligned_block_deleter::operator()(char* block) const noexcept {
    ::operator delete[](block, std::align_val_t{64});
}

etw_provider::~etw_provider() {
    // The handle is nonzero only after a successful registration, so a provider whose
    // initialization failed skips this. Unregistering happens in the destructor's body, while the
    // members that control_callback uses still exist.
    if (registration_ != 0) {
        const platform::DWORD status = UnregisterTraceGuids(registration_);
        self_log({}, ETW_SELF_LOG_SITE(215, L"[etw] UnregisterTraceGuids returned 0x%lx"), status);
    }
}

// Call it once, before the first write: the names it stores are later read by event_write without
// a lock. On failure registration_ stays 0 and the error is returned.
std::error_code etw_provider::initialize_provider(const provider_settings& settings) {
    if (IsNullGuid(settings.event_class) || IsNullGuid(settings.control)) {
        return core_tech::v1::make_generic_error(std::errc::invalid_argument);
    }
    event_class_ = settings.event_class;
    control_ = settings.control;
    component_name_ = settings.component_name;
    component_name_narrow_ = narrow_copy(component_name_);

    module_name_ = executable_file_name();
    if (module_name_.empty()) module_name_ = platform::Utf8ToWide(no_module_name);
    module_name_narrow_ = narrow_copy(module_name_);
    product_version_ = executable_product_version().value_or(platform::Utf8ToWide(no_product_version));
    product_version_narrow_ = narrow_copy(product_version_);

    TRACE_GUID_REGISTRATION registration{&event_class_, nullptr};
    TRACEHANDLE handle = 0;
    const platform::DWORD status =
        RegisterTraceGuidsW(&control_callback, this, &control_, 1, &registration, nullptr, nullptr, &handle);
    // A zero handle counts as failure even with a zero status, because registration_ uses 0 for
    // not registered; that case has no system error to pass on and returns invalid_argument.
    if (status != 0 || handle == 0) {
        self_log({}, ETW_SELF_LOG_SITE(300, L"[etw] RegisterTraceGuids failed with 0x%lx"), status);
        return status != 0 ? core_tech::v1::make_win32_error(status)
                           : core_tech::v1::make_generic_error(std::errc::invalid_argument);
    }
    registration_ = handle;
    return {};
}

std::uint32_t etw_provider::control_callback(std::uint32_t request_code, void* context, std::uint32_t*,
                                             void* buffer) {
    // Other request codes are refused before the context or the buffer is used.
    if (context == nullptr || (request_code != WMI_ENABLE_EVENTS && request_code != WMI_DISABLE_EVENTS)) {
        return static_cast<std::uint32_t>(platform::ERROR_INVALID_PARAMETER);
    }
    etw_provider& provider = *static_cast<etw_provider*>(context);
    const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    // Without a usable handle the stored handle, level and flags all keep their former values.
    if (logger == INVALID_PROCESSTRACE_HANDLE) return platform::GetLastError();

    // The exchange yields the old handle in the same step, so the change can be logged; the first
    // notice finds 0 and is not reported as a change.
    const TRACEHANDLE previous = provider.logger_handle_.exchange(logger);
    if (previous != 0 && previous != logger) {
        self_log({}, ETW_SELF_LOG_SITE(723, L"[etw] trace log handle changed: 0x%llx -> 0x%llx"),
                 static_cast<unsigned long long>(previous), static_cast<unsigned long long>(logger));
    }

    // Zero is a valid result for flags and level as well as the sign of a failure, and only the
    // last error tells them apart. Clearing it before each query keeps an older error from being
    // taken for a failed one.
    platform::SetLastError(0);
    const std::uint32_t flags = GetTraceEnableFlags(logger);
    const std::uint32_t flags_error = flags == 0 ? platform::GetLastError() : 0;
    platform::SetLastError(0);
    const std::uint32_t level = GetTraceEnableLevel(logger);
    const std::uint32_t level_error = level == 0 ? platform::GetLastError() : 0;
    const bool enable = request_code == WMI_ENABLE_EVENTS;
    if (previous != 0) {
        self_log({}, ETW_SELF_LOG_SITE(756, L"[etw] %hs: flags 0x%x (e:0x%x) level 0x%x (e:0x%x)"),
                 enable ? "WMI_ENABLE_EVENTS" : "WMI_DISABLE_EVENTS", flags_error != 0 ? 0u : flags, flags_error,
                 level_error != 0 ? 0u : level, level_error);
    }

    // An enable notice with level 5 stores 5, and one whose level cannot be read stores 3; a
    // disable notice stores 7 whatever the level query gave. Flags that cannot be read become 0.
    const std::uint32_t new_level = enable ? (level_error != 0 ? 3u : level) : 7u;
    const std::uint32_t new_flags = flags_error != 0 ? 0u : flags;
    const std::uint32_t old_level = provider.enable_level_.exchange(new_level);
    const std::uint32_t old_flags = provider.enable_flags_.exchange(new_flags);
    if (old_level != new_level || old_flags != new_flags) {
        self_log({}, ETW_SELF_LOG_SITE(774, L"[etw] log config changed: level (%u -> %u) flags (0x%x -> 0x%x)"),
                 old_level, new_level, old_flags, new_flags);
    }
    return 0;
}

// Every change to the pool (the block, the list and the count) happens under pool_lock_, so the count always
// equals the list's size and never reads -1 once the pool is built. Whether the pool exists is its own flag, never
// read from the count: a pool is built once and its block lives as long as the provider. The count is read without
// the lock only as a hint for the spin in acquire_buffer, which then checks the list under the lock.
void etw_provider::build_pool() {
    std::scoped_lock lock(pool_lock_);
    // Several first writers can get here together; those that waited for the lock find the pool
    // built and leave. The relaxed read is enough because the lock already orders it.
    if (pool_built_.load(std::memory_order_relaxed)) return;
    const bool in_main_program =
        IsAddressInMainProgram(reinterpret_cast<const void*>(&etw_provider::control_callback));
    std::uint32_t threads = core_tech::v1::detail::dynamic_api_table.system_info.numberOfProcessors;
    if (threads == 0) threads = std::thread::hardware_concurrency();
    const std::size_t count = message_pool_size(threads, in_main_program);
    std::vector<char*> list;
    // Reserving first means that neither push_back below nor the later ones in the noexcept
    // release_buffer can allocate. If this or the block allocation throws, pool_built_ is still
    // false and the next write tries again.
    list.reserve(count);
    pool_block_.reset(static_cast<char*>(::operator new[](count * message_buffer_bytes, std::align_val_t{64})));
    for (std::size_t i = 0; i < count; ++i) list.push_back(pool_block_.get() + i * message_buffer_bytes);
    free_list_ = std::move(list);
    pool_size_ = count;
    free_count_.store(static_cast<std::int32_t>(count));
    // Set last, so a writer that sees the flag also sees the filled list and a count that is no
    // longer -1.
    pool_built_.store(true, std::memory_order_release);
}

// Blocks until a buffer is free and never returns null. The caller owns the buffer until it passes
// it to release_buffer.
char* etw_provider::acquire_buffer() noexcept {
    for (;;) {
        for (int spin = 0; spin < buffer_spins && free_count_.load() <= 0; ++spin) processor_pause();
        if (free_count_.load() <= 0) std::this_thread::yield();
        std::scoped_lock lock(pool_lock_);
        // Another writer may have taken the last buffer after the count was read. The lock is
        // released on continue, so a buffer can be returned before the next attempt.
        if (free_list_.empty()) continue;
        char* buffer = free_list_.back();
        free_list_.pop_back();
        free_count_.store(static_cast<std::int32_t>(free_list_.size()));
        return buffer;
    }
}

// Return each acquired buffer exactly once: a second return would let two writers fill the same
// memory and could push the list past its reserved capacity.
void etw_provider::release_buffer(char* buffer) noexcept {
    std::scoped_lock lock(pool_lock_);
    free_list_.push_back(buffer);  // never grows past the capacity reserved when the pool was built
    free_count_.store(static_cast<std::int32_t>(free_list_.size()));
}

std::error_code etw_provider::pooled_write(const log_site* site, log_level level, const wchar_t* file_name,
                                           std::size_t file_name_length, const wchar_t* message,
                                           std::size_t message_length) noexcept {
    // Both values are put back at the end, so code that logs between a failed call and its
    // GetLastError still reads its own error.
    const platform::DWORD saved_error = platform::GetLastError();
    const platform::NTSTATUS saved_status = platform::GetLastNtStatus();
    std::error_code result;
    try {
        if (!pool_built_.load(std::memory_order_acquire)) build_pool();
        char* buffer = acquire_buffer();
        // The inner handler returns the buffer before the outer one turns the exception into an
        // error code. A buffer lost here would be missing for good, and once none were left
        // acquire_buffer would loop forever.
        try {
            result = event_write(site, level, file_name, file_name_length, message, message_length, buffer);
        } catch (...) {
            release_buffer(buffer);
            throw;
        }
        release_buffer(buffer);
    } catch (...) {
        result = error_from_current_exception();
    }
    platform::SetLastError(saved_error);
    platform::SetLastNtStatus(saved_status);
    return result;
}

std::error_code etw_provider::event_write(const log_site* site, log_level level, const wchar_t* file_name,
                                          std::size_t file_name_length, const wchar_t* message,
                                          std::size_t message_length, char* buffer) {
    static constexpr log_site empty_site{L"", nullptr, "", 0};
    const log_site& where = site != nullptr ? *site : empty_site;

    // The echo comes before the length and session checks, so it works without a session and a
    // message refused below has already been echoed.
    if (echo_enabled_for_message()) {
        platform::OutputDebugStringW(format_echo_line(level, platform::CurrentProcessId(),
                                                      platform::CurrentThreadId(), component_name_, file_name,
                                                      file_name_length, where, message, message_length)
                                         .c_str());
    }
    // A field's length has only 32 bits.
    if (message_length >= 0xFFFFFFFFu) return core_tech::v1::make_generic_error(std::errc::result_out_of_range);
    // Without a session nothing is sent, so nothing needs to be prepared either.
    const TRACEHANDLE logger = logger_handle_.load();
    // Having no session is not an error: the message is dropped and the caller gets success.
    if (logger == 0 || logger == INVALID_PROCESSTRACE_HANDLE) return {};

    // The thread's name, read into the pool buffer before the message takes it over.
    char thread_name[64];
    thread_name[0] = '\0';
    std::size_t thread_name_length = 0;
    if (const auto query = api_function<api_id::NtQueryInformationThread>()) {
        std::uint32_t returned = 0;
        // A missing function or a failed query leaves the name empty and the event is still sent.
        // The name's text lies in the same pool buffer, so it must be copied to the local array
        // before message_to_utf8 overwrites it.
        const platform::NTSTATUS status = query(platform::ThreadNameInformationClass, buffer,
                                                static_cast<std::uint32_t>(message_buffer_bytes - 1), &returned);
        if (!platform::NtError(status)) {
            const auto* info = reinterpret_cast<const platform::ThreadNameInformation*>(buffer);
            thread_name_length = ascii_copy_64(thread_name, info->ThreadName.Buffer,
                                               info->ThreadName.Length / sizeof(wchar_t));
        }
    }
    char file_name_ascii[64];
    const std::size_t file_name_ascii_length = ascii_copy_64(file_name_ascii, file_name, file_name_length);

    const std::uint32_t utf8_length = message_to_utf8(message, message_length, buffer);
    const std::string_view source = shorten_source_file(where.source_file);
    const char* function = where.function != nullptr ? where.function : "";
    const std::int32_t line = where.line;

    // The texts are sent without terminators, so this table tells a reader where each ends.
    // Entries 0 to 2 belong to fields 1 to 3 and entries 3 to 7 to fields 5 to 9; field 4, the
    // line number, has a fixed size and no entry. The last entry is at most 8192, so it fits in 16
    // bits.
    const std::uint16_t lengths[8] = {
        static_cast<std::uint16_t>(module_name_narrow_.size()), static_cast<std::uint16_t>(source.size()),
        static_cast<std::uint16_t>(std::strlen(function)),      static_cast<std::uint16_t>(file_name_ascii_length),
        static_cast<std::uint16_t>(product_version_narrow_.size()),
        static_cast<std::uint16_t>(component_name_narrow_.size()), static_cast<std::uint16_t>(thread_name_length),
        static_cast<std::uint16_t>(utf8_length)};

    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[10];
    } event{};
    // Fails the build if padding or a changed field count makes the struct differ from the size
    // written to the header.
    static_assert(sizeof(event) == event_size);
    event.header.Size = event_size;
    event.header.Class.Type = 1;
    event.header.Class.Level = level;
    event.header.Class.Version = 6;
    event.header.Guid = event_class_;
    event.header.Flags = event_flags;
    // Fields hold addresses, not data, so the locals and the pool buffer they point to must stay
    // alive and unchanged until TraceEvent returns.
    auto field = [&event](int index, const void* data, std::size_t length) {
        event.fields[index] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(data), static_cast<std::uint32_t>(length), 0};
    };
    field(0, lengths, sizeof(lengths));
    field(1, module_name_narrow_.data(), lengths[0]);
    field(2, source.data(), lengths[1]);
    field(3, function, lengths[2]);
    field(4, &line, sizeof(line));
    field(5, file_name_ascii, lengths[3]);
    field(6, product_version_narrow_.data(), lengths[4]);
    field(7, component_name_narrow_.data(), lengths[5]);
    field(8, thread_name, lengths[6]);
    field(9, buffer, utf8_length);

    // A failed send is reported through self_log only; the caller still gets success.
    if (const platform::DWORD status = TraceEvent(logger, &event.header)) {
        self_log(core_tech::v1::make_win32_error(status), ETW_SELF_LOG_SITE(582, L"[etw] failed to log message"));
    }
    return {};
}

}  // namespace etw_logging::v1
