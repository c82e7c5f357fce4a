/*
 * Declares the IDispatch object that native callers hold for a script value. It shares ownership
 * of the heap wrapper and owns one pin in it, which the destructor gives back.
 */
#pragma once

#include "platform/com/IDispatch.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::duktape {

class DuktapeHeap;

// A script value seen from native code: pins the value until the last Release. Names become ids on first use;
// id 0 calls the value itself.
class DuktapeObjectDispatch final : public IDispatch {
public:
    // Takes over the pin, so the caller must not unpin it as well.
    DuktapeObjectDispatch(std::shared_ptr<DuktapeHeap> heap, std::uint32_t pin) noexcept;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT GetTypeInfoCount(std::uint32_t* count) override;
    HRESULT GetTypeInfo(std::uint32_t index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID reserved, wchar_t** names, std::uint32_t count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, std::uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, std::uint32_t* argumentError) override;

    const DuktapeHeap* Heap() const noexcept { return heap_.get(); }
    std::uint32_t PinId() const noexcept { return pin_; }

private:
    // Private, so that the object ends only through Release.
    ~DuktapeObjectDispatch();
    HRESULT CallOnStack(std::uint16_t flags, DISPPARAMS* params, VARIANT* result, const std::string* name);

    // Starts at 1: the creator holds the first reference.
    std::atomic<std::uint32_t> references_{1};
    std::shared_ptr<DuktapeHeap> heap_;
    std::uint32_t pin_;
    std::map<std::wstring, DISPID> ids_;
    // The name of id n stands at n - 1. Names are added and not removed, so an id stays valid for
    // the object's life.
    std::vector<std::string> names_;
};

}  // namespace platform::duktape
