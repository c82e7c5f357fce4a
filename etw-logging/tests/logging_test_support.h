/*
 * Gives the logging tests a common fixture: it switches self-log output on for each test, captures
 * it on request and writes typed values to the registry store. The typed setters build the bytes
 * and pass them to set_raw. A derived class that overrides SetUp or TearDown has to call the base
 * version too.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "etw-logging/detail/self_log.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

namespace etw_logging::v1::testing {

// A fresh machine root with helpers to put raw values into its machine hive and to catch self-log lines (the
// developer switch sends them to standard error).
class logging_fixture : public ::testing::Test {
protected:
    void SetUp() override { platform::WriteEnvironmentVariable(self_log_variable, std::string("1")); }
    void TearDown() override {
        // Ends a capture that a test left open, for example after a failed assertion, because the
        // test library allows only one capture of standard error at a time.
        if (capturing_) (void)stop_capture();
        platform::WriteEnvironmentVariable(self_log_variable, std::nullopt);
    }

    static void set_raw(const wchar_t* key_path, const wchar_t* name, std::uint32_t type,
                        const std::vector<std::uint8_t>& data) {
        platform::HKEY key = nullptr;
        // A failed ASSERT returns from this helper only, so the unopened key is neither written
        // nor closed, but the calling test carries on.
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0,
                                           platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // EXPECT rather than ASSERT, so the key is closed even when the write fails.
        EXPECT_EQ(platform::RegSetValueEx(key, name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }
    static void set_dword(const wchar_t* key_path, const wchar_t* name, std::uint32_t value) {
        std::vector<std::uint8_t> data(4);
        std::memcpy(data.data(), &value, 4);
        set_raw(key_path, name, platform::REG_DWORD, data);
    }
    // UTF-16LE with its terminator, as the store keeps string data.
    static void set_string(const wchar_t* key_path, const wchar_t* name, const std::wstring& text) {
        std::vector<std::uint8_t> data;
        for (wchar_t c : text) {
            data.push_back(static_cast<std::uint8_t>(c & 0xFF));
            data.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
        }
        data.push_back(0);
        data.push_back(0);
        set_raw(key_path, name, platform::REG_SZ, data);
    }

    void start_capture() {
        ::testing::internal::CaptureStderr();
        capturing_ = true;
    }
    std::string stop_capture() {
        capturing_ = false;
        return ::testing::internal::GetCapturedStderr();
    }
    // Counts matches that don't overlap. The part must not be empty, since the search moves on by
    // its length.
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    // Being a base member, it exists before the members of derived fixtures and outlives them, so
    // they can build paths from it.
    platform::testing::TestMachineRoot machine_;

private:
    bool capturing_ = false;
};

}  // namespace etw_logging::v1::testing
