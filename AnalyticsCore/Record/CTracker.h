#pragma once

#include "AnalyticsCore/Record/Record.h"

#include <memory>
#include <string>

namespace Orlix::Analytics::internal {

// Collects the dimensions of one record on its creator's thread and hands them to the record path with Track.
class CTracker {
public:
    class _Impl;

    // Null means an empty type name.
    explicit CTracker(const wchar_t* typeName);
    virtual ~CTracker();
    CTracker(const CTracker&) = delete;
    CTracker& operator=(const CTracker&) = delete;

    // Stamps the record and sends it through a connector; nothing comes back to the caller.
    virtual void Track();
    // Sets one dimension; an empty name is refused with a warning. Private names are not refused here.
    virtual void SetDimension(const std::wstring& name, const std::wstring& value);

    // SetDimension unless the name is private (then a warning and nothing changes).
    void AddDimension(const std::wstring& name, const std::wstring& value);

    const Record& GetDimensions() const;

private:
    std::unique_ptr<_Impl> impl_;
};

class CTracker::_Impl {
public:
    explicit _Impl(std::wstring typeName) : typeName_(std::move(typeName)) { dimensions_.max_load_factor(1.0f); }
    virtual ~_Impl() = default;

    void SetDimension(const std::wstring& name, const std::wstring& value);
    const std::wstring& TypeName() const { return typeName_; }
    Record& Dimensions() { return dimensions_; }

private:
    std::wstring typeName_;
    Record dimensions_;
};

}  // namespace Orlix::Analytics::internal
