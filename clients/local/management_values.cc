// Values and rows (217 to 222): add and delete row, gets, typed sets,
// row reads.
#include "clients/local/management.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/local/command_block.h"
#include "clients/local/confirm_decoders.h"
#include "clients/local/known_group_rows.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace lunmark {
namespace {

// Sets: requests of 20 bytes from +68 {group, key count, key list,
// attribute, value}.
constexpr uint32_t kOffSetRequests = 68;
constexpr uint32_t kSetRequestSize = 20;
// Add and delete row: keys at +76/+80, values at +84/+88.
constexpr uint32_t kOffRowKeyCount = 76;
constexpr uint32_t kOffRowKeys = 80;
constexpr uint32_t kOffRowValueCount = 84;
constexpr uint32_t kOffRowValues = 88;

uint32_t groupClass(const Call& c, DmiId comp, DmiId group, std::optional<std::string>* out,
                    bool* wide);
// Whether the group's texts are of a "unicode" variant, into *wide unless
// it holds the answer already.
uint32_t groupIsWide(const Call& c, DmiId comp, DmiId group, std::optional<bool>* wide);

}  // namespace

namespace {

// One get. `stored`: the service layer's internal get, with no language,
// so the database answers in the component's first-installed language.
uint32_t getAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                      DmiAttributeValues* keyList, DmiDataUnion** value, bool stored) {
  if (value == nullptr) return kStatusBadArgument;
  *value = nullptr;
  std::vector<WireKey> keys;
  if (!KeysToWire(keyList, false, &keys)) return kStatusBadArgument;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  // The internal code is never sent to a service layer of another process.
  if (stored && !c.session->InServiceProcess()) return kStatusAccessRefused;
  // A text's terminator depends on the group's language variant, learnt
  // before a text key is sent or after a text is answered.
  std::optional<bool> wide;
  if (HasText(keyList)) {
    st = groupIsWide(c, compId, groupId, &wide);
    if (st != 0) return st;
    if (!KeysToWire(keyList, *wide, &keys)) return kStatusBadArgument;
  }
  Reply r;
  st = SendGrowing(c,
                   [&] {
                     CommandBlock b = stored ? CommandBlock(kInternalGetAttribute,
                                                            c.reg.mgmtHandle, std::string())
                                                               .For(c.reg.generation)
                                             : NewBlock(c, kGetAttribute);
                     b.Put(kOffRequests, compId).Put(kOffRequestCount, 1);
                     b.Put(kOffRequests + 4, groupId).Put(kOffRequests + 16, attribId);
                     if (!keys.empty()) {
                       b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
                       b.Put(kOffRequests + 12, b.AddKeys(keys));
                     }
                     return b;
                   },
                   &r);
  if (!Succeeded(st)) return st;
  std::optional<WireValue> v = DecodeGetEntry(ConfirmReader(r.confirm.data(), r.confirm.size()));
  if (r.count == 0 || !v) return kStatusCorrupt;
  if (v->type == kDmiTypeDisplayString) {
    const uint32_t gs = groupIsWide(c, compId, groupId, &wide);
    if (gs != 0) return gs;
  }
  uint32_t as = 0;
  DmiDataUnion* u = DmiNewDataUnion(c.dsc, &as);
  if (u == nullptr) return as;
  if (!FillDataUnion(*v, wide.value_or(false), c.dsc, u, &as)) {
    (void)DmiFreeDataUnion(u, c.dsc);
    return as;
  }
  *value = u;
  return st;
}

}  // namespace

uint32_t DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                         DmiAttributeValues* keyList, DmiDataUnion** value) {
  return getAttribute(handle, compId, groupId, attribId, keyList, value, false);
}

uint32_t DmiGetStoredAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                               DmiAttributeValues* keyList, DmiDataUnion** value) {
  return getAttribute(handle, compId, groupId, attribId, keyList, value, true);
}

