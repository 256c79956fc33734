// The WMI result codes, flags and type codes the mapper and the stand-in
// use, with their fixed values. The COM codes (S_OK, E_FAIL, ...) and the
// first few WBEM codes live in platform/com/hresult.h; this header adds
// the rest. Values never change.
//
// No state; header-only.
#ifndef PLATFORM_WMI_WBEM_STATUS_H_
#define PLATFORM_WMI_WBEM_STATUS_H_

#include <cstdint>

#include "platform/com/hresult.h"

namespace platform {

// Results. WBEM_S_NO_ERROR, WBEM_S_FALSE, WBEM_E_FAILED, WBEM_E_NOT_FOUND
// and WBEM_E_INVALID_PARAMETER are in platform/com/hresult.h.
inline constexpr HRESULT WBEM_S_ALREADY_EXISTS = 0x00040001;
// Success codes: their top bit is clear, so FAILED does not flag them, and a caller that tests
// only FAILED carries on as it would on S_OK. Because they are positive, they fit a plain literal.
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x00040004;
inline constexpr HRESULT WBEM_S_NO_MORE_DATA = 0x00040005;
// Failure codes are given as their 32-bit patterns through HresultFromBits. Each pattern has the
// top bit set, so FAILED is true for all of them. All the values differ, so a returned HRESULT can
// be compared with them for equality.
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = HresultFromBits(0x80041003);
inline constexpr HRESULT WBEM_E_PROVIDER_FAILURE = HresultFromBits(0x80041004);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = HresultFromBits(0x80041005);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = HresultFromBits(0x80041006);
inline constexpr HRESULT WBEM_E_INVALID_CONTEXT = HresultFromBits(0x80041007);
inline constexpr HRESULT WBEM_E_NOT_AVAILABLE = HresultFromBits(0x80041009);
inline constexpr HRESULT WBEM_E_CRITICAL_ERROR = HresultFromBits(0x8004100A);
// The services object returns this from ExecNotificationQueryAsync and CancelAsyncCall when the
// repository has no notification provider.
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = HresultFromBits(0x8004100C);
inline constexpr HRESULT WBEM_E_INVALID_SUPERCLASS = HresultFromBits(0x8004100D);
// NewServices returns this both for a null repository and for a namespace the repository has no
// spelling for.
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = HresultFromBits(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT = HresultFromBits(0x8004100F);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = HresultFromBits(0x80041010);
inline constexpr HRESULT WBEM_E_TRANSPORT_FAILURE = HresultFromBits(0x80041015);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = HresultFromBits(0x80041016);
// ParseWql returns this for every syntax error it detects, including queries that exceed its depth
// or term limits.
inline constexpr HRESULT WBEM_E_INVALID_QUERY = HresultFromBits(0x80041017);
// The services object's ExecQuery and ExecNotificationQueryAsync return this for a null language
// or one other than "WQL", ignoring case.
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = HresultFromBits(0x80041018);
inline constexpr HRESULT WBEM_E_ALREADY_EXISTS = HresultFromBits(0x80041019);
inline constexpr HRESULT WBEM_E_UNEXPECTED = HresultFromBits(0x8004101D);
inline constexpr HRESULT WBEM_E_ILLEGAL_OPERATION = HresultFromBits(0x8004101E);
inline constexpr HRESULT WBEM_E_INVALID_SYNTAX = HresultFromBits(0x80041021);
inline constexpr HRESULT WBEM_E_READ_ONLY = HresultFromBits(0x80041023);
inline constexpr HRESULT WBEM_E_CLASS_HAS_CHILDREN = HresultFromBits(0x80041025);
inline constexpr HRESULT WBEM_E_CLASS_HAS_INSTANCES = HresultFromBits(0x80041026);
inline constexpr HRESULT WBEM_E_ILLEGAL_NULL = HresultFromBits(0x80041028);
inline constexpr HRESULT WBEM_E_INVALID_QUALIFIER_TYPE = HresultFromBits(0x80041029);
inline constexpr HRESULT WBEM_E_INVALID_PROPERTY_TYPE = HresultFromBits(0x8004102A);
inline constexpr HRESULT WBEM_E_VALUE_OUT_OF_RANGE = HresultFromBits(0x8004102B);
inline constexpr HRESULT WBEM_E_INVALID_CIM_TYPE = HresultFromBits(0x8004102D);
inline constexpr HRESULT WBEM_E_SYSTEM_PROPERTY = HresultFromBits(0x80041030);
inline constexpr HRESULT WBEM_E_INVALID_PROPERTY = HresultFromBits(0x80041031);
inline constexpr HRESULT WBEM_E_CALL_CANCELLED = HresultFromBits(0x80041032);
inline constexpr HRESULT WBEM_E_SHUTTING_DOWN = HresultFromBits(0x80041033);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = HresultFromBits(0x8004103A);
inline constexpr HRESULT WBEM_E_TIMED_OUT = HresultFromBits(0x80043001);
// What a proxy without authentication answers to QueryBlanket; the caller
// counts it as success.
inline constexpr HRESULT RPC_S_BINDING_HAS_NO_AUTH = HresultFromBits(0x800706D2);
// ConnectServer to another machine: there is none to reach in-process.
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = HresultFromBits(0x800706BA);

// IEnumWbemClassObject::Next time-outs.
inline constexpr int32_t WBEM_INFINITE = -1;
// -1 and 0 are the two fixed time-outs; any other value is a count of milliseconds.
inline constexpr int32_t WBEM_NO_WAIT = 0;

// Enumeration and query flags.
inline constexpr int32_t WBEM_FLAG_DEEP = 0;
// CreateInstanceEnum tests only this bit. DEEP is 0, so a deep listing is the absence of SHALLOW
// rather than a bit of its own.
inline constexpr int32_t WBEM_FLAG_SHALLOW = 1;
// The services object's ExecQuery discards its flags, so these two change nothing there.
// CreateInstanceEnum reads only bit 0x1, so they do not affect it either.
inline constexpr int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;

// PutInstance.
inline constexpr int32_t WBEM_FLAG_CREATE_OR_UPDATE = 0;
// These are values, not bits. PutInstance passes them to the repository unchanged, and 0 means
// create or update.
inline constexpr int32_t WBEM_FLAG_UPDATE_ONLY = 1;
inline constexpr int32_t WBEM_FLAG_CREATE_ONLY = 2;

// IWbemClassObject::GetNames: one of the first four, plus any of the
// others.
inline constexpr int32_t WBEM_FLAG_ALWAYS = 0;
inline constexpr int32_t WBEM_FLAG_ONLY_IF_TRUE = 0x1;
inline constexpr int32_t WBEM_FLAG_ONLY_IF_FALSE = 0x2;
// ONLY_IF_IDENTICAL (0x3) is ONLY_IF_TRUE | ONLY_IF_FALSE. The condition must therefore be read as
// flags & WBEM_MASK_PRIMARY_CONDITION and compared for equality, because testing the 0x1 bit alone
// would also match 0x3.
inline constexpr int32_t WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3;
inline constexpr int32_t WBEM_MASK_PRIMARY_CONDITION = 0x3;
inline constexpr int32_t WBEM_FLAG_KEYS_ONLY = 0x4;
inline constexpr int32_t WBEM_FLAG_REFS_ONLY = 0x8;
inline constexpr int32_t WBEM_FLAG_LOCAL_ONLY = 0x10;
inline constexpr int32_t WBEM_FLAG_PROPAGATED_ONLY = 0x20;
// SYSTEM_ONLY (0x30) equals LOCAL_ONLY | PROPAGATED_ONLY, so the origin is flags &
// WBEM_MASK_CONDITION_ORIGIN compared with one of these values. Because 0x30 & 0x10 is non-zero, a
// bit test for LOCAL_ONLY would also accept SYSTEM_ONLY. KEYS_ONLY and REFS_ONLY lie outside both
// masks and combine freely.
inline constexpr int32_t WBEM_FLAG_SYSTEM_ONLY = 0x30;
inline constexpr int32_t WBEM_FLAG_NONSYSTEM_ONLY = 0x40;
inline constexpr int32_t WBEM_MASK_CONDITION_ORIGIN = 0x70;

// Qualifier flavours.
inline constexpr int32_t WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1;
inline constexpr int32_t WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2;
inline constexpr int32_t WBEM_FLAVOR_NOT_OVERRIDABLE = 0x10;
// IWbemClassObject::Get reports these two in a property's flavour out-parameter.
inline constexpr int32_t WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20;
inline constexpr int32_t WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40;
inline constexpr int32_t WBEM_FLAVOR_AMENDED = 0x80;

// __GENUS.
inline constexpr int32_t WBEM_GENUS_CLASS = 1;
inline constexpr int32_t WBEM_GENUS_INSTANCE = 2;

// CIM types, as Get reports them in its type out-parameter.
using CIMTYPE = int32_t;
inline constexpr CIMTYPE CIM_ILLEGAL = 0xFFF;
inline constexpr CIMTYPE CIM_EMPTY = 0;
inline constexpr CIMTYPE CIM_SINT8 = 16;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_SINT16 = 2;
inline constexpr CIMTYPE CIM_UINT16 = 18;
inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_SINT64 = 20;
inline constexpr CIMTYPE CIM_UINT64 = 21;
inline constexpr CIMTYPE CIM_REAL32 = 4;
inline constexpr CIMTYPE CIM_REAL64 = 5;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_STRING = 8;
// The WQL evaluator compares CIM_DATETIME values as text without case, just like CIM_STRING.
inline constexpr CIMTYPE CIM_DATETIME = 101;
inline constexpr CIMTYPE CIM_REFERENCE = 102;
inline constexpr CIMTYPE CIM_CHAR16 = 103;
inline constexpr CIMTYPE CIM_OBJECT = 13;
// An array type is a base type with this bit set: an array of CIM_STRING is 0x2008 (8200), and
// type & ~CIM_FLAG_ARRAY gives back 8.
inline constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

}  // namespace platform

#endif  // PLATFORM_WMI_WBEM_STATUS_H_
