// Record creation. The insertion memos remember the last end of a chain
// (paths, enumerations) or the last record linked into an ordered chain
// (groups, attributes), so that a load appending in order does not walk
// each chain again; a memo is only a hint, used when its file, variant or
// group and id match, and otherwise ignored.
#include "servicelayer/db/object_store.h"

#include <algorithm>
#include <cstring>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/object_lookup.h"

namespace {

// Hint for appending to an unordered chain: `last` is the record most recently appended under
// `owner`. It is trusted only while the file generation still matches.
struct ChainEndMemo {
  uint32_t generation = 0;
  DbRef owner;  // the component variant
  DbRef last;
};

// Hint for an id-ordered chain: `ref` is a record on `owner`'s chain that held `id` when stored.
// It is checked again against the record before use.
struct OrderedMemo {
  uint32_t generation = 0;
  DbRef owner;  // the variant (groups) or the group (attributes)
  uint32_t id = 0;
  DbRef ref;
};

// One hint per chain kind, so path, enumeration, group and attribute loads do not overwrite each
// other's position.
struct CreateMemos {
  ChainEndMemo path;
  ChainEndMemo enumeration;
  OrderedMemo group;
  OrderedMemo attribute;
};

// A function-local static, so the whole process shares one set of memos. DbCreateMemosClear resets
// it.
CreateMemos& memos() {
  static CreateMemos m;
  return m;
}

// Appends `rec` at the end of the chain that starts at owner+firstOffset and
// runs through each record's +nextOffset. 1 or 0.
int appendToChain(ChainEndMemo& memo, DbRef owner, uint32_t firstOffset, DbRef rec,
                  uint32_t recSize, uint32_t nextOffset) {
  DbRef last;
  // The hint is taken only when the remembered record's next link still reads as none. If
  // something was appended after it another way, the link is set and the full walk below runs
  // instead.
  if (memo.generation == DbFileGeneration() && memo.owner == owner && DbRefIsSet(memo.last)) {
    DbRef next;
    if (DbGetFieldRef(memo.last, nextOffset, &next) && !DbRefIsSet(next)) last = memo.last;
  }
  // Fallback walk from the owner's first link, keeping the last record visited. A failed walk,
  // such as a damaged chain, refuses the append. For an empty chain, `last` stays unset and `rec`
  // becomes the first record.
  if (!DbRefIsSet(last)) {
    DbRef first;
    if (!DbGetFieldRef(owner, firstOffset, &first) ||
        !DbWalkChain(first, recSize, nextOffset, [&](DbRef r) {
          last = r;
          return true;
        }))
      return 0;
  }
  int ok = DbRefIsSet(last) ? DbSetFieldRef(last, nextOffset, rec)
                            : DbSetFieldRef(owner, firstOffset, rec);
  if (!ok) return 0;
  // Remembers `rec` as the new end. Example: appending paths P1, P2 and P3 to one variant, the
  // second call finds P1 with no next link and links P2 after it without walking.
  memo = ChainEndMemo{DbFileGeneration(), owner, rec};
  return 1;
}

// Finds where `id` goes in an ascending chain: *prev the record with the
// largest smaller id (none: first), *cur the record after it. 1, or 0 when
// the chain cannot be read or already holds id.
int orderedInsertPoint(OrderedMemo& memo, DbRef owner, uint32_t firstOffset, uint32_t recSize,
                       uint32_t nextOffset, uint32_t id, DbRef* prev, DbRef* cur) {
  *prev = kDbRefNone;
  // The memo is a valid start only when its id lies below the one being inserted, because only
  // then does the insertion point lie after it.
  if (memo.generation == DbFileGeneration() && memo.owner == owner && DbRefIsSet(memo.ref) &&
      memo.id < id) {
    uint32_t memoId = 0;
    // Re-reads the stored id, so a record that no longer carries memo.id is not used as `prev`.
    if (DbGetField32(memo.ref, kDbRecId, &memoId) && memoId == memo.id) *prev = memo.ref;
  }
  if (DbRefIsSet(*prev)) {
    if (!DbGetFieldRef(*prev, nextOffset, cur)) return 0;
  } else if (!DbGetFieldRef(owner, firstOffset, cur)) {
    return 0;
  }
  DbRef start = *cur;
  *cur = kDbRefNone;
  bool usable = true;
  // Walks forward and stops at the first id above `id`, which becomes *cur. Each smaller id
  // becomes *prev. Example: for chain 1, 3, 7, inserting 5 gives prev 3 and cur 7; inserting 9
  // gives prev 7 and cur none.
  bool walked = DbWalkChain(start, recSize, nextOffset, [&](DbRef r) {
    uint32_t rid = 0;
    // An unreadable id, or an id equal to the one being inserted, stops the walk and makes the
    // result 0. Inserting 3 into 1, 3, 7 is refused here.
    if (!DbGetField32(r, kDbRecId, &rid) || rid == id) return usable = false;
    if (rid > id) {
      *cur = r;
      return false;
    }
    *prev = r;
    return true;
  });
  return walked && usable ? 1 : 0;
}

// The largest id not above `id` on an ascending chain, 0 for none.
uint32_t prevId(OrderedMemo& memo, DbRef owner, uint32_t firstOffset, uint32_t recSize,
                uint32_t nextOffset, uint32_t id) {
  DbRef cur;
  uint32_t best = 0;
  DbRef bestRef;
  // The memo may seed the answer even when its id equals `id`, since "not above" includes
  // equality. The walk then continues from the memo's next record.
  if (memo.generation == DbFileGeneration() && memo.owner == owner && DbRefIsSet(memo.ref) &&
      memo.id <= id) {
    best = memo.id;
    bestRef = memo.ref;
    if (!DbGetFieldRef(memo.ref, nextOffset, &cur)) return 0;
  } else if (!DbGetFieldRef(owner, firstOffset, &cur)) {
    return 0;
  }
  // The walk's own result is ignored. An unreadable record or the first id above `id` just ends
  // the search, and the best found so far is returned.
  DbWalkChain(cur, recSize, nextOffset, [&](DbRef r) {
    uint32_t rid = 0;
    if (!DbGetField32(r, kDbRecId, &rid) || rid > id) return false;
    best = rid;
    bestRef = r;
    return true;
  });
  // Stores the answer as the new hint. Example: for chain 2, 4, 8, id 5 gives 4, and a later call
  // for 9 resumes after 4 and returns 8.
  if (best != 0) memo = OrderedMemo{DbFileGeneration(), owner, best, bestRef};
  return best;
}

// Allocates the named record, then writes its kind and id. If either write fails, the record stays
// in the file unreferenced.
DbRef namedRecord(const uint8_t* name, uint32_t size, uint16_t kind, uint32_t id) {
  DbRef rec = DbAllocNamedRecord(name, static_cast<uint16_t>(size));
  if (!DbRefIsSet(rec)) return kDbRefNone;
  if (!DbSetField16(rec, kDbRecKind, kind) || !DbSetField32(rec, kDbRecId, id)) return kDbRefNone;
  return rec;
}

}  // namespace

