/*
 * Builds the constant NDR type descriptors of the DMI records from the bottom up: element types
 * first, then conformant arrays of them, full pointers to those, and structures of fields. Each
 * object is defined after every object it points to, so each initializer names something already
 * declared. Helpers live in anonymous namespaces; only the kWire* objects the header declares
 * extern are visible outside. Every count-plus-pointer field carries a second member, 0, which no
 * other field has.
 */
#include "clients/dmirpc/wire_types.h"

namespace dmirpc {

using namespace platform::rpc;

namespace {

// One byte body type serves both kWireString and the octet string, so the two share one wire form.
constexpr NdrType kBody = NdrConformantArray(&kNdrU8);
constexpr NdrType kBodyPtr = NdrFullPtr(&kBody);
// {u32 size, full pointer to the byte body}: the layout of kWireString.
constexpr NdrField kStringFields[] = {{&kNdrU32}, {&kBodyPtr, 0}};

// The attribute id list: a u32 count, then a full pointer to an array of u32.
constexpr NdrType kU32Array = NdrConformantArray(&kNdrU32);
constexpr NdrType kU32ArrayPtr = NdrFullPtr(&kU32Array);
constexpr NdrField kAttributeIdsFields[] = {{&kNdrU32}, {&kU32ArrayPtr, 0}};

// File type lists hold enum16 elements rather than u32.
constexpr NdrType kEnum16Array = NdrConformantArray(&kNdrEnum16);
constexpr NdrType kEnum16ArrayPtr = NdrFullPtr(&kEnum16Array);
constexpr NdrField kFileTypeListFields[] = {{&kNdrU32}, {&kEnum16ArrayPtr, 0}};

}  // namespace

constinit const NdrType kWireString = NdrStruct(kStringFields);
constinit const NdrType kWireStringPtr = NdrFullPtr(&kWireString);
// A fixed 28-character run with no pointer inside, so only a pointer to it can be null.
constinit const NdrType kWireTimestamp = NdrChars(28);
constinit const NdrType kWireTimestampPtr = NdrFullPtr(&kWireTimestamp);

namespace {
// Arms by tag: u32 for 1 and 3, i32 for 5, hyper for 2 and 6, string pointer for 7 and 8,
// timestamp pointer for 11; a tag outside these eight has no arm.
constexpr NdrArm kDataArms[] = {
    {1, &kNdrU32},   {2, &kNdrHyper},           {3, &kNdrU32},
    {5, &kNdrI32},   {6, &kNdrHyper},           {7, &kWireStringPtr},
    {8, &kWireStringPtr}, {11, &kWireTimestampPtr},
};
// The union is discriminated by an enum16 tag.
constinit const NdrType kDataUnionArms = NdrUnion(NdrKind::kEnum16, kDataArms);
// The union gets wrapped as the single field of a structure, and that structure is what
// kWireDataUnion names.
constinit const NdrField kDataUnionFields[] = {{&kDataUnionArms}};
}  // namespace

constinit const NdrType kWireDataUnion = NdrStruct(kDataUnionFields);
constinit const NdrType kWireDataUnionPtr = NdrFullPtr(&kWireDataUnion);

namespace {
// The data union sits inline after the u32 id, not behind a pointer.
constinit const NdrField kAttributeDataFields[] = {{&kNdrU32}, {&kWireDataUnion}};
}  // namespace
constinit const NdrType kWireAttributeData = NdrStruct(kAttributeDataFields);

constinit const NdrType kWireAttributeIds = NdrStruct(kAttributeIdsFields);
constinit const NdrType kWireAttributeIdsPtr = NdrFullPtr(&kWireAttributeIds);
constinit const NdrType kWireFileTypeList = NdrStruct(kFileTypeListFields);
constinit const NdrType kWireFileTypeListPtr = NdrFullPtr(&kWireFileTypeList);

// A list type: {u32 count; full pointer to a conformant array of `elem`}.
#define DMIRPC_LIST(Name, elem)                                     \
  namespace {                                                       \
  constinit const NdrType k##Name##Array = NdrConformantArray(&(elem));       \
  constinit const NdrType k##Name##ArrayPtr = NdrFullPtr(&k##Name##Array);    \
  constinit const NdrField k##Name##Fields[] = {{&kNdrU32}, {&k##Name##ArrayPtr, 0}}; \
  }                                                                 \
  constinit const NdrType kWire##Name = NdrStruct(k##Name##Fields)

// String list elements are full pointers to strings, so each string can be null on its own.
DMIRPC_LIST(StringList, kWireStringPtr);
constinit const NdrType kWireStringListPtr = NdrFullPtr(&kWireStringList);
// Attribute values hold each attribute data record inline.
DMIRPC_LIST(AttributeValues, kWireAttributeData);
constinit const NdrType kWireAttributeValuesPtr = NdrFullPtr(&kWireAttributeValues);

namespace {
constinit const NdrField kEnumInfoFields[] = {{&kWireStringPtr}, {&kNdrI32}};
}  // namespace
constinit const NdrType kWireEnumInfo = NdrStruct(kEnumInfoFields);
DMIRPC_LIST(EnumList, kWireEnumInfo);
namespace {
// Kept internal: only the last field of the attribute info uses this pointer.
constinit const NdrType kEnumListPtr = NdrFullPtr(&kWireEnumList);
// Nine fields: u32, three string pointers, three enum16, u32, then the enum list pointer.
constinit const NdrField kAttributeInfoFields[] = {
    {&kNdrU32},    {&kWireStringPtr}, {&kWireStringPtr}, {&kWireStringPtr}, {&kNdrEnum16},
    {&kNdrEnum16}, {&kNdrEnum16},     {&kNdrU32},        {&kEnumListPtr}};
}  // namespace
constinit const NdrType kWireAttributeInfo = NdrStruct(kAttributeInfoFields);
DMIRPC_LIST(AttributeList, kWireAttributeInfo);
constinit const NdrType kWireAttributeListPtr = NdrFullPtr(&kWireAttributeList);

namespace {
// u32, four string pointers, then a pointer to an attribute id list.
constinit const NdrField kGroupInfoFields[] = {{&kNdrU32},        {&kWireStringPtr}, {&kWireStringPtr},
                                     {&kWireStringPtr}, {&kWireStringPtr}, {&kWireAttributeIdsPtr}};
}  // namespace
constinit const NdrType kWireGroupInfo = NdrStruct(kGroupInfoFields);
DMIRPC_LIST(GroupList, kWireGroupInfo);
constinit const NdrType kWireGroupListPtr = NdrFullPtr(&kWireGroupList);

namespace {
// u32, three string pointers, and a single u8 last.
constinit const NdrField kComponentInfoFields[] = {
    {&kNdrU32}, {&kWireStringPtr}, {&kWireStringPtr}, {&kWireStringPtr}, {&kNdrU8}};
}  // namespace
constinit const NdrType kWireComponentInfo = NdrStruct(kComponentInfoFields);
DMIRPC_LIST(ComponentList, kWireComponentInfo);
constinit const NdrType kWireComponentListPtr = NdrFullPtr(&kWireComponentList);

namespace {
constinit const NdrField kClassNameInfoFields[] = {{&kNdrU32}, {&kWireStringPtr}};
}  // namespace
constinit const NdrType kWireClassNameInfo = NdrStruct(kClassNameInfoFields);
DMIRPC_LIST(ClassNameList, kWireClassNameInfo);
constinit const NdrType kWireClassNameListPtr = NdrFullPtr(&kWireClassNameList);

namespace {
// An enum16 comes before the string pointer here, where class name info has a u32.
constinit const NdrField kFileDataInfoFields[] = {{&kNdrEnum16}, {&kWireStringPtr}};
}  // namespace
constinit const NdrType kWireFileDataInfo = NdrStruct(kFileDataInfoFields);
// No pointer type to the file data list is defined.
DMIRPC_LIST(FileDataList, kWireFileDataInfo);

namespace {
// Two u32, an enum16, then pointers to attribute values and to attribute ids.
constinit const NdrField kRowRequestFields[] = {{&kNdrU32},
                                      {&kNdrU32},
                                      {&kNdrEnum16},
                                      {&kWireAttributeValuesPtr},
                                      {&kWireAttributeIdsPtr}};
}  // namespace
constinit const NdrType kWireRowRequest = NdrStruct(kRowRequestFields);
DMIRPC_LIST(MultiRowRequest, kWireRowRequest);

namespace {
// Two u32, a string pointer, then two separate attribute value list pointers.
constinit const NdrField kRowDataFields[] = {{&kNdrU32},
                                   {&kNdrU32},
                                   {&kWireStringPtr},
                                   {&kWireAttributeValuesPtr},
                                   {&kWireAttributeValuesPtr}};
}  // namespace
constinit const NdrType kWireRowData = NdrStruct(kRowDataFields);
DMIRPC_LIST(MultiRowData, kWireRowData);
constinit const NdrType kWireMultiRowDataPtr = NdrFullPtr(&kWireMultiRowData);

namespace {
// Three string pointers, each one independently nullable.
constinit const NdrField kNodeAddressFields[] = {{&kWireStringPtr}, {&kWireStringPtr}, {&kWireStringPtr}};
}  // namespace
constinit const NdrType kWireNodeAddress = NdrStruct(kNodeAddressFields);

#undef DMIRPC_LIST

}  // namespace dmirpc