namespace {

// A set request: a value for an attribute of the block's group and row.
struct SetRequest {
  DmiId attribute;
  const DmiDataUnion* value;
};

// What can be checked of a set without the service layer: the keys and
// the values encode.
bool setArgumentsFit(const DmiAttributeValues* keyList, const std::vector<SetRequest>& requests) {
  std::vector<WireKey> keys;
  if (!KeysToWire(keyList, false, &keys)) return false;
  WireValue w;
  for (const SetRequest& r : requests) {
    if (r.value == nullptr || !ToWire(*r.value, false, &w)) return false;
  }
  return true;
}

// The set block for the values of one row (0x301 to 0x303 by set mode, or
// `code` when given), one request a value, into *out. A set carries no
// type, so a value of another type than its attribute's would be stored as
// that type: each value is checked against its attribute here (513), and
// texts take the group's variant. Only lists are sent.
uint32_t setBlock(const Call& c, DmiSetMode setMode, DmiId comp, DmiId group,
                  const DmiAttributeValues* keyList, const std::vector<SetRequest>& requests,
                  uint32_t code, std::vector<CommandBlock>* out) {
  if (!setArgumentsFit(keyList, requests)) return kStatusBadArgument;
  bool texts = HasText(keyList);
  for (const SetRequest& r : requests) texts = texts || r.value->type == kDmiTypeDisplayString;
  std::optional<bool> wide;
  if (texts) {
    const uint32_t st = groupIsWide(c, comp, group, &wide);
    if (st != 0) return st;
  }
  std::vector<WireKey> keys;
  std::vector<WireValue> wires(requests.size());
  if (!KeysToWire(keyList, wide.value_or(false), &keys)) return kStatusBadArgument;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!ToWire(*requests[i].value, wide.value_or(false), &wires[i])) return kStatusBadArgument;
  }
  for (const SetRequest& r : requests) {
    uint32_t type = 0, access = 0;
    const uint32_t st = AttributeInfo(c, comp, group, r.attribute, &type, &access);
    if (st != 0) return st;
    if (type != r.value->type) return kStatusBadArgument;
  }
  const uint32_t n = static_cast<uint32_t>(requests.size());
  CommandBlock b = NewBlock(c, code != 0 ? code : kSetAttribute + setMode);
  b.Reserve(kOffSetRequests + kSetRequestSize * n);
  b.Put(kOffRequests, comp).Put(kOffRequestCount, n);
  const uint32_t keyAt = b.AddKeys(keys);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = kOffSetRequests + kSetRequestSize * i;
    b.Put(at, group).Put(at + 4, static_cast<uint32_t>(keys.size())).Put(at + 8, keyAt);
    b.Put(at + 12, requests[i].attribute).Put(at + 16, b.Add(wires[i].bytes));
  }
  out->push_back(std::move(b));
  return 0;
}

// Sends the blocks in order; the first failure ends it.
uint32_t sendBlocks(const Call& c, const std::vector<CommandBlock>& blocks) {
  for (const CommandBlock& b : blocks) {
    Reply r;
    const uint32_t st = c.session->Send(b, 0, &r);
    if (st != 0) return st;
  }
  return 0;
}

// 217, 218: add row (keys and values) or delete row (keys).
uint32_t rowChange(DmiHandle handle, uint32_t code, const DmiRowData* rowData) {
  if (rowData == nullptr) return kStatusBadArgument;
  std::vector<WireKey> keys, values;
  if (!KeysToWire(rowData->keyList, false, &keys) ||
      (code == kAddRow && !KeysToWire(rowData->values, false, &values))) {
    return kStatusBadArgument;
  }
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  if (HasText(rowData->keyList) || (code == kAddRow && HasText(rowData->values))) {
    std::optional<bool> wide;
    st = groupIsWide(c, rowData->compId, rowData->groupId, &wide);
    if (st != 0) return st;
    if (!KeysToWire(rowData->keyList, *wide, &keys) ||
        (code == kAddRow && !KeysToWire(rowData->values, *wide, &values))) {
      return kStatusBadArgument;
    }
  }
  CommandBlock b = NewBlock(c, code);
  b.Put(kOffRequests, rowData->compId).Put(kOffRequests + 4, rowData->groupId);
  b.Put(kOffRequestCount, 1);
  b.Put(kOffRowKeyCount, static_cast<uint32_t>(keys.size())).Put(kOffRowKeys, b.AddKeys(keys));
  if (!values.empty()) {
    b.Put(kOffRowValueCount, static_cast<uint32_t>(values.size()));
    b.Put(kOffRowValues, b.AddKeys(values));
  }
  Reply r;
  return c.session->Send(b, 0, &r);
}