// ---- Record access ---------------------------------------------------------------------

const uint8_t* DbGetRecordIfRef(DbRef ref, uint32_t size) {
  return DbRefIsSet(ref) ? DbGetRecord(ref, size, kPfRead) : nullptr;
}

int DbGetField16(DbRef record, uint32_t offset, uint16_t* out) {
  *out = 0;
  // The record is requested up to the end of the field, so DbGetRecord's page and file bounds
  // check covers the bytes read.
  const uint8_t* p = DbGetRecord(record, offset + 2, kPfRead);
  if (p == nullptr) return 0;
  *out = bytes::Get16(p + offset);
  return 1;
}

int DbGetField32(DbRef record, uint32_t offset, uint32_t* out) {
  *out = 0;
  const uint8_t* p = DbGetRecord(record, offset + 4, kPfRead);
  if (p == nullptr) return 0;
  *out = bytes::Get32(p + offset);
  return 1;
}

int DbGetFieldRef(DbRef record, uint32_t offset, DbRef* out) {
  *out = kDbRefNone;
  const uint8_t* p = DbGetRecord(record, offset + kDbRefSize, kPfRead);
  if (p == nullptr) return 0;
  *out = DbRefGet(p + offset);
  return 1;
}

int DbSetField16(DbRef record, uint32_t offset, uint16_t value) {
  // kPfDirty marks the page as changed, so the write reaches the file.
  uint8_t* p = DbGetRecord(record, offset + 2, kPfDirty);
  if (p == nullptr) return 0;
  bytes::Put16(p + offset, value);
  return 1;
}

