#include "InstallCore/src/Utility/Registry/CRegKey.h"

#include <utility>

namespace InstallCore {

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : impl_(impl != nullptr ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::~CRegKey() {
    impl_->Close();
}

CRegKey::LSTATUS CRegKey::QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes) {
    return impl_->QueryValue(valueName, type, data, bytes);
}

CRegKey::LSTATUS CRegKey::SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes) {
    return impl_->SetValue(valueName, type, data, bytes);
}

CRegKey::LSTATUS CRegKey::SetGUIDValue(const wchar_t* valueName, const GUID& value) {
    return impl_->SetGUIDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes) {
    return impl_->SetBinaryValue(valueName, data, bytes);
}

CRegKey::LSTATUS CRegKey::SetDWORDValue(const wchar_t* valueName, DWORD value) {
    return impl_->SetDWORDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::SetQWORDValue(const wchar_t* valueName, std::uint64_t value) {
    return impl_->SetQWORDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::SetStringValue(const wchar_t* valueName, const wchar_t* value, DWORD type) {
    return impl_->SetStringValue(valueName, value, type);
}

CRegKey::LSTATUS CRegKey::SetMultiStringValue(const wchar_t* valueName, const wchar_t* value) {
    return impl_->SetMultiStringValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::QueryGUIDValue(const wchar_t* valueName, GUID& value) {
    return impl_->QueryGUIDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes) {
    return impl_->QueryBinaryValue(valueName, data, bytes);
}

CRegKey::LSTATUS CRegKey::QueryDWORDValue(const wchar_t* valueName, DWORD& value) {
    return impl_->QueryDWORDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::QueryQWORDValue(const wchar_t* valueName, std::uint64_t& value) {
    return impl_->QueryQWORDValue(valueName, value);
}

CRegKey::LSTATUS CRegKey::QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
    return impl_->QueryStringValue(valueName, buffer, chars);
}

CRegKey::LSTATUS CRegKey::QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
    return impl_->QueryMultiStringValue(valueName, buffer, chars);
}

CRegKey::LSTATUS CRegKey::GetKeySecurity(DWORD securityInformation, void* descriptor, DWORD* bytes) {
    return impl_->GetKeySecurity(securityInformation, descriptor, bytes);
}

CRegKey::LSTATUS CRegKey::SetKeySecurity(DWORD securityInformation, const void* descriptor) {
    return impl_->SetKeySecurity(securityInformation, descriptor);
}

CRegKey::LSTATUS CRegKey::Create(HKEY parent, const wchar_t* subKey, const wchar_t* className, DWORD options,
                                 REGSAM access, const void* securityAttributes, DWORD* disposition) {
    return impl_->Create(parent, subKey, className, options, access, securityAttributes, disposition);
}

CRegKey::LSTATUS CRegKey::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
    return impl_->Open(parent, subKey, access);
}

CRegKey::LSTATUS CRegKey::Flush() {
    return impl_->Flush();
}

CRegKey::LSTATUS CRegKey::EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWriteTime) {
    return impl_->EnumKey(index, name, nameLength, lastWriteTime);
}

CRegKey::LSTATUS CRegKey::NotifyChangeKeyValue(bool watchSubtree, DWORD notifyFilter, void* event,
                                               bool asynchronous) {
    return impl_->NotifyChangeKeyValue(watchSubtree, notifyFilter, event, asynchronous);
}

CRegKey::LSTATUS CRegKey::DeleteSubKey(const wchar_t* subKey) {
    return impl_->DeleteSubKey(subKey);
}

CRegKey::LSTATUS CRegKey::RecurseDeleteKey(const wchar_t* subKey) {
    return impl_->RecurseDeleteKey(subKey);
}

CRegKey::LSTATUS CRegKey::DeleteValue(const wchar_t* valueName) {
    return impl_->DeleteValue(valueName);
}

CRegKey::LSTATUS CRegKey::Close() {
    return impl_->Close();
}

}  // namespace InstallCore