// The requests of one row of a DmiSetMultiple; false when its lists are
// not there.
bool rowRequests(const DmiRowData& row, std::vector<SetRequest>* out) {
  if (row.values == nullptr || (row.values->size != 0 && row.values->list == nullptr)) return false;
  for (uint32_t v = 0; v < row.values->size; ++v) {
    out->push_back(SetRequest{row.values->list[v].id, &row.values->list[v].data});
  }
  return true;
}

}  // namespace

uint32_t DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                         DmiAttributeValues* keyList, DmiSetMode setMode, DmiDataUnion* value) {
  const std::vector<SetRequest> requests = {SetRequest{attribId, value}};
  if (setMode > kDmiRelease || !setArgumentsFit(keyList, requests)) return kStatusBadArgument;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  std::vector<CommandBlock> blocks;
  st = setBlock(c, setMode, compId, groupId, keyList, requests, 0, &blocks);
  return st != 0 ? st : sendBlocks(c, blocks);
}

uint32_t DmiSetMultiple(DmiHandle handle, DmiSetMode setMode, DmiMultiRowData* rowData) {
  if (rowData == nullptr || setMode > kDmiRelease ||
      (rowData->size != 0 && rowData->list == nullptr)) {
    return kStatusBadArgument;
  }
  std::vector<std::vector<SetRequest>> requests(rowData->size);
  for (uint32_t i = 0; i < rowData->size; ++i) {
    if (!rowRequests(rowData->list[i], &requests[i]) ||
        !setArgumentsFit(rowData->list[i].keyList, requests[i])) {
      return kStatusBadArgument;
    }
  }
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  // In the service layer's own process a plain set goes as its internal
  // set, which the service layer audits as the set of many values; the
  // internal code is never sent to a service layer of another process.
  const uint32_t code =
      setMode == kDmiSet && c.session->InServiceProcess() ? kInternalSetAttribute : 0;
  // Every row is checked before the first is sent: a refused row leaves
  // every value as it was.
  std::vector<CommandBlock> blocks;
  for (uint32_t i = 0; i < rowData->size; ++i) {
    const DmiRowData& row = rowData->list[i];
    st = setBlock(c, setMode, row.compId, row.groupId, row.keyList, requests[i], code, &blocks);
    if (st != 0) return st;
  }
  return sendBlocks(c, blocks);
}

uint32_t DmiAddRow(DmiHandle handle, DmiRowData* rowData) { return rowChange(handle, kAddRow, rowData); }

uint32_t DmiDeleteRow(DmiHandle handle, DmiRowData* rowData) {
  return rowChange(handle, kDeleteRow, rowData);
}