int DbSetField32(DbRef record, uint32_t offset, uint32_t value) {
  uint8_t* p = DbGetRecord(record, offset + 4, kPfDirty);
  if (p == nullptr) return 0;
  bytes::Put32(p + offset, value);
  return 1;
}

int DbSetFieldRef(DbRef record, uint32_t offset, DbRef value) {
  uint8_t* p = DbGetRecord(record, offset + kDbRefSize, kPfDirty);
  if (p == nullptr) return 0;
  DbRefPut(p + offset, value);
  return 1;
}

const uint8_t* DbGetString(DbRef ref) {
  uint32_t size = 0;
  // Reads only the 4-byte size first. The full string is fetched once the size is known to be in
  // range.
  if (!DbRefIsSet(ref) || !DbGetField32(ref, 0, &size)) return nullptr;
  // A larger size cannot be a valid string, so it is reported as damage on that page instead of
  // being read past.
  if (size > kDbStringMaxSize) {
    DbNoteDamage(ref.page, "a string longer than a record");
    return nullptr;
  }
  return DbGetRecord(ref, size + kDbStringHeader, kPfRead);
}

// ---- Creation ------------------------------------------------------------------------------

DbRef DbStoreString(const uint8_t* counted) {
  if (counted == nullptr) return kDbRefNone;
  uint32_t size = bytes::Get32(counted);
  if (size > kDbStringMaxSize) return kDbRefNone;
  // The size was bounded just above, so size plus header fits the 16-bit allocation length.
  DbRef rec = PfAlloc(DbHandle(), static_cast<uint16_t>(size + kDbStringHeader));
  if (!DbRefIsSet(rec)) return kDbRefNone;
  uint8_t* p = DbGetRecord(rec, size + kDbStringHeader, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  // Copies the size word together with the bytes, so the stored record is itself a counted string.
  std::memcpy(p, counted, size + kDbStringHeader);
  return rec;
}

DbRef DbAllocNamedRecord(const uint8_t* name, uint16_t length) {
  if (name == nullptr || bytes::Get32(name) == 0) return kDbRefNone;
  uint32_t cb = std::max<uint32_t>(length, kDbRecId);
  // The record is allocated before the name string. If storing the name fails, this record stays
  // unreferenced.
  DbRef rec = PfAlloc(DbHandle(), static_cast<uint16_t>(cb));
  if (!DbRefIsSet(rec)) return kDbRefNone;
  DbRef nameRef = DbStoreString(name);
  if (!DbRefIsSet(nameRef)) return kDbRefNone;
  uint8_t* p = DbGetRecord(rec, cb, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  // Zero-fills first, so every link field not written below reads as zero.
  std::memset(p, 0, cb);
  bytes::Put16(p + kDbRecKind, 0);
  DbRefPut(p + kDbRecName, nameRef);
  DbRefPut(p + kDbRecReserved, kDbRefNone);
  return rec;
}

DbRef DbCreateComponent(const uint8_t* name) {
  DbRef rec = DbAllocNamedRecord(name, kDbCompSize);
  if (!DbRefIsSet(rec)) return kDbRefNone;
  // In own-component mode every created component gets id 1. Otherwise the directory hands out the
  // id, and 0 means it gave none.
  uint32_t id = DbOwnComponentMode() ? 1 : DbDirAllocId();
  if (id == 0 || !DbDirSetSlot(id, rec)) return kDbRefNone;
  // Kind and id are written only after the directory slot points at the record.
  if (!DbSetField16(rec, kDbRecKind, kDbKindComponent) || !DbSetField32(rec, kDbRecId, id))
    return kDbRefNone;
  return rec;
}

DbRef DbCreatePath(uint32_t componentId, const uint8_t* name) {
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(variant)) return kDbRefNone;
  // Paths carry id 0. Their order on the chain is creation order.
  DbRef rec = namedRecord(name, kDbPathSize, kDbKindPath, 0);
  if (!DbRefIsSet(rec)) return kDbRefNone;
  if (!appendToChain(memos().path, variant, kDbCompFirstPath, rec, kDbPathSize,
                     kDbPathNext))
    return kDbRefNone;
  return rec;
}

DbRef DbCreateEnum(uint32_t componentId, const uint8_t* name) {
  DbRef variant;
  // With id 0 no variant is looked up and, at 397, nothing is linked. The returned reference is
  // then the only way to reach the enumeration.
  if (componentId != 0) {
    variant = DbSelectComponentRef(componentId);
    if (!DbRefIsSet(variant)) return kDbRefNone;
  }
  DbRef rec = namedRecord(name, kDbEnumSize, kDbKindEnum, 0);
  if (!DbRefIsSet(rec)) return kDbRefNone;
  if (componentId != 0 && !appendToChain(memos().enumeration, variant,
                                         kDbCompFirstEnum, rec, kDbEnumSize, kDbEnumNext))
    return kDbRefNone;
  return rec;
}

DbRef DbAddEnumEntry(DbRef enumRef, const uint8_t* name, const uint8_t* value) {
  uint16_t kind = 0;
  uint32_t type = 0;
  uint32_t count = 0;
  if (name == nullptr || value == nullptr || !DbGetField16(enumRef, kDbRecKind, &kind) ||
      kind != kDbKindEnum || !DbGetField32(enumRef, kDbEnumType, &type) ||
      !DbGetField32(enumRef, kDbEnumCount, &count))
    return kDbRefNone;
  // Example: an integer type stores 4 bytes. A string type gives 0, so for a counted value of size
  // 3 the stored size is 3 plus the header.
  int32_t fixed = DbTypeSize(type);
  if (fixed < 0) return kDbRefNone;
  uint32_t size = fixed > 0 ? static_cast<uint32_t>(fixed) : bytes::Get32(value) + kDbStringHeader;
  if (size > kDbValueMaxData) return kDbRefNone;

  DbRef entry = PfAlloc(DbHandle(), kDbEntrySize);
  if (!DbRefIsSet(entry)) return kDbRefNone;
  DbRef nameRef = DbStoreString(name);
  // All four sizes equal `size`, so the value record holds the whole value with nothing spare.
  DbRef valueRef = DbCreateValue(type, size, size, size, size, value);
  if (!DbRefIsSet(nameRef) || !DbRefIsSet(valueRef)) return kDbRefNone;
  uint8_t* p = DbGetRecord(entry, kDbEntrySize, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  std::memset(p, 0, kDbEntrySize);
  DbRefPut(p + kDbEntryName, nameRef);
  DbRefPut(p + kDbEntryValue, valueRef);

  // Entries are few; the chain is walked to its end each time.
  DbRef first;
  DbRef last;
  if (!DbGetFieldRef(enumRef, kDbEnumFirst, &first) ||
      !DbWalkChain(first, kDbEntrySize, kDbEntryNext, [&](DbRef r) {
        last = r;
        return true;
      }))
    return kDbRefNone;
  int ok = DbRefIsSet(last) ? DbSetFieldRef(last, kDbEntryNext, entry)
                            : DbSetFieldRef(enumRef, kDbEnumFirst, entry);
  // The count is raised only after the entry is linked, so a failed link leaves the count
  // unchanged.
  if (!ok || !DbSetField32(enumRef, kDbEnumCount, count + 1)) return kDbRefNone;
  return entry;
}

DbRef DbCreateGroup(uint32_t componentId, uint32_t groupId, const uint8_t* name) {
  if (groupId == 0) return kDbRefNone;
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(variant)) return kDbRefNone;
  DbRef prev;
  DbRef next;
  // The insert point is found before allocating, so a duplicate group id is refused without
  // leaving a record behind.
  if (!orderedInsertPoint(memos().group, variant, kDbCompFirstGroup, kDbGroupSize, kDbGroupNext,
                          groupId, &prev, &next))
    return kDbRefNone;
  DbRef rec = namedRecord(name, kDbGroupSize, kDbKindGroup, groupId);
  // The new record's next link is written before any link points at it, so the chain stays intact
  // if the second write fails.
  if (!DbRefIsSet(rec) || !DbSetFieldRef(rec, kDbGroupNext, next)) return kDbRefNone;
  int ok = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbGroupNext, rec)
                            : DbSetFieldRef(variant, kDbCompFirstGroup, rec);
  if (!ok) return kDbRefNone;
  // Remembers the new group, so a load in ascending id order starts the next search here.
  memos().group = OrderedMemo{DbFileGeneration(), variant, groupId, rec};
  return rec;
}

