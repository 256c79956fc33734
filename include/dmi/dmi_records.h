// New, Free, Copy and Dup of every DMI 2.0 record, list, data union and
// the node address (exported by "Tamsel.dll" by name and ordinal). Valid
// C11 as well as C++20.
//
//   New   (dsc, status)           -> a record with every byte zero, or null;
//   New   (count, dsc, status)    -> a list of `count` zeroed elements;
//   Free  (p, dsc)                -> frees `p` with everything it owns; null
//                                    is accepted and does not call `dsc`;
//   Copy  (dst, src, dsc)         -> deep copy of `src` into `dst`, which holds
//                                    nothing (zeroed, or for a list as New of
//                                    the list with src->size makes it);
//   Dup   (&result, src, dsc)     -> a new deep copy; a null `src` gives a
//                                    null result and 0.
//
// Everything a tree owns is allocated through the one descriptor it was
// made with (null: the process default) and must be freed through it.
//
// Failure: the only failure is an allocation the descriptor refuses, whose
// status (516 for the system and pool descriptors) is passed back. New
// then returns null; Copy leaves `dst` cleared (a list keeps its array
// with every element cleared); Dup sets the result to null and frees what
// it had built. Nothing else is validated: REQUIRES non-null `dst`, `src`
// (for Copy) and `result`, and sizes and counts that match the arrays.
//
// Thread-safety: no state and no lock of their own; as safe as the
// descriptor (a pool-backed one is).
#ifndef DMI_DMI_RECORDS_H_
#define DMI_DMI_RECORDS_H_

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "dmi/dmi_types.h"

// Every type of the family with the kind of its New and the ordinals of
// New, Free, Copy and Dup. RECORD: New(dsc, status); LIST: New(count, dsc,
// status); OWN: a New of its own, declared below.
#define DMI_RECORD_FAMILIES(X)                           \
  X(Timestamp, RECORD, 330, 331, 430, 431)               \
  X(String, OWN, 332, 333, 432, 433)                     \
  X(OctetString, OWN, 334, 335, 434, 435)                \
  X(DataUnion, RECORD, 336, 337, 436, 437)               \
  X(EnumInfo, RECORD, 338, 339, 438, 439)                \
  X(AttributeInfo, RECORD, 340, 341, 440, 441)           \
  X(AttributeData, RECORD, 342, 343, 442, 443)           \
  X(GroupInfo, RECORD, 344, 345, 444, 445)               \
  X(ComponentInfo, RECORD, 346, 347, 446, 447)           \
  X(FileDataInfo, RECORD, 348, 349, 448, 449)            \
  X(ClassNameInfo, RECORD, 350, 351, 450, 451)           \
  X(RowRequest, RECORD, 352, 353, 452, 453)              \
  X(RowData, RECORD, 354, 355, 454, 455)                 \
  X(AttributeIds, LIST, 356, 357, 456, 457)              \
  X(AttributeValues, LIST, 358, 359, 458, 459)           \
  X(EnumList, LIST, 360, 361, 460, 461)                  \
  X(AttributeList, LIST, 362, 363, 462, 463)             \
  X(GroupList, LIST, 364, 365, 464, 465)                 \
  X(ComponentList, LIST, 366, 367, 466, 467)             \
  X(FileDataList, LIST, 368, 369, 468, 469)              \
  X(ClassNameList, LIST, 370, 371, 470, 471)             \
  X(StringList, LIST, 372, 373, 472, 473)                \
  X(FileTypeList, LIST, 374, 375, 474, 475)              \
  X(MultiRowRequest, LIST, 376, 377, 476, 477)           \
  X(MultiRowData, LIST, 378, 379, 478, 479)              \
  X(NodeAddress, OWN, 380, 381, 480, 481)

#define DMI_DECLARE_NEW_RECORD(T) Dmi##T* DmiNew##T(DmiMemDsc* dsc, uint32_t* status);
#define DMI_DECLARE_NEW_LIST(T) Dmi##T* DmiNew##T(uint32_t count, DmiMemDsc* dsc, uint32_t* status);
#define DMI_DECLARE_NEW_OWN(T)
#define DMI_DECLARE_FAMILY(T, kind, nNew, nFree, nCopy, nDup)           \
  DMI_DECLARE_NEW_##kind(T)                                            \
  uint32_t DmiFree##T(Dmi##T* p, DmiMemDsc* dsc);                      \
  uint32_t DmiCopy##T(Dmi##T* dst, const Dmi##T* src, DmiMemDsc* dsc); \
  uint32_t DmiDup##T(Dmi##T** result, const Dmi##T* src, DmiMemDsc* dsc);

#ifdef __cplusplus
extern "C" {
#endif

DMI_RECORD_FAMILIES(DMI_DECLARE_FAMILY)

// A string holding `text` and its terminator (size = length + 1); a null
// text gives an empty string (size 0, null body).
DmiString* DmiNewString(const char* text, DmiMemDsc* dsc, uint32_t* status);
// The same for UCS-2 text: size = 2 x length in code units + 2, a null
// text counting as length 0 (a body holding only the terminator).
DmiString* DmiNewUnicodeString(const char16_t* text, DmiMemDsc* dsc, uint32_t* status);
// `length` bytes of `bytes`; length 0 gives an empty string and does not
// read `bytes`.
DmiOctetString* DmiNewOctetString(uint32_t length, const void* bytes, DmiMemDsc* dsc,
                                  uint32_t* status);
// A node address whose fields hold copies of the texts that are not null;
// a null text leaves its field null.
DmiNodeAddress* DmiNewNodeAddress(const char* address, const char* rpc, const char* transport,
                                  DmiMemDsc* dsc, uint32_t* status);

// The security record has New and Free only: Free frees its two octet
// strings, then the record.
DmiSecurityInfo* DmiNewSecurityInfo(DmiMemDsc* dsc, uint32_t* status);
uint32_t DmiFreeSecurityInfo(DmiSecurityInfo* p, DmiMemDsc* dsc);

#ifdef __cplusplus
}  // extern "C"
#endif

#undef DMI_DECLARE_FAMILY
#undef DMI_DECLARE_NEW_OWN
#undef DMI_DECLARE_NEW_LIST
#undef DMI_DECLARE_NEW_RECORD

#endif  // DMI_DMI_RECORDS_H_