namespace {

// One row of 220: the row's keys and values, read in as many pieces as
// the buffer takes.
uint32_t readRow(const Call& c, const DmiRowRequest& req, const std::vector<WireKey>& keys,
                 RowAnswer* out) {
  uint32_t code = kGetFirstRow;
  if (!keys.empty() && req.requestMode == kDmiRequestUnique) code = kGetRow;
  if (!keys.empty() && req.requestMode == kDmiRequestNext) code = kGetNextRow;
  uint32_t after = 0;
  uint32_t result = 0;
  bool first = true;
  for (;;) {
    Reply r;
    const uint32_t st = SendGrowing(c,
                                    [&] {
                                      CommandBlock b = NewBlock(c, code);
                                      b.Put(kOffRequests, req.compId).Put(kOffRequests + 4, req.groupId);
                                      if (!keys.empty()) {
                                        b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
                                        b.Put(kOffRequests + 12, b.AddKeys(keys));
                                      }
                                      b.Put(kOffRowAfter, after);
                                      return b;
                                    },
                                    &r);
    if (st != 0 && st != kStatusMoreData && st != kStatusDefaultLanguage) return st;
    if (st == kStatusDefaultLanguage) result = st;
    uint32_t nValues = 0;
    if (!DecodeRowPiece(ConfirmReader(r.confirm.data(), r.confirm.size()), first, out, &nValues)) {
      return kStatusCorrupt;
    }
    first = false;
    if (st != kStatusMoreData) return result;
    // Go on after the last attribute the piece held.
    if (r.block.size() < kOffRowAfter + 4) return kStatusCorrupt;
    const uint32_t next = bytes::Get32(r.block.data() + kOffRowAfter);
    if (next == after && after != 0) return kStatusCorrupt;
    if (nValues == 0) return kStatusCorrupt;
    after = next;
  }
}

// The group's class string, and whether its texts are of a "unicode"
// language variant: its entry of the Ex list (0x542 for its id), as the
// value answers carry no language.
uint32_t groupClass(const Call& c, DmiId comp, DmiId group, std::optional<std::string>* out,
                    bool* wide) {
  Reply r;
  const uint32_t st = SendGrowing(c,
                                  [&] {
                                    CommandBlock b = NewBlock(c, kListGroupEx);
                                    b.Put(kOffRequests, comp).Put(kOffRequests + 4, group);
                                    return b;
                                  },
                                  &r);
  if (!Succeeded(st) && st != kStatusMoreData) return st;
  std::optional<GroupEntry> e = DecodeGroupEntry(ConfirmReader(r.confirm.data(), r.confirm.size()), 0);
  if (r.count == 0 || !e) return kStatusCorrupt;
  *out = e->className;
  *wide = e->wide;
  return 0;
}

uint32_t groupIsWide(const Call& c, DmiId comp, DmiId group, std::optional<bool>* wide) {
  if (wide->has_value()) return 0;
  std::optional<std::string> className;
  bool w = false;
  const uint32_t st = groupClass(c, comp, group, &className, &w);
  if (st == 0) *wide = w;
  return st;
}

// The values of `row` the request names (all, without ids), or the
// status of a named id the row cannot give.
uint32_t selectValues(const Call& c, const DmiRowRequest& req, const RowAnswer& row,
                      std::vector<WireKey>* out) {
  if (req.ids == nullptr) {
    *out = row.values;
    return 0;
  }
  if (req.ids->size != 0 && req.ids->list == nullptr) return kStatusBadArgument;
  for (uint32_t i = 0; i < req.ids->size; ++i) {
    const uint32_t id = req.ids->list[i];
    bool found = false;
    for (const WireKey& v : row.values) {
      if (v.attribute == id) {
        out->push_back(v);
        found = true;
        break;
      }
    }
    if (found) continue;
    if (std::find(row.withoutValue.begin(), row.withoutValue.end(), id) == row.withoutValue.end()) {
      return kStatusAttributeNotFound;
    }
    uint32_t type = 0, access = 0;
    const uint32_t st = AttributeInfo(c, req.compId, req.groupId, id, &type, &access);
    if (st != 0) return st;
    return access == kDmiAccessWriteOnly ? kStatusIllegalToGet : kStatusNotSupported;
  }
  return 0;
}

}  // namespace

