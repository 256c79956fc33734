// The WMI client interfaces the mapper calls: the locator, a namespace's
// services, enumerators, class objects (classes and instances alike),
// qualifier sets and the object sink that receives events, plus
// IClientSecurity, which the mapper asks a services proxy for.
//
// Text parameters are char16_t (OLECHAR); a `const BSTR` parameter may be
// any NUL-terminated text (it is read up to its NUL). `int32_t` stands for
// the 32-bit `long` of the interfaces, `uint32_t` for `ULONG`.
//
// Ownership: every interface pointer that a method returns through an
// out-parameter carries one reference for the caller. VARIANTs and
// SAFEARRAYs returned belong to the caller (VariantClear, SafeArrayDestroy).
// On failure an out pointer is set to null and a VARIANT out-parameter to
// VT_EMPTY (unless a method says otherwise).
//
// Thread-safety: every object of the stand-in may be called from several
// threads at once (the mapper's worker and event threads share them). A
// class object guards its own state; an instance fetched from a services
// object is a snapshot that later changes to the repository do not touch.
#ifndef PLATFORM_WMI_WBEM_INTERFACES_H_
#define PLATFORM_WMI_WBEM_INTERFACES_H_

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/safearray.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/wmi/wbem_status.h"

namespace platform {

class IWbemClassObject;
class IWbemQualifierSet;
class IWbemServices;
class IEnumWbemClassObject;
class IWbemObjectSink;

// Never implemented here: callers always pass null.
class IWbemContext;
class IWbemCallResult;

// {4590f811-1d3a-11d0-891f-00aa004b2e24}
inline constexpr CLSID CLSID_WbemLocator = {0x4590f811, 0x1d3a, 0x11d0,
                                            {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

class IWbemQualifierSet : public IUnknown {
 public:
  // {dc12a680-737f-11cf-884d-00aa004b2e24}
  static constexpr IID kIid = {0xdc12a680, 0x737f, 0x11cf,
                               {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

  // The qualifier's value into *value (initialised or not: it is
  // overwritten) and its flavour into *flavor (either may be null).
  // WBEM_E_NOT_FOUND when the set has no such qualifier (names compare
  // without case); WBEM_E_INVALID_PARAMETER for a null name or flags != 0.
  virtual HRESULT Get(const OLECHAR* name, int32_t flags, VARIANT* value, int32_t* flavor) = 0;
  // The qualifiers' names (a new SAFEARRAY of BSTR) in the set's order.
  virtual HRESULT GetNames(int32_t flags, SAFEARRAY** names) = 0;
};

class IWbemClassObject : public IUnknown {
 public:
  // {dc12a681-737f-11cf-884d-00aa004b2e24}
  static constexpr IID kIid = {0xdc12a681, 0x737f, 0x11cf,
                               {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

  // The class's qualifiers (for an instance: those of its class).
  virtual HRESULT GetQualifierSet(IWbemQualifierSet** set) = 0;
  // A property's value (VT_NULL when it is unset), CIM type and flavour
  // (0, or WBEM_FLAVOR_ORIGIN_SYSTEM for a system property, or
  // WBEM_FLAVOR_ORIGIN_PROPAGATED for an inherited one). `value`, `type`
  // and `flavor` may each be null. WBEM_E_NOT_FOUND for an unknown
  // property; WBEM_E_INVALID_PARAMETER for a null name or flags != 0.
  virtual HRESULT Get(const OLECHAR* name, int32_t flags, VARIANT* value, CIMTYPE* type,
                      int32_t* flavor) = 0;
  // Sets a property from `value` (null or VT_NULL makes it unset),
  // coerced to the property's CIM type; `type` is 0 or that CIM type.
  // WBEM_E_TYPE_MISMATCH when the value cannot be held by the type (the
  // property keeps its value), WBEM_E_NOT_FOUND for an unknown property on
  // an instance, WBEM_E_READ_ONLY for a system property. Changes this
  // object only; PutInstance stores it.
  virtual HRESULT Put(const OLECHAR* name, int32_t flags, VARIANT* value, CIMTYPE type) = 0;
  // Property names into a new SAFEARRAY of BSTR: inherited properties
  // first, then the class's own, each in declaration order; system
  // properties first when asked for. `flags` combine one condition on
  // `qualifierName` (WBEM_FLAG_ALWAYS, _ONLY_IF_TRUE, _ONLY_IF_FALSE,
  // _ONLY_IF_IDENTICAL with `qualifierValue`) with WBEM_FLAG_KEYS_ONLY,
  // _REFS_ONLY and one origin (_LOCAL_ONLY, _PROPAGATED_ONLY,
  // _SYSTEM_ONLY, _NONSYSTEM_ONLY).
  virtual HRESULT GetNames(const OLECHAR* qualifierName, int32_t flags, VARIANT* qualifierValue,
                           SAFEARRAY** names) = 0;
  // The qualifiers of one property (WBEM_E_NOT_FOUND for an unknown one).
  virtual HRESULT GetPropertyQualifierSet(const OLECHAR* property, IWbemQualifierSet** set) = 0;
  // A deep copy that shares nothing with this object.
  virtual HRESULT Clone(IWbemClassObject** copy) = 0;
  // A new instance of this class with the default values (a class object
  // only; WBEM_E_INVALID_OPERATION on an instance).
  virtual HRESULT SpawnInstance(int32_t flags, IWbemClassObject** instance) = 0;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  // {027947e1-d731-11ce-a357-000000000001}
  static constexpr IID kIid = {0x027947e1, 0xd731, 0x11ce,
                               {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

  // Back to the first object.
  virtual HRESULT Reset() = 0;
  // Up to `count` objects into objects[0..], their number into *returned:
  // WBEM_S_NO_ERROR when `count` came back, WBEM_S_FALSE when fewer did
  // (the end was reached). The results are ready at once, so the
  // time-out (milliseconds, WBEM_INFINITE) never expires.
  virtual HRESULT Next(int32_t timeout, uint32_t count, IWbemClassObject** objects,
                       uint32_t* returned) = 0;
  // Skips up to `count` objects: WBEM_S_NO_ERROR or WBEM_S_FALSE.
  virtual HRESULT Skip(int32_t timeout, uint32_t count) = 0;
};

class IWbemObjectSink : public IUnknown {
 public:
  // {7c857801-7381-11cf-884d-00aa004b2e24}
  static constexpr IID kIid = {0x7c857801, 0x7381, 0x11cf,
                               {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

  // `count` objects, which the sink must AddRef (or clone) to keep.
  virtual HRESULT Indicate(int32_t count, IWbemClassObject** objects) = 0;
  virtual HRESULT SetStatus(int32_t flags, HRESULT result, BSTR param, IWbemClassObject* object) = 0;
};

class IWbemServices : public IUnknown {
 public:
  // {9556dc99-828c-11cf-a37e-00aa003240c7}
  static constexpr IID kIid = {0x9556dc99, 0x828c, 0x11cf,
                               {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};

  // The object at `path`: a class name, an instance's relative path or a
  // full path ("\\server\namespace:Class.Key=..."), into *object (a
  // snapshot for an instance). A null `object` only checks that it
  // exists. WBEM_E_INVALID_CLASS / WBEM_E_NOT_FOUND for an unknown class
  // or instance, WBEM_E_INVALID_OBJECT_PATH for a path that does not
  // parse, WBEM_E_INVALID_NAMESPACE for a full path into a namespace that
  // does not exist.
  virtual HRESULT GetObject(const BSTR path, int32_t flags, IWbemContext* context,
                            IWbemClassObject** object, IWbemCallResult** callResult) = 0;
  // Stores an instance: WBEM_FLAG_CREATE_OR_UPDATE, _UPDATE_ONLY
  // (WBEM_E_NOT_FOUND when it does not exist) or _CREATE_ONLY
  // (WBEM_E_ALREADY_EXISTS when it does). WBEM_E_ILLEGAL_NULL when a key
  // is unset, WBEM_E_INVALID_PARAMETER for a class object or null.
  virtual HRESULT PutInstance(IWbemClassObject* instance, int32_t flags, IWbemContext* context,
                              IWbemCallResult** callResult) = 0;
  // The instances of `className`: WBEM_FLAG_SHALLOW those of the class
  // itself, WBEM_FLAG_DEEP (0) also those of its subclasses.
  // WBEM_E_INVALID_CLASS for an unknown class.
  virtual HRESULT CreateInstanceEnum(const BSTR className, int32_t flags, IWbemContext* context,
                                     IEnumWbemClassObject** result) = 0;
  // A WQL query (`language` "WQL" without case, else
  // WBEM_E_INVALID_QUERY_TYPE); WBEM_E_INVALID_QUERY when it does not
  // parse, WBEM_E_INVALID_CLASS when it names an unknown class.
  virtual HRESULT ExecQuery(const BSTR language, const BSTR query, int32_t flags,
                            IWbemContext* context, IEnumWbemClassObject** result) = 0;
  // Subscribes `sink` to the events a WQL event query selects; they are
  // delivered to its Indicate on other threads until CancelAsyncCall.
  // WBEM_E_NOT_SUPPORTED when the repository has no notification provider
  // (see Repository::SetNotificationProvider).
  virtual HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, int32_t flags,
                                             IWbemContext* context, IWbemObjectSink* sink) = 0;
  // Ends the subscription of `sink`; when this returns, no Indicate for it
  // is running or will start.
  virtual HRESULT CancelAsyncCall(IWbemObjectSink* sink) = 0;
};

class IWbemLocator : public IUnknown {
 public:
  // {dc12a687-737f-11cf-884d-00aa004b2e24}
  static constexpr IID kIid = {0xdc12a687, 0x737f, 0x11cf,
                               {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

  // Services for a namespace: "root\cimv2", "\\.\root\cimv2",
  // "//host/root/cimv2" ("\" and "/" alike, names without case). User,
  // password, locale, authority and context are not used (the stand-in
  // lives in the caller's process). WBEM_E_INVALID_NAMESPACE for a
  // namespace that does not exist, RPC_S_SERVER_UNAVAILABLE for another
  // machine, WBEM_E_INVALID_PARAMETER for a null resource or out.
  virtual HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password,
                                const BSTR locale, int32_t securityFlags, const BSTR authority,
                                IWbemContext* context, IWbemServices** services) = 0;
};

// What the mapper asks a services proxy for to read its authentication.
class IClientSecurity : public IUnknown {
 public:
  // {0000013d-0000-0000-c000-000000000046}
  static constexpr IID kIid = {0x0000013d, 0x0000, 0x0000,
                               {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // Any out-parameter may be null. An in-process proxy has no
  // authentication: RPC_S_BINDING_HAS_NO_AUTH.
  virtual HRESULT QueryBlanket(IUnknown* proxy, uint32_t* authnService, uint32_t* authzService,
                               OLECHAR** serverPrincipalName, uint32_t* authnLevel,
                               uint32_t* impLevel, void** authInfo, uint32_t* capabilities) = 0;
};

}  // namespace platform

#endif  // PLATFORM_WMI_WBEM_INTERFACES_H_
