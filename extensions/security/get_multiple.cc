// DmiGetMultiple (220), authorised attribute by attribute: a row whose
// attributes are all readable by the caller is read whole; otherwise it
// is built from the readable attributes one by one. An answer cut short by
// a refusal or an error keeps the rows built so far, with status 1.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/export_guard.h"
#include "datatypes/dmi_records.h"
#include "dmi/audit_record.h"
#include "extensions/security/attribute_cache.h"
#include "extensions/security/authorisation.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/management.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"

namespace {

using varnel::LocalCall;
using varnel::Log;
using varnel::ResultDsc;

// Statuses this file returns or recognises when an attribute cannot be read: write-only, not
// supported, and keys given for a group that has none.
inline constexpr uint32_t kIllegalToGet = 264;
inline constexpr uint32_t kAttributeNotSupported = 269;
inline constexpr uint32_t kIllegalKeys = 261;

// A row of the answer being built. Every record it owns was allocated
// through the result descriptor and is freed with it.
struct BuiltRow {
  DmiId compId = 0, groupId = 0;
  std::string className;
  DmiAttributeValues* keys = nullptr;
  // Each pointer leads either into `whole` or into an element of `owned`, so all of them stay
  // valid until the row is destroyed.
  std::vector<std::pair<DmiId, const DmiDataUnion*>> values;  // in the order read
  std::vector<DmiDataUnion*> owned;                           // values read one by one
  DmiMultiRowData* whole = nullptr;                           // a row read whole
  BuiltRow() = default;
  // Copying is deleted because the destructor frees the records; a copy would free them a second
  // time.
  BuiltRow(const BuiltRow&) = delete;
  BuiltRow& operator=(const BuiltRow&) = delete;
  // A whole row's key list is moved out of `whole` into `keys` before this runs, so each record is
  // freed exactly once.
  ~BuiltRow() {
    DmiFreeAttributeValues(keys, ResultDsc());
    for (DmiDataUnion* v : owned) DmiFreeDataUnion(v, ResultDsc());
    DmiFreeMultiRowData(whole, ResultDsc());
  }
};

// A one-row DmiGetMultiple through the own handle.
uint32_t ReadRow(DmiId compId, DmiId groupId, uint32_t mode, DmiAttributeValues* keyList,
                 DmiAttributeIds* ids, DmiMultiRowData** reply) {
  // A null `ids` names no attributes. SecureGetMultiple uses that form to read a row whole.
  DmiRowRequest row{compId, groupId, mode, keyList, ids};
  DmiMultiRowRequest request{1, &row};
  // The read goes through the provider's own handle. The caller's handle is used only for the
  // authorisation decisions made around this call.
  return LocalCall<220, DmiGetMultipleFn>(varnel::State().ownHandle, &request, reply);
}

// True when DecideCommand answers 0 for a get of `attrId`. The same `roles` object is passed to
// every decision of one request.
bool Readable(DmiHandle handle, DmiId compId, const std::string& className, DmiId attrId,
              varnel::Roles* roles) {
  return varnel::DecideCommand(handle, varnel::kKindGetAttribute, compId, &className, attrId,
                               roles) == 0;
}

// The key list of the row a request names (null for a group without
// keys): 0, or a status.
uint32_t ResolveRowKeys(DmiHandle handle, const DmiRowRequest& req, const std::string& className,
                        varnel::Roles* roles, DmiAttributeValues** keys) {
  *keys = nullptr;
  uint32_t mode = req.requestMode;
  DmiId keyId = 0;
  // A unique request that brings keys reads back its first named key attribute, and no group
  // listing is needed.
  if (mode == kDmiRequestUnique && req.keyList != nullptr && req.keyList->size > 0 &&
      req.keyList->list != nullptr) {
    keyId = req.keyList->list[0].id;
  } else {
    // A unique request without usable keys is turned into a First request.
    if (mode == kDmiRequestUnique) mode = kDmiRequestFirst;
    DmiGroupList* groups = nullptr;
    // The group is listed to learn its key attribute ids. Statuses 1 and 2 count as success;
    // anything above 2 is returned.
    uint32_t status = LocalCall<209, DmiListGroupsFn>(
        varnel::State().ownHandle, uint32_t{kDmiRequestUnique}, 1u, DmiBoolean{0}, DmiBoolean{0},
        req.compId, req.groupId, &groups);
    if (status > 2) {
      DmiFreeGroupList(groups, ResultDsc());
      return status;
    }
    std::vector<DmiId> keyIds;
    if (groups != nullptr && groups->size > 0 && groups->list != nullptr &&
        groups->list[0].keyList != nullptr && groups->list[0].keyList->list != nullptr) {
      const DmiAttributeIds* k = groups->list[0].keyList;
      keyIds.assign(k->list, k->list + k->size);
    }
    DmiFreeGroupList(groups, ResultDsc());
    // For a group without keys, a Next request that carries keys gets 261. Any other request
    // returns 0 with null keys.
    if (keyIds.empty()) {
      return mode == kDmiRequestNext && req.keyList != nullptr ? kIllegalKeys : 0;
    }
    // Every key attribute must be readable, because the keys of the row found are handed back to
    // the caller in the answer.
    for (DmiId id : keyIds) {
      if (!Readable(handle, req.compId, className, id, roles)) {
        return varnel::kInsufficientPrivileges;
      }
    }
    // Only the first key attribute is read. What is kept is the reply's key list, not its values.
    keyId = keyIds.front();
  }
  DmiAttributeIds ids{1, &keyId};
  DmiMultiRowData* reply = nullptr;
  uint32_t status = ReadRow(req.compId, req.groupId, mode, req.keyList, &ids, &reply);
  if (status == 0) {
    if (reply != nullptr && reply->size > 0 && reply->list != nullptr &&
        reply->list[0].keyList != nullptr) {
      // The key list is duplicated so the reply can be freed right after.
      status = DmiDupAttributeValues(keys, reply->list[0].keyList, ResultDsc());
    }
  }
  DmiFreeMultiRowData(reply, ResultDsc());
  return status;
}

// The answer: one row per built row, in order, through the result
// descriptor. 0 or 516.
uint32_t BuildGetMultipleReply(const std::vector<std::unique_ptr<BuiltRow>>& rows,
                               DmiMultiRowData** answer) {
  uint32_t status = 0;
  // Three built rows give a three-row record. Each row gets its class name, its keys when it has
  // any, and its values in read order.
  DmiMultiRowData* out = DmiNewMultiRowData(static_cast<uint32_t>(rows.size()), ResultDsc(), &status);
  if (out == nullptr) return status != 0 ? status : DMIERR_OUT_OF_MEMORY;
  // The loop stops at the first failing allocation or copy. The partly filled answer is then freed
  // whole and that status is returned.
  for (size_t i = 0; status == 0 && i < rows.size(); ++i) {
    const BuiltRow& b = *rows[i];
    DmiRowData& row = out->list[i];
    row.compId = b.compId;
    row.groupId = b.groupId;
    row.className = DmiNewString(b.className.c_str(), ResultDsc(), &status);
    if (status == 0 && b.keys != nullptr) status = DmiDupAttributeValues(&row.keyList, b.keys, ResultDsc());
    if (status == 0) {
      row.values = DmiNewAttributeValues(static_cast<uint32_t>(b.values.size()), ResultDsc(), &status);
      for (size_t v = 0; status == 0 && v < b.values.size(); ++v) {
        // The value is copied, so the answer no longer depends on the BuiltRow, which is destroyed
        // once the reply is built.
        const DmiAttributeData source{b.values[v].first, *b.values[v].second};
        status = DmiCopyAttributeData(&row.values->list[v], &source, ResultDsc());
      }
    }
  }
  if (status != 0) {
    DmiFreeMultiRowData(out, ResultDsc());
    return status;
  }
  *answer = out;
  return 0;
}

uint32_t SecureGetMultiple(DmiHandle handle, DmiMultiRowRequest* request,
                           DmiMultiRowData** reply) {
  // With security off, the call goes straight to the local API on the caller's handle, with no
  // audit record and no trace.
  if (!varnel::State().securityOn) return LocalCall<220, DmiGetMultipleFn>(handle, request, reply);
  *reply = nullptr;
  // A null request answers 0 and leaves the reply null.
  if (request == nullptr) return 0;
  varnel::Roles roles = varnel::CallerRoles(handle);
  std::vector<std::unique_ptr<BuiltRow>> rows;
  uint32_t status = 0;
  // These record where the loop stopped, for the single audit record written on failure.
  DmiId lastComp = 0, lastGroup = 0, lastAttr = 0;
  for (uint32_t r = 0; status == 0 && request->list != nullptr && r < request->size; ++r) {
    const DmiRowRequest& req = request->list[r];
    lastComp = req.compId;
    lastGroup = req.groupId;
    lastAttr = 0;
    varnel::AttributeAccessList attributes;
    // The group's attribute ids and access kinds. A failure here ends the whole request.
    status = varnel::GroupAttributes(req.compId, req.groupId, &attributes);
    if (status != 0) break;
    auto row = std::make_unique<BuiltRow>();
    row->compId = req.compId;
    row->groupId = req.groupId;
    status = varnel::GetGroupClassName(req.compId, req.groupId, &row->className);
    if (status != 0) break;
    const bool namesIds = req.ids != nullptr && req.ids->size > 0 && req.ids->list != nullptr;
    // A request that names attribute ids never takes the whole-row path. A request naming none
    // takes it only when every attribute of the group is readable.
    bool allReadable = !namesIds;
    for (size_t i = 0; allReadable && i < attributes->size(); ++i) {
      allReadable = Readable(handle, req.compId, row->className, (*attributes)[i].id, &roles);
    }
    if (allReadable) {
      DmiMultiRowData* whole = nullptr;
      const uint32_t read = ReadRow(req.compId, req.groupId, req.requestMode, req.keyList, nullptr, &whole);
      // Statuses 1 and 2 count as a read; anything above 2 ends the request.
      if (read > 2) {
        DmiFreeMultiRowData(whole, ResultDsc());
        status = read;
        break;
      }
      row->whole = whole;
      if (whole != nullptr && whole->size > 0 && whole->list != nullptr) {
        DmiRowData& got = whole->list[0];
        // The key list moves from the reply to the row, so it is freed through `keys` and no
        // longer through `whole`.
        row->keys = got.keyList;
        got.keyList = nullptr;
        if (got.values != nullptr && got.values->list != nullptr) {
          for (uint32_t v = 0; v < got.values->size; ++v) {
            const DmiAttributeData& value = got.values->list[v];
            row->values.emplace_back(value.id, &value.data);
            // One audit record is written per attribute returned, carrying the read's status.
            Log(handle, kAuditDmiGetMultiple, read, req.compId, req.groupId, value.id, nullptr,
                nullptr);
          }
        }
      }
      rows.push_back(std::move(row));
      continue;
    }
    // The row's keys are resolved first, and that step also checks that the caller may read the
    // key attributes.
    status = ResolveRowKeys(handle, req, row->className, &roles, &row->keys);
    if (status != 0) break;
    std::vector<DmiId> ids;
    if (namesIds) {
      ids.assign(req.ids->list, req.ids->list + req.ids->size);
    } else {
      for (const auto& a : *attributes) ids.push_back(a.id);
    }
    // With named ids, an unreadable, write-only or unsupported attribute ends the request. Without
    // named ids, such attributes are skipped.
    for (DmiId id : ids) {
      lastAttr = id;
      if (!Readable(handle, req.compId, row->className, id, &roles)) {
        if (!namesIds) continue;
        status = varnel::kInsufficientPrivileges;
        break;
      }
      // If the id appears more than once in the group's list, the last entry wins. An id not in
      // the list gives 0.
      uint32_t access = 0;
      for (const auto& a : *attributes) {
        if (a.id == id) access = a.access;
      }
      if (access == kDmiAccessWriteOnly || access == kDmiAccessUnsupported) {
        if (!namesIds) continue;
        status = access == kDmiAccessWriteOnly ? kIllegalToGet : kAttributeNotSupported;
        break;
      }
      DmiDataUnion* value = nullptr;
      const uint32_t read = LocalCall<219, DmiGetAttributeFn>(
          varnel::State().ownHandle, req.compId, req.groupId, id,
          req.keyList != nullptr ? row->keys : static_cast<DmiAttributeValues*>(nullptr), &value);
      if (read != 0) {
        DmiFreeDataUnion(value, ResultDsc());
        // When no ids were named, a 269 or 264 from the read skips the attribute; every other
        // failure ends the request.
        if (!namesIds && (read == kAttributeNotSupported || read == kIllegalToGet)) continue;
        status = read;
        break;
      }
      if (value != nullptr) {
        row->owned.push_back(value);
        row->values.emplace_back(id, value);
      }
      Log(handle, kAuditDmiGetMultiple, 0, req.compId, req.groupId, id, nullptr, nullptr);
    }
    // A failed row is kept only when it got at least one value. A failed row with no values is
    // dropped.
    if (status == 0 || !row->values.empty()) rows.push_back(std::move(row));
  }
  if (status != 0) {
    Log(handle, kAuditDmiGetMultiple, status, lastComp, lastGroup, lastAttr, nullptr, nullptr);
  }
  uint32_t result = status;
  // Example: the first row is built and the second is refused. The answer holds the first row and
  // the status becomes DMIERR_NO_ERROR_MORE_DATA. If no row was built, the refusal itself is
  // returned and the reply stays null.
  if (status == 0 || !rows.empty()) {
    const uint32_t built = BuildGetMultipleReply(rows, reply);
    if (built != 0) {
      // A failure to build the answer replaces any earlier status.
      result = built;
    } else if (status != 0) {
      result = DMIERR_NO_ERROR_MORE_DATA;
    }
  }
  // One trace record is written per secured call, carrying the final result.
  varnel::WriteSecurityTrace(varnel::kKindGetMultiple, handle, roles, result);
  return result;
}

}  // namespace

VARNEL_EXPORT uint32_t DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest* request,
                                      DmiMultiRowData** rowData) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!varnel::Serving()) return DMIERR_SP_INACTIVE;
    // A caller that passes no answer pointer still gets the status. The answer is built here and
    // freed at once.
    if (rowData != nullptr) return SecureGetMultiple(handle, request, rowData);
    DmiMultiRowData* dropped = nullptr;  // a caller that takes no answer
    const uint32_t status = SecureGetMultiple(handle, request, &dropped);
    DmiFreeMultiRowData(dropped, ResultDsc());
    return status;
  });
}