namespace {

// DmiGetMultiple, the groups' forms learnt before each row unless `forms`
// gives them.
uint32_t getRows(DmiHandle handle, DmiMultiRowRequest* request, const GroupForm* forms,
                 DmiMultiRowData** rowData) {
  if (rowData == nullptr || request == nullptr || (request->size != 0 && request->list == nullptr)) {
    return kStatusBadArgument;
  }
  *rowData = nullptr;
  std::vector<std::vector<WireKey>> keys(request->size);
  for (uint32_t i = 0; i < request->size; ++i) {
    if (request->list[i].requestMode > kDmiRequestNext ||
        !KeysToWire(request->list[i].keyList, false, &keys[i])) {
      return kStatusBadArgument;
    }
  }
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  struct Row {
    std::optional<std::string> className;
    bool wide = false;
    std::vector<WireKey> keys, values;
  };
  std::vector<Row> rows(request->size);
  uint32_t result = 0;
  for (uint32_t i = 0; i < request->size; ++i) {
    const DmiRowRequest& req = request->list[i];
    if (forms != nullptr) {
      rows[i].className = forms[i].className;
      rows[i].wide = forms[i].wide;
    } else {
      st = groupClass(c, req.compId, req.groupId, &rows[i].className, &rows[i].wide);
      if (st != 0) return st;
    }
    // Text keys go as the group's variant stores them: a walk hands back
    // the keys it was given, terminator and all.
    if (rows[i].wide && !KeysToWire(req.keyList, true, &keys[i])) return kStatusBadArgument;
    RowAnswer answer;
    st = readRow(c, req, keys[i], &answer);
    if (!Succeeded(st)) return st;
    // "Next" without keys goes out as the first row; answered by a row
    // without keys it is a scalar group's only row, which has no next: a
    // walk that names the keys of each row read must end there.
    if (req.requestMode == kDmiRequestNext && keys[i].empty() && answer.keys.empty()) {
      return DMIERR_ROW_NOT_FOUND;
    }
    if (st != 0) result = st;
    rows[i].keys = std::move(answer.keys);
    st = selectValues(c, req, answer, &rows[i].values);
    if (st != 0) return st;
  }
  uint32_t as = 0;
  DmiMultiRowData* list = DmiNewMultiRowData(request->size, c.dsc, &as);
  if (list == nullptr) return as;
  for (uint32_t i = 0; i < request->size && as == 0; ++i) {
    DmiRowData& d = list->list[i];
    d.compId = request->list[i].compId;
    d.groupId = request->list[i].groupId;
    if (!NewOptionalText(rows[i].className, false, c.dsc, &d.className, &as)) break;
    if (!rows[i].keys.empty()) {
      d.keyList = NewAttributeValues(rows[i].keys, rows[i].wide, c.dsc, &as);
      if (d.keyList == nullptr) break;
    }
    d.values = NewAttributeValues(rows[i].values, rows[i].wide, c.dsc, &as);
  }
  return Finish(as == 0 ? result : as, list, rowData, c.dsc, DmiFreeMultiRowData);
}

}  // namespace

uint32_t DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest* request, DmiMultiRowData** rowData) {
  return getRows(handle, request, nullptr, rowData);
}

uint32_t GetRowsOfKnownGroups(DmiHandle handle, DmiMultiRowRequest* request, const GroupForm* forms,
                              DmiMultiRowData** rowData) {
  if (forms == nullptr) return kStatusBadArgument;
  return getRows(handle, request, forms, rowData);
}

uint32_t GroupFormOf(DmiHandle handle, DmiId comp, DmiId group, GroupForm* out) {
  *out = GroupForm{};
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  st = groupClass(c, comp, group, &out->className, &out->wide);
  out->generation = c.reg.generation;
  return st;
}

uint32_t HandleGeneration(DmiHandle handle, uint64_t* generation) {
  *generation = 0;
  Call c;
  const uint32_t st = Begin(handle, &c);
  if (st == 0) *generation = c.reg.generation;
  return st;
}

}  // namespace lunmark
