// The Group statement and its Key clause, and the accessors of the parsed
// groups for the table parser, the attribute parser and the BIF writer. A
// group without Id is a template that a Table statement gives an Id (or
// copies). Dropped groups leave the list (the arena keeps their memory
// until MifCompilerReset). One compilation at a time; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_GROUP_H_
#define SERVICELAYER_MIF_MIF_GROUP_H_

#include <cstdint>

#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_token_table.h"

inline constexpr uint32_t kMifMaxKeys = 127;

// The cursor stands behind "Start Group".
void MifParseGroup();
// The cursor stands behind the keyword Key.
void MifParseKeyList();
// INFO 1703, WARNING 2741 and error 3878 for the class of a group.
void MifCheckGroupClass(const MifToken& token, const uint8_t* klass, uint32_t id);

[[nodiscard]] uint32_t MifGroupCount();     // groups with an Id
[[nodiscard]] uint32_t MifTemplateCount();  // groups without Id
[[nodiscard]] MifGroup* MifGroupFind(uint32_t id);  // null for 0
[[nodiscard]] int MifGroupExists(uint32_t id);
[[nodiscard]] MifGroup* MifGroupFindByClass(const uint8_t* klass);
[[nodiscard]] MifGroup* MifGroupFirst();
// The next Id in ascending order (null: the smallest), 0 when none.
[[nodiscard]] uint32_t MifGroupNextId(const MifGroup* group);
void MifGroupSetId(MifGroup* group, uint32_t id);
// Replaces the name with a copy (out of memory: FATAL 4732).
void MifGroupSetName(MifGroup* group, const uint8_t* counted);
[[nodiscard]] const uint8_t* MifGroupGetDescription(const MifGroup* group);
[[nodiscard]] const uint8_t* MifGroupGetPragma(const MifGroup* group);
// 0 gives the first key, else the key after `id`; 0 after the last.
[[nodiscard]] uint32_t MifGroupNextKey(const MifGroup* group, uint32_t id);
[[nodiscard]] int MifGroupIsKey(const MifGroup* group, uint32_t id);
void MifGroupSetTable(MifGroup* group, MifGroup* tableClass);
// The own attribute count, or the template's when the group has none.
[[nodiscard]] uint32_t MifGroupGetAttrCount(const MifGroup* group);
void MifGroupAppendAttr(MifGroup* group, MifAttr* attr);
// A new group with `id` copying the template's name, class, texts and
// keys (out of memory: FATAL 4732).
MifGroup* MifGroupFromTemplate(uint32_t id, MifGroup* tmpl);
void MifGroupDropLast();
void MifGroupListFree();

void MifTooManyKeysSet();
void MifTooManyKeysReset();
[[nodiscard]] bool MifTooManyKeysGet();

#endif  // SERVICELAYER_MIF_MIF_GROUP_H_
