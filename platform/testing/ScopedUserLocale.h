#pragma once

#include <clocale>
#include <cwctype>
#include <string>

namespace platform::testing {

// Puts the process in a UTF-8 locale for the life of the object, as a windowed process is once its toolkit has
// started (it sets the user's locale), and puts the previous locale back when it goes. In it the C library's case
// functions fold beyond ASCII: U+0130 lowers to "i" and U+212A (Kelvin) to "k".
class ScopedUserLocale {
public:
    ScopedUserLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous_ = current != nullptr ? current : "C";
        active_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr && std::towlower(0x130) == L'i' &&
                  std::towlower(0x212A) == L'k';
    }
    ~ScopedUserLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    ScopedUserLocale(const ScopedUserLocale&) = delete;
    ScopedUserLocale& operator=(const ScopedUserLocale&) = delete;

    // The locale is in place and folds those two letters as said: without it a test shows nothing.
    bool Active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

}  // namespace platform::testing
