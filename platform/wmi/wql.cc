// WQL: not yet filled in.
#include "platform/wmi/wql.h"

namespace platform::wmi {

HRESULT ParseWql(std::u16string_view, WqlQuery* out) {
  *out = WqlQuery();
  return E_NOTIMPL;
}
bool WqlMatches(const WqlQuery&, const Object&) { return false; }

}  // namespace platform::wmi
