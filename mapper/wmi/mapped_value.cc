// CSarnowMA: reading and writing one mapped value, and the object cache.
#include "mapper/core/event_logger.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/utf16.h"
#include "platform/wmi/wbem_status.h"

using platform::ComPtr;
using platform::HRESULT;
using platform::IEnumWbemClassObject;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

// Message ids passed to text() for the trace and failure lines below.
enum : uint32_t {
  kTextPropertyName = 88,
  kTextGetProperty = 89,
  kTextGetObject = 91,
  kTextPutProperty = 92,
  kTextPutObject = 93,
  kTextWql = 100,
  kTextLineFeed = 129,
  kTextErrorCode = 138,
  kTextBanner = 210,
  kTextEnterGet = 226,
  kTextExitGet = 227,
  kTextEnterSet = 228,
  kTextExitSet = 229,
  kTextGetObjectFailed = 267,
  kTextGetFailed = 268,
  kTextPutFailed = 269,
  kTextPutInstanceFailed = 270,
};

// DMI data types.
enum : uint32_t {
  kDmiCounter = 1,
  kDmiCounter64 = 2,
  kDmiGauge = 3,
  kDmiInteger = 5,
  kDmiInteger64 = 6,
  kDmiOctetString = 7,
  kDmiDisplayString = 8,
  kDmiDate = 11,
};

// The numeric kind a reading unit translation works in, by DMI type; 0
// for no translation.
uint32_t ReadKind(uint32_t dmiType) {
  // Counter and Gauge share one kind; types with no case here give 0, and their read value is kept
  // untranslated.
  switch (dmiType) {
    case kDmiCounter:
    case kDmiGauge:
      return 9;
    case kDmiInteger:
      return 8;
    case kDmiInteger64:
      return 11;
    case kDmiCounter64:
      return 10;
    default:
      return 0;
  }
}

// The numeric kind a writing unit translation works in, by CIM type.
uint32_t WriteKind(uint32_t cimType) {
  // The small integer types pass through as their own CIM type value and CIM_STRING shares the
  // signed 64-bit kind. Any other type gives 0, which makes SetProperty write the value
  // untranslated.
  switch (cimType) {
    case platform::CIM_SINT16:
    case platform::CIM_UINT8:
    case platform::CIM_UINT16:
      return cimType;
    case platform::CIM_UINT32:
      return 9;
    case platform::CIM_SINT32:
      return 8;
    case platform::CIM_SINT64:
    case platform::CIM_STRING:
      return 11;
    case platform::CIM_UINT64:
      return 10;
    default:
      return 0;
  }
}

bool IsPlaceholderName(const ValueInfo& name) {
  // Names pointing at the placeholder class or a placeholder property have no source; GetValue
  // returns null for them without falling back to a default.
  return name.relativePath.Contains(kPlaceholderClass, false) ||
         name.sourceProperty.Contains(u"DummyProperty", false) ||
         name.sourceProperty.Contains(u"NoMapping", false);
}

}  // namespace

