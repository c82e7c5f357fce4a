#include "core_tech/path_helpers.h"

#include "core_tech/error_category.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"
#include "platform/native/Environment.h"

#include <cstring>
#include <system_error>

namespace core_tech::v1 {
namespace {

char upper_ascii(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<char>(c - L'a' + L'A') : static_cast<char>(c);
}

// Enters the thread's multithreaded apartment for one call and leaves it again unless it already existed in
// another mode.
class apartment_scope {
public:
    apartment_scope() {
        result_ = platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED | platform::COINIT_DISABLE_OLE1DDE);
        if (result_ != platform::S_OK && result_ != platform::S_FALSE && result_ != platform::RPC_E_CHANGED_MODE) {
            throw std::system_error(static_cast<int>(result_), win32_category(), "failed to initialize COM");
        }
        thread_id_ = platform::GetCurrentThreadId();
    }
    apartment_scope(const apartment_scope&) = delete;
    apartment_scope& operator=(const apartment_scope&) = delete;
    ~apartment_scope() {
        if ((result_ == platform::S_OK || result_ == platform::S_FALSE) && platform::GetCurrentThreadId() == thread_id_) {
            platform::CoUninitialize();
        }
    }

private:
    platform::HRESULT result_ = platform::S_OK;
    std::uint32_t thread_id_ = 0;
};

// Impersonates a token for one call and puts the thread's previous token back.
class impersonation_scope {
public:
    explicit impersonation_scope(platform::TokenHandle token) {
        if (token == nullptr) return;
        if (!platform::OpenThreadToken(&saved_)) saved_ = nullptr;
        active_ = platform::SetThreadToken(token);
    }
    impersonation_scope(const impersonation_scope&) = delete;
    impersonation_scope& operator=(const impersonation_scope&) = delete;
    ~impersonation_scope() {
        if (active_) (void)platform::SetThreadToken(saved_);
    }

private:
    platform::TokenHandle saved_ = nullptr;
    bool active_ = false;
};

}  // namespace

std::optional<platform::GUID> find_known_folder(const wchar_t* text, std::size_t length) noexcept {
    if (text == nullptr) return std::nullopt;
    for (const known_folder_name& row : known_folder_names) {
        if (row.name == nullptr || std::strlen(row.name) != length) continue;
        bool equal = true;
        for (std::size_t i = 0; i < length && equal; ++i) {
            const wchar_t c = text[i];
            equal = c >= 0 && c <= 127 && upper_ascii(c) == upper_ascii(static_cast<wchar_t>(row.name[i]));
        }
        if (equal) return row.id;
    }
    return std::nullopt;
}

outcome<std::wstring> get_known_folder_path(const platform::GUID& id, platform::TokenHandle token) {
    apartment_scope apartment;
    impersonation_scope impersonation(token);
    std::wstring path;
    const platform::HRESULT result = platform::GetKnownFolderPath(id, 0, path);
    if (result < 0) return make_win32_error(static_cast<std::uint32_t>(result));
    if (get_path_prefix(path.data(), path.size()) != path_prefix::none) return path;
    auto normalized = normalize_path(path.data(), path.size());
    if (normalized) return normalized;
    return path;
}

}  // namespace core_tech::v1