DbRef DbSetGroupKeys(uint32_t componentId, uint32_t groupId, const uint32_t* keyList) {
  if (keyList == nullptr || keyList[0] > kDbMaxKeys) return kDbRefNone;
  DbRef group = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(group)) return kDbRefNone;
  uint32_t count = keyList[0];
  // keyList[0] is the count. Example: 3 keys need 16 bytes, and the loop copies 4 words including
  // the count.
  uint32_t cb = 4 + count * 4;
  DbRef rec = PfAlloc(DbHandle(), static_cast<uint16_t>(cb));
  if (!DbRefIsSet(rec)) return kDbRefNone;
  uint8_t* p = DbGetRecord(rec, cb, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  for (uint32_t i = 0; i <= count; ++i) bytes::Put32(p + i * 4, keyList[i]);
  // Replaces the group's key reference. Any earlier key list stays unreferenced.
  if (!DbSetFieldRef(group, kDbGroupKeys, rec)) return kDbRefNone;
  return rec;
}

DbRef DbCreateAttribute(uint32_t componentId, uint32_t groupId, uint32_t attributeId,
                        const uint8_t* name) {
  if (componentId == 0 || groupId == 0 || attributeId == 0) return kDbRefNone;
  DbRef variant = DbSelectComponentRef(componentId);
  // The creation index rejects an attribute already created since DbAttrIndexFree, before any
  // chain is walked.
  if (!DbRefIsSet(variant) || DbAttrIndexHas(componentId, variant, groupId, attributeId))
    return kDbRefNone;
  DbRef group = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(group)) return kDbRefNone;
  DbRef prev;
  DbRef next;
  if (!orderedInsertPoint(memos().attribute, group, kDbGroupFirstAttr, kDbAttrSize, kDbAttrNext,
                          attributeId, &prev, &next))
    return kDbRefNone;
  DbRef rec = namedRecord(name, kDbAttrSize, kDbKindAttribute, attributeId);
  if (!DbRefIsSet(rec) || !DbSetFieldRef(rec, kDbAttrNext, next)) return kDbRefNone;
  int ok = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbAttrNext, rec)
                            : DbSetFieldRef(group, kDbGroupFirstAttr, rec);
  if (!ok) return kDbRefNone;
  memos().attribute = OrderedMemo{DbFileGeneration(), group, attributeId, rec};
  // Recorded only after a successful link, so refused creations never enter the index.
  DbAttrIndexAdd(componentId, variant, groupId, attributeId);
  return rec;
}

