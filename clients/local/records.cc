/*
 * Converts values between DMI 2.0 records and their wire form, a type plus bytes. ToWire and
 * KeysToWire encode outgoing values: 32-bit types as 4 bytes, 64-bit types as 8, strings as a
 * 4-byte count followed by the body, and dates as a raw timestamp. FillDataUnion and
 * NewAttributeValues decode the same layout into records allocated from the caller's descriptor,
 * and NewText restores the terminator. The `wide` flag chooses a two-byte or one-byte terminator
 * in both directions, and HasText and TextsLookWide help callers decide it.
 */
#include "clients/local/records.h"

#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"

namespace lunmark {
namespace {

// A string value a set may carry, as the service layer stores at most.
constexpr size_t kMaxWireString = shm::kShmMaxMessageLength / 2;

// Requires an even size: "a\0\0" (size 3) is false, "a\0\0\0" (size 4) is true.
bool endsInWideTerminator(const DmiString* s) {
  return s->body != nullptr && s->size >= 2 && s->size % 2 == 0 && s->body[s->size - 1] == '\0' &&
         s->body[s->size - 2] == '\0';
}

// The bytes of a text value without its terminator.
std::string_view valueText(const DmiString& s, bool wide) {
  // A null body gives empty text whatever the size says.
  if (s.body == nullptr) return {};
  std::string_view text(s.body, s.size);
  if (text.empty() || text.back() != '\0') return text;
  // For wide "ab\0" (size 3, odd), only one byte is dropped, leaving "ab".
  text.remove_suffix(wide && endsInWideTerminator(&s) ? 2 : 1);
  return text;
}

}  // namespace

std::string SentText(const DmiString* s) {
  if (s == nullptr || s->body == nullptr || s->size == 0) return {};
  std::string text(s->body, s->size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool HasText(const DmiAttributeValues* keys) {
  if (keys == nullptr || keys->list == nullptr) return false;
  for (uint32_t i = 0; i < keys->size; ++i) {
    // The first display-string key is enough; a null or empty list gives false.
    if (keys->list[i].data.type == kDmiTypeDisplayString) return true;
  }
  return false;
}

bool TextsLookWide(const DmiAttributeValues* keys) {
  bool any = false;
  for (uint32_t i = 0; keys != nullptr && keys->list != nullptr && i < keys->size; ++i) {
    const DmiDataUnion& d = keys->list[i].data;
    if (d.type != kDmiTypeDisplayString || d.value.str == nullptr) continue;
    // A single display string without the wide ending makes the whole answer false; strings with a
    // null value are skipped, and with no display strings at all the result is false.
    if (!endsInWideTerminator(d.value.str)) return false;
    any = true;
  }
  return any;
}

DmiString* NewText(const std::string& text, bool wide, DmiMemDsc* dsc, uint32_t* status) {
  const size_t term = wide ? 2 : 1;
  std::string body = text;
  // For wide text, "ab\0\0" is kept as it is, while "abc\0" gets two more zero bytes (size 6)
  // because its last two bytes are not both zero.
  const bool stored = body.size() >= term &&
                      body.compare(body.size() - term, term, std::string(term, '\0')) == 0 &&
                      (!wide || body.size() % 2 == 0);
  if (!stored) body.append(term, '\0');
  DmiString* s = DmiNewString(nullptr, dsc, status);
  if (s == nullptr) return nullptr;
  // If the body cannot be allocated, the string record made just before is freed and null is
  // returned.
  auto* p = static_cast<char*>(DmiAlloc(static_cast<uint32_t>(body.size()), dsc, status));
  if (p == nullptr) {
    (void)DmiFreeString(s, dsc);
    return nullptr;
  }
  std::memcpy(p, body.data(), body.size());
  s->body = p;
  s->size = static_cast<uint32_t>(body.size());
  *status = 0;
  return s;
}

bool NewOptionalText(const std::optional<std::string>& text, bool wide, DmiMemDsc* dsc,
                     DmiString** out, uint32_t* status) {
  *out = nullptr;
  *status = 0;
  // A text that is absent is a success: `out` stays null and status stays 0.
  if (!text) return true;
  *out = NewText(*text, wide, dsc, status);
  return *out != nullptr;
}

bool FillDataUnion(const WireValue& v, bool wide, DmiMemDsc* dsc, DmiDataUnion* out,
                   uint32_t* status) {
  *status = 0;
  out->type = v.type;
  // The reads below depend on the layout ToWire produces; for strings the length comes from the
  // byte count minus the 4-byte count field, not from that field.
  const uint8_t* p = v.bytes.data();
  switch (v.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      out->value.counter = bytes::Get32(p);
      return true;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      out->value.counter64 = bytes::Get64(p);
      return true;
    case kDmiTypeOctetString:
      out->value.octetstring = DmiNewOctetString(static_cast<uint32_t>(v.bytes.size() - 4), p + 4,
                                                 dsc, status);
      return out->value.octetstring != nullptr;
    case kDmiTypeDisplayString:
      // NewText adds the terminator that ToWire dropped.
      out->value.str = NewText(std::string(reinterpret_cast<const char*>(p + 4), v.bytes.size() - 4),
                               wide, dsc, status);
      return out->value.str != nullptr;
    case kDmiTypeDate:
      out->value.date = DmiNewTimestamp(dsc, status);
      if (out->value.date == nullptr) return false;
      std::memcpy(out->value.date, p, sizeof(DmiTimestamp));
      return true;
    // An unknown type keeps its type, leaves the value unset, and counts as success.
    default:
      return true;
  }
}

bool ToWire(const DmiDataUnion& v, bool wide, WireValue* out) {
  out->type = v.type;
  out->bytes.clear();
  auto counted = [&](const char* body, uint32_t size) {
    // A size of 0 with a null body gives just a 4-byte zero count; a longer string or a missing
    // body fails.
    if (size > kMaxWireString || (size != 0 && body == nullptr)) return false;
    out->bytes.resize(4 + size);
    bytes::Put32(out->bytes.data(), size);
    if (size != 0) std::memcpy(out->bytes.data() + 4, body, size);
    return true;
  };
  switch (v.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      out->bytes.resize(4);
      bytes::Put32(out->bytes.data(), v.value.counter);
      return true;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      out->bytes.resize(8);
      bytes::Put64(out->bytes.data(), v.value.counter64);
      return true;
    case kDmiTypeOctetString:
      if (v.value.octetstring == nullptr) return false;
      return counted(v.value.octetstring->body, v.value.octetstring->size);
    case kDmiTypeDisplayString: {
      // Size 0 goes with a null body: a size with none is no text.
      if (v.value.str == nullptr || (v.value.str->size != 0 && v.value.str->body == nullptr)) {
        return false;
      }
      // Narrow "hi\0" (size 3) goes as count 2 followed by "hi".
      const std::string_view text = valueText(*v.value.str, wide);
      return counted(text.data(), static_cast<uint32_t>(text.size()));
    }
    case kDmiTypeDate:
      if (v.value.date == nullptr) return false;
      out->bytes.resize(sizeof(DmiTimestamp));
      std::memcpy(out->bytes.data(), v.value.date, sizeof(DmiTimestamp));
      return true;
    default:
      return false;
  }
}

bool KeysToWire(const DmiAttributeValues* keys, bool wide, std::vector<WireKey>* out) {
  out->clear();
  // A null list is an empty key list; a nonzero size with a null list fails.
  if (keys == nullptr) return true;
  if (keys->size != 0 && keys->list == nullptr) return false;
  for (uint32_t i = 0; i < keys->size; ++i) {
    WireKey k;
    k.attribute = keys->list[i].id;
    // Conversion stops at the first failing key; `out` keeps the keys converted before it.
    if (!ToWire(keys->list[i].data, wide, &k.value)) return false;
    out->push_back(std::move(k));
  }
  return true;
}

DmiAttributeValues* NewAttributeValues(const std::vector<WireKey>& values, bool wide,
                                       DmiMemDsc* dsc, uint32_t* status) {
  DmiAttributeValues* list =
      DmiNewAttributeValues(static_cast<uint32_t>(values.size()), dsc, status);
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    list->list[i].id = values[i].attribute;
    if (!FillDataUnion(values[i].value, wide, dsc, &list->list[i].data, status)) {
      (void)DmiFreeAttributeValues(list, dsc);
      return nullptr;
    }
  }
  return list;
}

}  // namespace lunmark