VariantInfo* CSarnowMA::GetValue(ValueInfo* name, const DmiString* language) {
  if (name != nullptr && IsPlaceholderName(*name)) return nullptr;
  const bool banners = tracing(kTraceValueBanners | kTracePropertyRead);
  if (banners) log(text(kTextBanner) + text(kTextEnterGet));
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  VariantInfo* value = links_.toolbox->NewVariantInfo();
  // Without a name, or below without services for the namespace, the empty VariantInfo is returned
  // and no default is applied.
  if (value == nullptr || name == nullptr) return value;
  ComPtr<IWbemServices> services = GetThisHmmServices(name->sourceNamespace.Text(), kWorkerThread);
  if (!services) return value;
  AttributeInfo* attribute = name->attribute;
  // defaultUsed is cleared on every read that reaches the services.
  if (attribute != nullptr) attribute->defaultUsed = 0;
  // A non-empty countAssociations makes the value a count of query results instead of a property
  // read, and no object is fetched.
  const bool counting = attribute != nullptr && !attribute->countAssociations.IsEmpty();

  ComPtr<IWbemClassObject> object;
  HRESULT hr = platform::S_OK;
  if (!counting) {
    // A cached object comes with its own reference. A fetched one is cached for the next read, and
    // a failed fetch leaves the pointer empty so the default path below runs.
    object = ComPtr<IWbemClassObject>(CacheSearch(name->relativePath));
    if (!object) {
      hr = services->GetObject(name->relativePath.Text(), 0, nullptr, object.Put(), nullptr);
      if (platform::SUCCEEDED(hr) && object) {
        CacheInsert(object.Get(), name->relativePath);
      } else {
        object.Reset();
      }
    }
  }
  if (tracing(kTraceValueBanners)) {
    log(text(kTextGetObject) + std::u16string(name->relativePath.View()) + text(kTextLineFeed) +
        elapsed(start));
  }

  if (object) {
    VARIANT v;
    platform::VariantInit(&v);
    platform::CIMTYPE cimType = 0;
    platform::SYSTEMTIME getStart;
    platform::GetLocalTime(&getStart);
    hr = object->Get(name->sourceProperty.Text(), 0, &v, &cimType, nullptr);
    // The first successful read records the property's CIM and variant types on the attribute;
    // SetProperty relies on that cimType to pick its write kind.
    if (attribute != nullptr && attribute->cimType == 0 && platform::SUCCEEDED(hr)) {
      attribute->cimType = static_cast<uint32_t>(cimType);
      attribute->varType = v.vt;
    }
    if (tracing(kTracePropertyRead)) {
      log(text(kTextGetProperty) + std::u16string(name->sourceProperty.View()) +
          text(kTextLineFeed) + elapsed(getStart));
    }
    if (platform::FAILED(hr)) {
      log(text(kTextGetFailed) + std::u16string(name->relativePath.View()) + text(kTextLineFeed) +
          text(kTextPropertyName) + std::u16string(name->sourceProperty.View()) +
          text(kTextLineFeed) + text(kTextErrorCode) + HexText(static_cast<uint32_t>(hr)) +
          text(kTextLineFeed));
    }
    // A failed read or a null property drops the value, so the attribute's default is returned in
    // its place.
    if (platform::FAILED(hr) || v.vt == platform::VT_NULL) {
      (void)platform::VariantClear(&v);
      links_.toolbox->DeleteVariantInfo(value);
      value = nullptr;
    } else {
      (void)value->Replace(&v, static_cast<uint32_t>(cimType));
    }
    // A unit translation that fails also drops the value; a DMI type with no kind keeps it as
    // read.
    if (value != nullptr && attribute != nullptr && !attribute->unitRead.IsEmpty()) {
      const uint32_t kind = ReadKind(attribute->dataType);
      if (kind != 0) {
        if (links_.translation->ApplyUnitTranslation(attribute->unitRead, object.Get(), kind, name,
                                                     &value->value, 0)) {
          value->cimType = value->value.vt;
        } else {
          links_.toolbox->DeleteVariantInfo(value);
          value = nullptr;
        }
      }
    }
    if (value != nullptr && language != nullptr && attribute != nullptr) {
      (void)LocalizeValue(value, attribute, name->groupClass, language);
    }
  } else if (counting) {
    // The query is countAssociations followed by the quoted, escaped relative path. Each result is
    // only counted and released; the count is 16-bit, so more than 65535 results wrap. If the
    // query fails, the empty VariantInfo is returned without a default.
    const std::u16string query = u"Select * from " +
                                 std::u16string(attribute->countAssociations.View()) + u"\"" +
                                 EscapeQuoted(name->relativePath.View()) + u"\"";
    CBstr language16(text(kTextWql));
    CBstr queryText(query);
    IEnumWbemClassObject* results = nullptr;
    if (platform::SUCCEEDED(
            services->ExecQuery(language16.get(), queryText.get(), 0, nullptr, &results))) {
      uint16_t count = 0;
      for (IWbemClassObject* o = GetFirstInstance(&results, 0, nullptr, nullptr, true);
           o != nullptr; o = GetNextInstance(&results, true)) {
        o->Release();
        ++count;
      }
      if (results != nullptr) results->Release();
      VARIANT v;
      platform::VariantInit(&v);
      v.vt = platform::VT_UI2;
      v.uiVal = count;
      (void)value->Replace(&v, platform::CIM_UINT16);
    }
  } else {
    // The instance is gone (or never was): the default value stands in.
    log(text(kTextGetObjectFailed) + std::u16string(name->relativePath.View()) +
        text(kTextLineFeed) + text(kTextErrorCode) + DecimalText(static_cast<uint32_t>(hr)) +
        text(kTextLineFeed));
    links_.toolbox->DeleteVariantInfo(value);
    value = nullptr;
  }
  object.Reset();

  // Every dropped value with a known attribute ends in its default; without an attribute the
  // result is null.
  if (value == nullptr && attribute != nullptr) value = links_.translation->GetDefaultValue(attribute);
  if (banners) log(text(kTextExitGet) + text(kTextBanner));
  return value;
}