DbRef DbCreateValue(uint32_t type, uint32_t dataSize, uint32_t maxSize, uint32_t currentLength,
                    uint32_t copyLength, const uint8_t* data) {
  if (dataSize > kDbValueMaxData) return kDbRefNone;
  DbRef rec = PfAlloc(DbHandle(), kDbValueSize);
  if (!DbRefIsSet(rec)) return kDbRefNone;
  DbRef dataRef;
  if (dataSize != 0) {
    dataRef = PfAlloc(DbHandle(), static_cast<uint16_t>(dataSize));
    if (!DbRefIsSet(dataRef)) return kDbRefNone;
    uint8_t* d = DbGetRecord(dataRef, dataSize, kPfDirty);
    if (d == nullptr) return kDbRefNone;
    // Example: with dataSize 8 and copyLength 3, 3 bytes are copied and 5 stay zero. A null `data`
    // leaves all 8 bytes zero.
    uint32_t cb = data == nullptr ? 0 : std::min(copyLength, dataSize);
    std::memset(d, 0, dataSize);
    if (cb != 0) std::memcpy(d, data, cb);
  }
  uint8_t* p = DbGetRecord(rec, kDbValueSize, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  std::memset(p, 0, kDbValueSize);
  bytes::Put32(p + kDbValueType, type);
  bytes::Put32(p + kDbValueDataSize, dataSize);
  // maxSize and currentLength are stored as given, without any check against dataSize.
  bytes::Put32(p + kDbValueMaxSize, maxSize);
  bytes::Put32(p + kDbValueLength, currentLength);
  DbRefPut(p + kDbValueData, dataRef);
  return rec;
}

int DbUpdateValue(DbRef value, uint32_t newDataSize, uint32_t newLength) {
  // The value record is read before allocating, so an unreadable value allocates nothing.
  if (newDataSize > kDbValueMaxData || DbGetRecord(value, kDbValueSize, kPfRead) == nullptr)
    return 0;
  DbRef dataRef;
  if (newDataSize != 0) {
    dataRef = PfAlloc(DbHandle(), static_cast<uint16_t>(newDataSize));
    if (!DbRefIsSet(dataRef)) return 0;
  }
  // No bytes are written into the new data record here. Only the value's size, length and data
  // reference change.
  uint8_t* p = DbGetRecord(value, kDbValueSize, kPfDirty);
  if (p == nullptr) return 0;
  bytes::Put32(p + kDbValueDataSize, newDataSize);
  bytes::Put32(p + kDbValueLength, newLength);
  DbRefPut(p + kDbValueData, dataRef);
  return 1;
}

int32_t DbTypeSize(uint32_t type) {
  switch (type) {
    case kDbTypeCounter:
    case kDbTypeGauge:
    case kDbTypeInteger:
      return 4;
    case kDbTypeCounter64:
    case kDbTypeInteger64:
      return 8;
    case kDbTypeDate:
      return 28;
    // Type 0 and the instrumented type have no storage size. DbAddEnumEntry refuses them through
    // the -1.
    case 0:
    case kDbTypeInstrumented:
      return -1;
    default:
      // Every other type is sized by its value, as DbAddEnumEntry does for counted strings.
      return 0;
  }
}

// Searches the group's attribute chain and shares the attribute memo with DbCreateAttribute.
uint32_t DbPrevAttributeId(uint32_t componentId, uint32_t groupId, uint32_t id) {
  DbRef group = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(group)) return 0;
  return prevId(memos().attribute, group, kDbGroupFirstAttr, kDbAttrSize, kDbAttrNext, id);
}

// Searches the selected variant's group chain, sharing the group memo with DbCreateGroup.
uint32_t DbPrevGroupId(uint32_t componentId, uint32_t id) {
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(variant)) return 0;
  return prevId(memos().group, variant, kDbCompFirstGroup, kDbGroupSize, kDbGroupNext, id);
}

// Resets all four memos to their defaults, dropping every hint.
void DbCreateMemosClear() { memos() = CreateMemos{}; }
