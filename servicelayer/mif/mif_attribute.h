// The Attribute and Enumeration statements, the date check, and the
// accessors of attributes and enumerations. Attributes are found by
// (group, id) among the group's own attributes first, then among its
// template's. One compilation at a time; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_ATTRIBUTE_H_
#define SERVICELAYER_MIF_MIF_ATTRIBUTE_H_

#include <cstdint>

#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_token_table.h"

// The cursor stands behind "Start Attribute".
void MifParseAttribute(MifGroup* group);
void MifParseAccessClause(MifAttr* attr);
void MifParseStorageClause(MifAttr* attr);
void MifParseTypeClause(MifGroup* group, MifAttr* attr);
void MifParseValueClause(MifGroup* group, MifAttr* attr);
void MifAttrFinish(MifGroup* group, const MifToken& token, MifAttr* attr, uint32_t valueClauses);
// `token` is the statement's Enumeration keyword; a named enumeration has
// no group and attribute 0.
void MifParseEnum(const MifToken& token, MifGroup* group, uint32_t attrId);

// 1 when `text` (NUL-terminated, 8-bit) is a valid DMI date.
[[nodiscard]] int MifCheckDate(const char* text);
// The type code of an enumeration's Type word; 0 when unknown.
[[nodiscard]] uint32_t MifTypeCode(const uint8_t* counted);

[[nodiscard]] MifAttr* MifAttrFind(const MifGroup* group, uint32_t id);
[[nodiscard]] uint32_t MifAttrGetAccess(const MifGroup* group, uint32_t id);
[[nodiscard]] uint32_t MifAttrGetStorage(const MifGroup* group, uint32_t id);  // 0xFFFF: none
[[nodiscard]] uint32_t MifAttrGetType(const MifGroup* group, uint32_t id);
[[nodiscard]] uint32_t MifAttrGetMaxSize(const MifGroup* group, uint32_t id);
[[nodiscard]] const uint8_t* MifAttrGetValue(const MifGroup* group, uint32_t id, uint32_t* size);
[[nodiscard]] uint32_t MifAttrGetValueFlag(const MifGroup* group, uint32_t id);
[[nodiscard]] MifEnum* MifAttrGetEnum(const MifGroup* group, uint32_t id);
[[nodiscard]] int MifAttrExists(const MifGroup* group, uint32_t id);
// The smallest id above `id` among the group's and its template's, 0 when
// none.
[[nodiscard]] uint32_t MifAttrNextId(const MifGroup* group, uint32_t id);
[[nodiscard]] int MifAttrIsReadableKey(uint32_t id, const MifGroup* group);
void MifAttrTypeCacheClear();
// Attributes live in their groups' chains; this forgets what is cached
// about them (MifGroupListFree unlinks the chains).
void MifAttrListFree();

[[nodiscard]] uint32_t MifEnumCount(const MifEnum* e);
// The n-th symbol's text (n from 1) through TokGetString, or null.
[[nodiscard]] const uint8_t* MifEnumGetName(const MifEnum* e, uint32_t n);
int MifEnumGetValue(const MifEnum* e, uint32_t n, int32_t* out);
// False for no such symbol, else true with the symbol's value in *value.
[[nodiscard]] bool MifEnumLookupSymbol(const MifEnum* e, const uint8_t* counted, int32_t* value);
[[nodiscard]] MifEnum* MifEnumFindByName(const uint8_t* counted);
[[nodiscard]] MifEnum* MifEnumFindForAttr(const MifGroup* group, uint32_t id);
[[nodiscard]] MifEnum* MifEnumFirst();
void MifEnumDropLast();
void MifEnumListFree();

#endif  // SERVICELAYER_MIF_MIF_ATTRIBUTE_H_
