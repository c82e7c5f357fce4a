#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"
#include "XmlUpdater/Substitutions/OleDate.h"

#include "platform/time/TimeZone.h"
#include "platform/time/WallClock.h"

namespace XMLUpdater::v3 {

// [DATE:date[@input pattern][|output format]]: TODAY, TOMORROW, YESTERDAY, seconds since 1970 with the pattern
// "epoch", or a date read by the positions of yyyy/yy, mm and dd in the pattern; formatted with yyyy, yy, mm, dd
// (and the C library's %-directives), "epoch" for seconds since 1970, or "%Y-%m-%d" when no format is given.
class CDateSubstitution : public ISubstitution, public CSubstitutionFactorySupport<CDateSubstitution> {
public:
    // The clock and zone must outlive the handler.
    explicit CDateSubstitution(const platform::WallClock& clock = platform::SystemWallClock(),
                               const platform::TimeZone& zone = platform::LocalTimeZone())
        : clock_(clock), zone_(zone) {}

    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;

    // The date formatted as above; "!UNKNOWN" with one log line when that is impossible.
    std::wstring FormatDateTime(const OleDate& date, const std::wstring& lowerCaseFormat) const;

private:
    bool ParseDate(const std::wstring& dateText, const std::wstring& pattern, OleDate& date) const;
    OleDate Today() const;

    const platform::WallClock& clock_;
    const platform::TimeZone& zone_;
};

}  // namespace XMLUpdater::v3
