// The NDR types of the DMI 2.0 records as the management and indication
// interfaces carry them (docs/dmi-rpc-wire.md has the byte tables).
//
//  - DmiString and DmiOctetString: {u32 size; full pointer to a conformant
//    u8 array of exactly `size` elements}.
//  - Every list: {u32 count; full pointer to a conformant array of count
//    elements}; DmiStringList's elements are full pointers to DmiString.
//  - Every pointer inside a record is a full pointer; enumerations are
//    enum16, DmiBoolean one byte, 64-bit values hyper, DmiTimestamp 28
//    characters (alignment 1).
//  - DmiDataUnion: a structure holding the union of its DmiDataType tag, so
//    aligned to 8 wherever it stands: tag +0 (enum16), arm +8 for every arm
//    (u32 for 1, 3, 5; hyper for 2, 6; a full pointer for 7, 8, 11); no
//    default arm. DmiAttributeData is {id +0, tag +8, arm +16}.
//
// Constants of static storage; thread-safe.
#ifndef CLIENTS_DMIRPC_WIRE_TYPES_H_
#define CLIENTS_DMIRPC_WIRE_TYPES_H_

#include "platform/rpc/ndr.h"

namespace dmirpc {

using platform::rpc::NdrType;

// The largest DMI tree one decode may build, in bytes: full pointers may
// repeat a referent, and each repetition is a copy in the tree.
inline constexpr size_t kMaxDecodedBytes = size_t{64} << 20;

extern const NdrType kWireString;       // DmiString, DmiOctetString
extern const NdrType kWireStringPtr;
extern const NdrType kWireTimestamp;
extern const NdrType kWireTimestampPtr;
extern const NdrType kWireDataUnion;    // the structure around the union
extern const NdrType kWireDataUnionPtr;
extern const NdrType kWireAttributeData;
extern const NdrType kWireAttributeIds;
extern const NdrType kWireAttributeIdsPtr;
extern const NdrType kWireFileTypeList;
extern const NdrType kWireFileTypeListPtr;
extern const NdrType kWireStringList;
extern const NdrType kWireStringListPtr;
extern const NdrType kWireAttributeValues;
extern const NdrType kWireAttributeValuesPtr;
extern const NdrType kWireEnumInfo;
extern const NdrType kWireEnumList;
extern const NdrType kWireAttributeInfo;
extern const NdrType kWireAttributeList;
extern const NdrType kWireAttributeListPtr;
extern const NdrType kWireGroupInfo;
extern const NdrType kWireGroupList;
extern const NdrType kWireGroupListPtr;
extern const NdrType kWireComponentInfo;
extern const NdrType kWireComponentList;
extern const NdrType kWireComponentListPtr;
extern const NdrType kWireClassNameInfo;
extern const NdrType kWireClassNameList;
extern const NdrType kWireClassNameListPtr;
extern const NdrType kWireFileDataInfo;
extern const NdrType kWireFileDataList;
extern const NdrType kWireRowRequest;
extern const NdrType kWireMultiRowRequest;
extern const NdrType kWireRowData;
extern const NdrType kWireMultiRowData;
extern const NdrType kWireMultiRowDataPtr;
extern const NdrType kWireNodeAddress;

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_WIRE_TYPES_H_
