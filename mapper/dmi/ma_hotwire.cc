// CDmiMAClient: the hot-wire rows of the own component. Group 4 lists the
// components the user keeps the mapper away from, group 5 those it serves;
// both are tables the service provider keeps, changed here as a
// management application.
#include <string>

#include "datatypes/dmi_records.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/ma_client.h"

namespace {

// This status is returned instead of calling the service provider while the client is not
// registered.
constexpr uint32_t kSpInactive = 0x211;

const char* ClassOf(uint32_t group) {
  // Only the inhibitor group gets its own class; any other group number gets the current-list
  // class.
  return group == kHotwireInhibitorGroup ? kHotwireInhibitorClass : kHotwireListClass;
}

// A name's bytes without the terminator that some lists carry.
std::string NameBytes(const DmiString* name) {
  if (name == nullptr || name->body == nullptr) return {};
  // In some lists the size counts the terminator, so "Disk" listed with size 5 ends in a zero
  // byte. The loop drops that byte, and any further trailing zeros as well.
  std::string bytes(name->body, name->size);
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

}  // namespace

// Asks for exactly this one component and duplicates its name, because the list is freed before
// returning. The caller frees the name with DmiFreeString. An empty list, or a duplicate that
// fails, gives 0x102 and a null name.
DmiString* CDmiMAClient::listedName(uint32_t component, uint32_t* status) {
  DmiComponentList* list = nullptr;
  *status = links_.calls->ListComponents(handle_, kDmiRequestUnique, 1, 0, 0, component, &list);
  DmiString* name = nullptr;
  if (*status == 0 && list != nullptr && list->size != 0) {
    // Whatever a failed duplicate left in name is discarded.
    if (DmiDupString(&name, list->list[0].name, nullptr) != 0) name = nullptr;
    if (name == nullptr) *status = 0x102;
  } else if (*status == 0) {
    *status = 0x102;  // an empty list: not found
  }
  (void)DmiFreeComponentList(list, nullptr);
  return name;
}

std::string CDmiMAClient::listedNameBytes(uint32_t component, uint32_t* status) {
  DmiString* name = listedName(component, status);
  std::string bytes = NameBytes(name);
  (void)DmiFreeString(name, nullptr);
  return bytes;
}

uint32_t CDmiMAClient::hotwireRow(bool add, uint32_t group, uint32_t component, const DmiString* name) {
  // The first use may install the own component (GetOwnComponentId).
  const uint32_t own = GetOwnComponentId();
  std::string cls = ClassOf(group);
  // The size includes the terminating zero that std::string keeps after its characters.
  DmiString className{static_cast<uint32_t>(cls.size() + 1), cls.data()};
  DmiAttributeData cells[2] = {};
  cells[0].id = 1;
  cells[0].data.type = kDmiTypeCounter;
  cells[0].data.value.counter = component;
  cells[1].id = 2;
  cells[1].data.type = kDmiTypeDisplayString;
  cells[1].data.value.str = const_cast<DmiString*>(name);
  // Keys and values share one array: the key list sees only attribute 1 (the component), while the
  // values also carry attribute 2 (the name). A delete passes no values, so its name may be null.
  DmiAttributeValues keys{1, cells};
  DmiAttributeValues values{2, cells};
  DmiRowData row{own, group, &className, &keys, add ? &values : nullptr};
  return add ? links_.calls->AddRow(handle_, &row) : links_.calls->DeleteRow(handle_, &row);
}

// The inhibit row needs the listed name, so a component the service provider does not list cannot
// be inhibited. Only once that row is added is the component's instrumentation registration
// dropped and its current-list row removed; the status of that removal is ignored.
uint32_t CDmiMAClient::InhibitHotwire(uint32_t component) {
  if (!registered_) return kSpInactive;
  uint32_t status = 0;
  DmiString* name = listedName(component, &status);
  if (status == 0) {
    status = hotwireRow(true, kHotwireInhibitorGroup, component, name);
    if (status == 0) {
      if (brenthal_ != nullptr && registrar_ != nullptr) {
        if (ComponentInfo* info = brenthal_->GetComponentInfo(component)) {
          (void)registrar_->UnregisterByHandle(info->registration);
        }
      }
      (void)hotwireRow(false, kHotwireListGroup, component, nullptr);
    }
  }
  (void)DmiFreeString(name, nullptr);
  return status;
}

uint32_t CDmiMAClient::RemoveHotwireInhibit(uint32_t component) {
  if (!registered_) return kSpInactive;
  return hotwireRow(false, kHotwireInhibitorGroup, component, nullptr);
}

bool CDmiMAClient::AddToHotwireList(uint32_t component) {
  if (!registered_) return false;
  uint32_t status = 0;
  DmiString* name = listedName(component, &status);
  if (status == 0) status = hotwireRow(true, kHotwireListGroup, component, name);
  (void)DmiFreeString(name, nullptr);
  return status == 0;
}

bool CDmiMAClient::RemoveFromHotwireList(uint32_t component) {
  if (!registered_) return false;
  return hotwireRow(false, kHotwireListGroup, component, nullptr) == 0;
}

// Repeatedly reads the first row of group 5 and deletes it. The loop stops when a read fails or
// comes back empty, or when a delete fails. The id and name of each deleted row are kept in
// listed_ for reconciliation.
void CDmiMAClient::ClearHotwireList() {
  if (!registered_) return;
  const uint32_t own = GetOwnComponentId();
  uint32_t ids[2] = {1, 2};
  DmiAttributeIds idList{2, ids};
  DmiRowRequest request{own, kHotwireListGroup, kDmiRequestFirst, nullptr, &idList};
  DmiMultiRowRequest requests{1, &request};
  for (;;) {
    DmiMultiRowData* rows = nullptr;
    if (links_.calls->GetMultiple(handle_, &requests, &rows) != 0 || rows == nullptr ||
        rows->size == 0) {
      (void)DmiFreeMultiRowData(rows, nullptr);
      return;
    }
    DmiRowData* first = &rows->list[0];
    // The key is the row's key list, else its attribute 1 among the values
    // (which hold the name too). A row that answers without its key would
    // be asked for again and again: end there.
    DmiAttributeValues* keys = first->keyList;
    DmiAttributeValues idOnly{0, nullptr};
    std::string name;
    for (uint32_t i = 0; first->values != nullptr && i < first->values->size; ++i) {
      DmiAttributeData& cell = first->values->list[i];
      // Only the first attribute-1 cell becomes the key.
      if (cell.id == 1 && idOnly.size == 0) idOnly = {1, &cell};
      if (cell.id == 2 && cell.data.type == kDmiTypeDisplayString) name = NameBytes(cell.data.value.str);
    }
    if (keys == nullptr) keys = &idOnly;
    if (keys->size == 0) {
      (void)DmiFreeMultiRowData(rows, nullptr);
      return;
    }
    DmiRowData row{own, kHotwireListGroup, first->className, keys, nullptr};
    // A key that is not a counter gives 0. That row is still deleted, but it is not remembered.
    const uint32_t listed = keys->list[0].data.type == kDmiTypeCounter ? keys->list[0].data.value.counter : 0;
    const uint32_t status = links_.calls->DeleteRow(handle_, &row);
    (void)DmiFreeMultiRowData(rows, nullptr);
    // A failed delete ends the loop; otherwise the same first row would be read again without end.
    if (status != 0) return;
    // What table 5 listed: reconciliation logs the rows the record does
    // not hold; only the record names what an earlier run served.
    if (listed != 0) {
      platform::CriticalSectionGuard lock(reconcileMu_);
      listed_[listed] = std::move(name);
    }
  }
}

// Works as a presence test: reading attribute 2 of the row keyed by component succeeds only when
// the row exists. Any failure, including a missing own component, reads as absent.
bool CDmiMAClient::hotwireCell(uint32_t group, uint32_t component) {
  if (!registered_) return false;
  DmiAttributeData key{};
  key.id = 1;
  key.data.type = kDmiTypeCounter;
  key.data.value.counter = component;
  DmiAttributeValues keys{1, &key};
  DmiDataUnion* value = nullptr;
  const uint32_t status =
      links_.calls->GetAttribute(handle_, GetOwnComponentId(), group, 2, &keys, &value);
  (void)DmiFreeDataUnion(value, nullptr);
  return status == 0;
}

bool CDmiMAClient::IsHotwireInhibited(uint32_t component) {
  return hotwireCell(kHotwireInhibitorGroup, component);
}

bool CDmiMAClient::IsHotwired(uint32_t component) { return hotwireCell(kHotwireListGroup, component); }