uint32_t CSarnowMA::SetProperty(ValueInfo* name, const DmiAttributeData* data) {
  // Writing empties the object cache, so the next read fetches the updated instance instead of a
  // cached one.
  EmptyObjectCache();
  if (name == nullptr) return kSetDone;
  const bool banners = tracing(kTracePropertyWrite);
  if (banners) log(text(kTextBanner) + text(kTextEnterSet));
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  uint32_t status = kSetDone;
  AttributeInfo* attribute = name->attribute;
  ComPtr<IWbemServices> services = GetThisHmmServices(name->sourceNamespace.Text(), kWorkerThread);
  ComPtr<IWbemClassObject> object;
  // kSetFailed when nothing can be reached, kSetNotFound when the instance is missing; only
  // kSetDone goes on to write.
  if (!services || attribute == nullptr) {
    // Nothing can be written: never report that as done.
    status = kSetFailed;
  } else if (platform::FAILED(services->GetObject(name->relativePath.Text(), 0, nullptr,
                                                  object.Put(), nullptr)) ||
             !object) {
    status = kSetNotFound;
  }
  if (tracing(kTraceValueBanners) && services) {
    log(text(kTextGetObject) + std::u16string(name->relativePath.View()) + text(kTextLineFeed) +
        elapsed(start));
  }
  if (status == kSetDone) {
    // The CIM type is probed when no read has recorded it yet, since WriteKind below depends on
    // it.
    if (attribute->cimType == 0) {
      VARIANT probe;
      platform::VariantInit(&probe);
      platform::CIMTYPE cimType = 0;
      if (platform::SUCCEEDED(object->Get(name->sourceProperty.Text(), 0, &probe, &cimType, nullptr))) {
        attribute->cimType = static_cast<uint32_t>(cimType);
        attribute->varType = probe.vt;
      }
      (void)platform::VariantClear(&probe);
    }
    VARIANT v;
    platform::VariantInit(&v);
    links_.translation->TranslateDMI2Variant(data, attribute, &v);
    // A DMI value that translates to an empty variant is not written.
    if (v.vt == platform::VT_EMPTY) status = kSetFailed;
    // Units apply only to numeric DMI types; text, octet string and date values are written as
    // translated.
    if (status == kSetDone && !attribute->unitWrite.IsEmpty() &&
        attribute->dataType != kDmiDisplayString && attribute->dataType != kDmiOctetString &&
        attribute->dataType != kDmiDate) {
      const uint32_t kind = WriteKind(attribute->cimType);
      if (kind != 0 && !links_.translation->ApplyUnitTranslation(attribute->unitWrite, object.Get(),
                                                                 kind, name, &v, 1)) {
        status = kSetFailed;
      }
    }
    HRESULT hr = platform::S_OK;
    if (status == kSetDone) {
      platform::SYSTEMTIME putStart;
      platform::GetLocalTime(&putStart);
      hr = object->Put(name->sourceProperty.Text(), 0, &v, 0);
      if (banners) log(text(kTextPutProperty) + elapsed(putStart));
    }
    // Put changes the fetched copy and PutInstance then commits it. When a step before Put already
    // failed, hr is still S_OK and the logged code is 0.
    if (platform::FAILED(hr) || status == kSetFailed) {
      log(text(kTextPutFailed) + std::u16string(name->relativePath.View()) + text(kTextLineFeed) +
          text(kTextPropertyName) + std::u16string(name->sourceProperty.View()) +
          text(kTextLineFeed) + text(kTextErrorCode) + DecimalText(static_cast<uint32_t>(hr)) +
          text(kTextLineFeed));
      status = kSetFailed;
    } else {
      platform::SYSTEMTIME putStart;
      platform::GetLocalTime(&putStart);
      hr = services->PutInstance(object.Get(), 0, nullptr, nullptr);
      if (tracing(kTracePropertyWriteTiming)) log(text(kTextPutObject) + elapsed(putStart));
      if (platform::FAILED(hr)) {
        log(text(kTextPutInstanceFailed) + std::u16string(name->relativePath.View()) +
            text(kTextLineFeed) + text(kTextErrorCode) + DecimalText(static_cast<uint32_t>(hr)) +
            text(kTextLineFeed));
        status = kSetFailed;
      }
    }
    (void)platform::VariantClear(&v);
  }
  if (banners) log(text(kTextExitSet) + text(kTextBanner));
  return status;
}

