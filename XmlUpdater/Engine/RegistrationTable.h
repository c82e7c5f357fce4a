#pragma once

#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <map>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// The one registration rule of the three plug-in tables: a null name or object is refused with "invalid
// argument", a taken name with `duplicateFormat` (which may show the name as %s) and the first entry stays;
// otherwise the table takes the object. A refused object is deleted with the unique_ptr.
template <class Interface>
bool RegisterInTable(std::map<std::wstring, std::unique_ptr<Interface>>& table, const wchar_t* name,
                     std::unique_ptr<Interface> object, const wchar_t* source, const wchar_t* function,
                     const wchar_t* duplicateFormat) {
    if (name == nullptr || !object) {
        XmlUpdaterLog(1, source, function, __LINE__, L"invalid argument");
        return false;
    }
    if (table.count(name) != 0) {
        XmlUpdaterLog(1, source, function, __LINE__, duplicateFormat, name);
        return false;
    }
    table.emplace(name, std::move(object));
    return true;
}

// The factory form: without a factory "invalid factory"; otherwise the factory's object is registered.
template <class Interface, class Register>
bool RegisterFromFactory(std::unique_ptr<Interface> (*factory)(), const wchar_t* source, const wchar_t* function,
                         Register&& registerObject) {
    if (factory == nullptr) {
        XmlUpdaterLog(1, source, function, __LINE__, L"invalid factory");
        return false;
    }
    return registerObject(factory());
}

}  // namespace XMLUpdater::v3
