#pragma once

#include <string>

namespace InstallCore {

// The two pass phrases that turn the machine GUID into the single-instance mutex name. They are a machine
// setting, not built into the program: HKLM "SOFTWARE\Corvane\QDX\Installer" (64-bit view), REG_SZ values
// "MutexKeyPassPhrase" and "MutexIVPassPhrase". A value that is missing, empty or unreadable takes its default.
struct MutexPassPhrases {
    std::wstring key;
    std::wstring iv;
};

inline constexpr const wchar_t* kMutexPassPhrasesKey = L"SOFTWARE\\Corvane\\QDX\\Installer";
inline constexpr const wchar_t* kMutexKeyPassPhraseValue = L"MutexKeyPassPhrase";
inline constexpr const wchar_t* kMutexIVPassPhraseValue = L"MutexIVPassPhrase";
inline constexpr const wchar_t* kDefaultMutexKeyPassPhrase = L"B7D1A09C4E2F63851D0C7BA2E94F0D36HVC";
inline constexpr const wchar_t* kDefaultMutexIVPassPhrase = L"Zt3mQe8RvLw0nPc2Yk7sHd5Bf1Gj4Xa6Uo9Ir0Tq1Vy=";

MutexPassPhrases ReadMutexPassPhrases();

}  // namespace InstallCore
