// The in-process objects behind the management-query interfaces, and the class table that makes the locator.
#include "platform/com/Bstr.h"
#include "platform/text/AsciiText.h"
#include "platform/wmi/Wbem.h"
#include "platform/wmi/WmiProvider.h"
#include "platform/wmi/WqlQuery.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace platform {

namespace {

// Reference counting for one interface; the object frees itself on its last Release.
template <class Interface>
class RefCounted : public Interface {
public:
    // Answers to IUnknown and to the one interface the derived class names through OwnIid. Success
    // hands the caller a reference of its own to release; a refusal nulls the output and leaves
    // the count alone.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == OwnIid()) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        // The decremented count is kept in a local because the object may be gone by the return,
        // and because only the thread that brings the atomic to 0 may delete.
        const std::uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Virtual because Release deletes through this base, and the derived members must be destroyed
    // too.
    virtual ~RefCounted() = default;
    // A class that does not override this can be queried for IUnknown only.
    virtual IID OwnIid() const { return IID_IUnknown; }

private:
    // Starts at 1, so whoever creates the object already owns a reference and must not add one for
    // itself.
    std::atomic<std::uint32_t> references_{1};
};

bool TextEquals(std::wstring_view a, std::wstring_view b) {
    return EqualsIgnoringAsciiCase(a, b);
}

// Tests one property against the literal of a WHERE clause. A text literal matches only text
// properties, ignoring ASCII case. A number matches integers by value, booleans as 1 or 0, and
// text by its plain decimal spelling, so 8 matches "8" but not "08".
bool Matches(const WmiValue& value, const std::variant<std::wstring, std::int64_t>& wanted) {
    if (const auto* text = std::get_if<std::wstring>(&wanted)) {
        const auto* own = std::get_if<std::wstring>(&value);
        return own != nullptr && TextEquals(*own, *text);
    }
    const std::int64_t number = std::get<std::int64_t>(wanted);
    if (const auto* own = std::get_if<std::int32_t>(&value)) return *own == number;
    if (const auto* own = std::get_if<bool>(&value)) return (*own ? 1 : 0) == number;
    return std::get<std::wstring>(value) == std::to_wstring(number);
}

class ClassObject final : public RefCounted<IWbemClassObject> {
public:
    explicit ClassObject(WmiInstance instance) : instance_(std::move(instance)) {}
    HRESULT Get(const wchar_t* name, std::int32_t, VARIANT* value, std::int32_t* type, std::int32_t*) override {
        if (name == nullptr) return WBEM_E_NOT_FOUND;
        const WmiValue* found = instance_.Find(name);
        if (found == nullptr) return WBEM_E_NOT_FOUND;
        // A null value pointer asks only whether the property exists; type is not written in that
        // case.
        if (value == nullptr) return S_OK;
        VariantInit(value);
        if (const auto* text = std::get_if<std::wstring>(found)) {
            value->bstrVal = SysAllocStringLen(text->data(), static_cast<std::uint32_t>(text->size()));
            if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
            // The tag is set after the allocation has succeeded, so a failure leaves the variant
            // empty and safe to clear. On success the caller owns the string.
            value->vt = VT_BSTR;
        } else if (const auto* number = std::get_if<std::int32_t>(found)) {
            value->lVal = *number;
            value->vt = VT_I4;
        } else {
            value->boolVal = std::get<bool>(*found) ? VARIANT_TRUE : VARIANT_FALSE;
            value->vt = VT_BOOL;
        }
        if (type != nullptr) *type = value->vt;
        return S_OK;
    }

private:
    WmiInstance instance_;
};

class Enumerator final : public RefCounted<IEnumWbemClassObject> {
public:
    explicit Enumerator(std::vector<WmiInstance> instances) : instances_(std::move(instances)) {}
    // Enumeration runs forward only; a second pass needs a new query.
    HRESULT Reset() override { return WBEM_E_INVALID_OPERATION; }
    // Hands out up to count objects, each with one reference that the caller releases. The timeout
    // is ignored because the results are already in memory. With 2 instances left and a count of
    // 5, returned becomes 2 and the result is WBEM_S_FALSE; the next call returns 0 objects and
    // the same code.
    HRESULT Next(std::int32_t, std::uint32_t count, IWbemClassObject** objects, std::uint32_t* returned) override {
        if (objects == nullptr || returned == nullptr) return E_POINTER;
        *returned = 0;
        while (*returned < count && next_ < instances_.size()) {
            objects[*returned] = new (std::nothrow) ClassObject(instances_[next_]);
            if (objects[*returned] == nullptr) return E_OUTOFMEMORY;
            ++*returned;
            // Advanced only after the object exists, so an instance whose allocation failed is not
            // skipped by a later call.
            ++next_;
        }
        return *returned == count ? S_OK : WBEM_S_FALSE;
    }

private:
    std::vector<WmiInstance> instances_;
    std::size_t next_ = 0;
};

class Services final : public RefCounted<IWbemServices> {
public:
    // Runs the whole query before returning: parse, read the instances of the class, filter,
    // project, then wrap the survivors in an enumerator. No match is still a success with an empty
    // enumerator, and the output stays null on every error after the pointer check.
    HRESULT ExecQuery(const wchar_t* language, const wchar_t* text, std::int32_t, void*,
                      IEnumWbemClassObject** result) override {
        if (result == nullptr) return E_POINTER;
        *result = nullptr;
        if (language == nullptr || !TextEquals(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        const auto query = text != nullptr ? ParseWqlQuery(text) : std::nullopt;
        if (!query) return WBEM_E_INVALID_QUERY;
        std::vector<WmiInstance> instances;
        if (!ReadWmiInstances(query->className, instances)) return WBEM_E_INVALID_CLASS;
        std::vector<WmiInstance> selected;
        for (const WmiInstance& instance : instances) {
            if (query->where) {
                // The condition looks at the full instance, before projection, so a query may
                // filter on a property it does not select.
                const WmiValue* value = instance.Find(query->where->property);
                if (value == nullptr) return WBEM_E_INVALID_QUERY;
                if (!Matches(*value, query->where->value)) continue;
            }
            if (query->properties.empty()) {
                selected.push_back(instance);
                continue;
            }
            WmiInstance projected;
            for (const std::wstring& name : query->properties) {
                const WmiValue* value = instance.Find(name);
                if (value == nullptr) return WBEM_E_INVALID_QUERY;
                for (const auto& property : instance.properties) {
                    // Find returns only the value, so its address is used to get back to the name
                    // and value pair. The result then carries the provider's spelling of the name,
                    // not the query's, in the order of the SELECT list.
                    if (&property.second == value) projected.properties.push_back(property);
                }
            }
            selected.push_back(std::move(projected));
        }
        *result = new (std::nothrow) Enumerator(std::move(selected));
        return *result != nullptr ? S_OK : E_OUTOFMEMORY;
    }
};

class Locator final : public RefCounted<IWbemLocator> {
public:
    HRESULT ConnectServer(const wchar_t* nameSpace, const wchar_t*, const wchar_t*, const wchar_t*, std::int32_t,
                          const wchar_t*, void*, IWbemServices** services) override {
        if (services == nullptr) return E_POINTER;
        *services = nullptr;
        // Only the namespace decides the outcome; the remaining connection arguments are ignored.
        if (nameSpace == nullptr || !IsCimV2Namespace(nameSpace)) return WBEM_E_INVALID_NAMESPACE;
        *services = new (std::nothrow) Services();
        return *services != nullptr ? S_OK : E_OUTOFMEMORY;
    }

protected:
    IID OwnIid() const override { return IID_IWbemLocator; }
};

}  // namespace

HRESULT CreateWbemLocator(REFIID iid, void** object) noexcept {
    auto* locator = new (std::nothrow) Locator();
    if (locator == nullptr) return E_OUTOFMEMORY;
    const HRESULT result = locator->QueryInterface(iid, object);
    // Drops the creation reference. After a successful query the count goes from 2 to 1 and the
    // caller holds the object; after a refused one it goes from 1 to 0 and the locator frees
    // itself.
    locator->Release();
    return result;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, std::uint32_t, std::uint32_t, const wchar_t*, std::uint32_t, std::uint32_t,
                          void*, std::uint32_t) noexcept {
    // The objects live in the calling process, so there are no proxy security settings to apply
    // and only the pointer is checked.
    return proxy != nullptr ? S_OK : E_INVALIDARG;
}

}  // namespace platform
