#include "core-tech-mini/Registry/CRegKey.h"

namespace CoreTech_mini {

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl) { AttachImpl(std::move(impl)); }

CRegKey::~CRegKey() {
    if (impl_) impl_->Close();
}

void CRegKey::AttachImpl(std::shared_ptr<internal::CRegKeyImpl> impl) {
    impl_ = impl ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>();
}

using platform::DWORD;
using platform::LSTATUS;

LSTATUS CRegKey::QueryValue(const wchar_t* n, DWORD* t, void* d, DWORD* b) { return impl_->QueryValue(n, t, d, b); }
LSTATUS CRegKey::SetValue(const wchar_t* n, DWORD t, const void* d, DWORD b) { return impl_->SetValue(n, t, d, b); }
LSTATUS CRegKey::SetGUIDValue(const wchar_t* n, const platform::GUID& g) { return impl_->SetGUIDValue(n, g); }
LSTATUS CRegKey::SetBinaryValue(const wchar_t* n, const void* d, DWORD b) { return impl_->SetBinaryValue(n, d, b); }
LSTATUS CRegKey::SetDWORDValue(const wchar_t* n, DWORD v) { return impl_->SetDWORDValue(n, v); }
LSTATUS CRegKey::SetQWORDValue(const wchar_t* n, std::uint64_t v) { return impl_->SetQWORDValue(n, v); }
LSTATUS CRegKey::SetStringValue(const wchar_t* n, const wchar_t* t, DWORD ty) { return impl_->SetStringValue(n, t, ty); }
LSTATUS CRegKey::SetMultiStringValue(const wchar_t* n, const wchar_t* m) { return impl_->SetMultiStringValue(n, m); }
LSTATUS CRegKey::QueryGUIDValue(const wchar_t* n, platform::GUID& g) { return impl_->QueryGUIDValue(n, g); }
LSTATUS CRegKey::QueryBinaryValue(const wchar_t* n, void* d, DWORD* b) { return impl_->QueryBinaryValue(n, d, b); }
LSTATUS CRegKey::QueryDWORDValue(const wchar_t* n, DWORD& v) { return impl_->QueryDWORDValue(n, v); }
LSTATUS CRegKey::QueryQWORDValue(const wchar_t* n, std::uint64_t& v) { return impl_->QueryQWORDValue(n, v); }
LSTATUS CRegKey::QueryStringValue(const wchar_t* n, std::wstring& t) { return impl_->QueryStringValue(n, t); }
LSTATUS CRegKey::QueryStringValue(const wchar_t* n, wchar_t* b, DWORD* c) { return impl_->QueryStringValue(n, b, c); }
LSTATUS CRegKey::QueryMultiStringValue(const wchar_t* n, wchar_t* b, DWORD* c) {
    return impl_->QueryMultiStringValue(n, b, c);
}
LSTATUS CRegKey::GetKeySecurity(DWORD i, void* d, DWORD* b) { return impl_->GetKeySecurity(i, d, b); }
LSTATUS CRegKey::SetKeySecurity(DWORD i, const void* d) { return impl_->SetKeySecurity(i, d); }
LSTATUS CRegKey::Create(HKEY p, const wchar_t* s, const wchar_t* c, DWORD o, REGSAM a, const void* sa, DWORD* d) {
    return impl_->Create(p, s, c, o, a, sa, d);
}
LSTATUS CRegKey::Open(HKEY p, const wchar_t* s, REGSAM a) { return impl_->Open(p, s, a); }
LSTATUS CRegKey::Flush() { return impl_->Flush(); }
LSTATUS CRegKey::EnumKey(DWORD i, wchar_t* n, DWORD* l, platform::FileTime* t) { return impl_->EnumKey(i, n, l, t); }
LSTATUS CRegKey::NotifyChangeKeyValue(bool w, DWORD f, int e, bool a) {
    return impl_->NotifyChangeKeyValue(w, f, e, a);
}
LSTATUS CRegKey::DeleteSubKey(const wchar_t* s) { return impl_->DeleteSubKey(s); }
LSTATUS CRegKey::RecurseDeleteKey(const wchar_t* s) { return impl_->RecurseDeleteKey(s); }
LSTATUS CRegKey::DeleteValue(const wchar_t* n) { return impl_->DeleteValue(n); }

}  // namespace CoreTech_mini