// ---- The object cache -------------------------------------------------------------

IWbemClassObject* CSarnowMA::CacheSearch(const CDmiStringValue& path) {
  // Empty and placeholder paths are never cached, so they always miss.
  if (path.IsEmpty() || path.Length() == 0 || path.Contains(kPlaceholderClass, false)) {
    return nullptr;
  }
  const bool trace = tracing(kTraceObjectCache);
  platform::CriticalSectionGuard lock(cacheMu_);
  // The search starts at the last hit and wraps around; e.g. with 4 slots and cacheStart_ 2 it
  // checks 2, 3, 0, 1. A hit becomes the new start.
  for (uint32_t step = 0; step < kObjectCacheSlots; ++step) {
    const uint32_t slot = (cacheStart_ + step) % kObjectCacheSlots;
    CacheSlot& entry = cache_[slot];
    if (entry.valid && entry.path.View() == path.View()) {
      if (trace) {
        log(u"Cache Search: " + std::u16string(path.View()) + u"\nCache hit (" +
            DecimalText(slot) + u")\n");
      }
      cacheStart_ = slot;
      // Copying into a ComPtr adds a reference and Detach hands it to the caller, who must release
      // it; the slot keeps its own.
      return ComPtr<IWbemClassObject>(entry.object).Detach();
    }
  }
  if (trace) log(u"Cache Search: " + std::u16string(path.View()) + u"\nCache miss...\n");
  return nullptr;
}

void CSarnowMA::CacheInsert(IWbemClassObject* object, const CDmiStringValue& path) {
  platform::CriticalSectionGuard lock(cacheMu_);
  // Insertion is round-robin: each insert overwrites the slot after the last one. If the object or
  // path is empty or the path cannot be copied, the slot stays cleared and cacheInsert_ does not
  // advance, so the next insert reuses it.
  const uint32_t slot = (cacheInsert_ + 1) % kObjectCacheSlots;
  CacheSlot& entry = cache_[slot];
  entry.object.Reset();
  entry.path.Clear();
  entry.valid = false;
  if (object != nullptr && !path.IsEmpty() && entry.path.Assign(&path)) {
    // The cache holds its own reference, released when the slot is overwritten or emptied.
    entry.object = ComPtr<IWbemClassObject>::Retain(object);
    entry.valid = true;
    cacheInsert_ = slot;
  }
  if (tracing(kTraceObjectCache)) {
    log(u"Cache Insert: " + std::u16string(path.View()) + u"\nInsert pt: " +
        DecimalText(cacheInsert_) + u"\n");
  }
}

void CSarnowMA::EmptyObjectCache() {
  // Releases every cached reference under the same lock as search and insert.
  platform::CriticalSectionGuard lock(cacheMu_);
  for (CacheSlot& entry : cache_) {
    entry.object.Reset();
    entry.path.Clear();
    entry.valid = false;
  }
}
