#pragma once

#include <clocale>
#include <string>

namespace orvo::test {

// The whole C locale of the process switched for one test and put back afterwards. German writes
// decimal numbers with a comma; scripts/install-deps.sh generates its locale.
class ScopedLocale {
public:
    static constexpr const char* commaLocale = "de_DE.UTF-8";

    explicit ScopedLocale(const char* name = commaLocale) {
        if (const char* current = std::setlocale(LC_ALL, nullptr)) saved_ = current;
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    // False when the locale is not generated on this machine.
    bool active() const { return active_; }

private:
    std::string saved_ = "C";
    bool active_ = false;
};

}  // namespace orvo::test
