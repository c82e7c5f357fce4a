/*
 * Declares the COM contract between a script host and an engine. The host hands the engine its
 * IActiveScriptSite, moves it through the SCRIPTSTATE values and feeds it source through
 * IActiveScriptParse32; the engine calls back through the site, passing an IActiveScriptError when
 * a script fails. Parsing and garbage collection are interfaces of their own, asked for with the
 * IIDs here. The order and signatures of the virtual methods form the binary layout, so host and
 * engine must be built against the same declarations.
 */
#pragma once

#include "platform/com/IDispatch.h"

#include <cstdint>

// The Active Scripting interfaces a script host uses, with the constants it passes.
namespace platform {

using SCRIPTSTATE = std::int32_t;
inline constexpr SCRIPTSTATE SCRIPTSTATE_UNINITIALIZED = 0;
inline constexpr SCRIPTSTATE SCRIPTSTATE_STARTED = 1;
inline constexpr SCRIPTSTATE SCRIPTSTATE_CONNECTED = 2;
inline constexpr SCRIPTSTATE SCRIPTSTATE_DISCONNECTED = 3;
inline constexpr SCRIPTSTATE SCRIPTSTATE_CLOSED = 4;
// The numbers do not follow the life cycle: an engine is INITIALIZED (5) before it is STARTED (1),
// so comparing states with < gives a wrong order.
inline constexpr SCRIPTSTATE SCRIPTSTATE_INITIALIZED = 5;

inline constexpr std::uint32_t SCRIPTTEXT_ISVISIBLE = 0x2;
// A threadId for InterruptScriptThread that stands for all script threads instead of one.
inline constexpr std::uint32_t SCRIPTTHREADID_ALL = 0xFFFFFFFEu;
inline constexpr std::int32_t SCRIPTGCTYPE_NORMAL = 0;
inline constexpr std::int32_t SCRIPTGCTYPE_EXHAUSTIVE = 1;

inline constexpr HRESULT OLESCRIPT_E_SYNTAX = MakeHResult(0x80020101u);

// {BB1A2AE1-A4F9-11CF-8F20-00805F2CD064}
inline constexpr IID IID_IActiveScript = {0xBB1A2AE1u, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// {BB1A2AE2-A4F9-11CF-8F20-00805F2CD064}
inline constexpr IID IID_IActiveScriptParse32 = {0xBB1A2AE2u, 0xA4F9, 0x11CF,
                                                 {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// {DB01A1E3-A42B-11CF-8F20-00805F2CD064}
inline constexpr IID IID_IActiveScriptSite = {0xDB01A1E3u, 0xA42B, 0x11CF,
                                              {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// {EAE1BA61-A4ED-11CF-8F20-00805F2CD064}
inline constexpr IID IID_IActiveScriptError = {0xEAE1BA61u, 0xA4ED, 0x11CF,
                                               {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// {6AA2C4A0-2B53-11D4-A2A0-00104BD35090}
inline constexpr IID IID_IActiveScriptGarbageCollector = {0x6AA2C4A0u, 0x2B53, 0x11D4,
                                                          {0xA2, 0xA0, 0x00, 0x10, 0x4B, 0xD3, 0x50, 0x90}};

// One error of a script: its description and where it happened (zero-based line).
struct IActiveScriptError : IUnknown {
    virtual HRESULT GetExceptionInfo(EXCEPINFO* info) = 0;
    virtual HRESULT GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* column) = 0;
    virtual HRESULT GetSourceLineText(BSTR* text) = 0;

protected:
    // Protected and not virtual: a holder cannot delete through the interface pointer and has to
    // use Release, and the vtable gets no destructor slot.
    ~IActiveScriptError() = default;
};

// The host's side of an engine.
struct IActiveScriptSite : IUnknown {
    virtual HRESULT GetLCID(LCID* locale) = 0;
    // returnMask tells the host which of the two out pointers the engine wants filled.
    virtual HRESULT GetItemInfo(const wchar_t* name, std::uint32_t returnMask, IUnknown** item, ITypeInfo** type) = 0;
    virtual HRESULT GetDocVersionString(BSTR* version) = 0;
    virtual HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* exception) = 0;
    virtual HRESULT OnStateChange(SCRIPTSTATE state) = 0;
    virtual HRESULT OnScriptError(IActiveScriptError* error) = 0;
    // Paired with OnLeaveScript, so a host can tell when script code is running.
    virtual HRESULT OnEnterScript() = 0;
    virtual HRESULT OnLeaveScript() = 0;

protected:
    ~IActiveScriptSite() = default;
};

// An engine instance.
struct IActiveScript : IUnknown {
    virtual HRESULT SetScriptSite(IActiveScriptSite* site) = 0;
    virtual HRESULT SetScriptState(SCRIPTSTATE state) = 0;
    virtual HRESULT GetScriptState(SCRIPTSTATE* state) = 0;
    // Under the Active Scripting contract the engine lets go of its site here, which breaks the
    // reference cycle between host and engine.
    virtual HRESULT Close() = 0;
    // A null item name gives the dispatch of the global object.
    virtual HRESULT GetScriptDispatch(const wchar_t* itemName, IDispatch** dispatch) = 0;
    virtual HRESULT InterruptScriptThread(std::uint32_t threadId, const EXCEPINFO* exception, std::uint32_t flags) = 0;

protected:
    ~IActiveScript() = default;
};

// The 32 is the width of sourceContextCookie: a 64-bit pointer does not fit, so a host that needs
// one can pass an index into its own table.
struct IActiveScriptParse32 : IUnknown {
    virtual HRESULT InitNew() = 0;
    virtual HRESULT ParseScriptText(const wchar_t* code, const wchar_t* itemName, IUnknown* context,
                                    const wchar_t* delimiter, std::uint32_t sourceContextCookie,
                                    std::uint32_t startingLine, std::uint32_t flags, VARIANT* result,
                                    EXCEPINFO* exception) = 0;

protected:
    ~IActiveScriptParse32() = default;
};

struct IActiveScriptGarbageCollector : IUnknown {
    virtual HRESULT CollectGarbage(std::int32_t type) = 0;

protected:
    ~IActiveScriptGarbageCollector() = default;
};

}  // namespace platform
