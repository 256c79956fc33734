// What the data-library tests share: a counting descriptor that can fail
// its k-th allocation, a walker that renders a record tree as text and
// collects every pointer in it, and deep samples of every record and list.
#ifndef TESTS_DATATYPES_RECORD_TEST_SUPPORT_H_
#define TESTS_DATATYPES_RECORD_TEST_SUPPORT_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Supplies what the data-library tests share. CountingDsc is a memory descriptor over malloc and
// free whose callbacks count calls, track live blocks and can refuse one chosen allocation, so a
// test can force a failure at an exact step and then check that nothing leaked. Walk, the Visit
// overloads and WalkOf render a record or list tree as text and collect every non-null pointer in
// it, so a copy can be compared with its source by value and its blocks matched against a pool.
// The Sample and Fill functions build deep trees through the default descriptor.
#define DMI_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// gcc marks AddressSanitizer builds with __SANITIZE_ADDRESS__ instead of __has_feature; defining
// the macro again with the same body is allowed.
#define DMI_TEST_ASAN 1
#endif
#if defined(DMI_TEST_ASAN)
// Part of the sanitizer runtime's interface; gcc ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace dmitest {

// A status no real descriptor reports, so a test sees it was passed on.
inline constexpr uint32_t kInjectedStatus = 0x7E57;

// Heap bytes in use, where the sanitizer can tell.
inline std::optional<size_t> HeapBytesInUse() {
#if defined(DMI_TEST_ASAN)
  // Bytes the sanitizer's allocator currently holds, so a test can compare before and after.
  return __sanitizer_get_current_allocated_bytes();
#else
  // Without AddressSanitizer there is no count; callers must treat nullopt as unknown and skip the
  // check.
  return std::nullopt;
#endif
}

// A descriptor over the standard heap that counts and tracks its blocks
// and refuses allocation number `failAt` (1-based; 0 never).
class CountingDsc {
 public:
  // The this in dsc_'s last slot is what Alloc and Free receive as self and cast back to
  // CountingDsc.
  explicit CountingDsc(uint32_t failAt = 0, uint32_t failStatus = kInjectedStatus)
      : failAt_(failAt), failStatus_(failStatus), dsc_{&Alloc, &Free, nullptr, this} {}
  // Copying is deleted because dsc_ carries this; a copy would route its callbacks to the original
  // object's counters.
  CountingDsc(const CountingDsc&) = delete;
  CountingDsc& operator=(const CountingDsc&) = delete;

  DmiMemDsc* dsc() { return &dsc_; }
  uint32_t allocs() const { return allocs_; }
  uint32_t frees() const { return frees_; }
  // True once allocation number failAt has been attempted; with failAt 5, false after four calls
  // and true from the fifth on.
  bool failed() const { return failAt_ != 0 && allocs_ >= failAt_; }
  const std::set<const void*>& live() const { return live_; }
  // Frees of pointers this descriptor never handed out.
  uint32_t foreignFrees() const { return foreignFrees_; }

 private:
  // allocs_ is incremented before the comparison, so the refused call is counted too and failAt 1
  // refuses the very first allocation; failAt 0 is only matched if the counter wraps.
  static void* Alloc(uint32_t size, void* self, uint32_t* status) {
    auto* c = static_cast<CountingDsc*>(self);
    if (++c->allocs_ == c->failAt_) {
      *status = c->failStatus_;
      return nullptr;
    }
    // A 0-byte request gets one byte so the descriptor still hands out a distinct non-null block
    // that live_ can track.
    void* p = std::malloc(size == 0 ? 1 : size);
    c->live_.insert(p);
    *status = 0;
    return p;
  }
  // Every call is counted, including a null pointer, which lands in foreignFrees_; std::free of
  // null does nothing.
  static uint32_t Free(void* p, void* self) {
    auto* c = static_cast<CountingDsc*>(self);
    ++c->frees_;
    // A pointer not in live_ is still passed to std::free; it only raises foreignFrees_.
    if (c->live_.erase(p) == 0) ++c->foreignFrees_;
    std::free(p);
    return 0;
  }

  uint32_t failAt_;
  uint32_t failStatus_;
  uint32_t allocs_ = 0;
  uint32_t frees_ = 0;
  uint32_t foreignFrees_ = 0;
  // Blocks handed out and not yet freed; tests check it is empty to prove a failed or finished
  // operation returned everything.
  std::set<const void*> live_;
  DmiMemDsc dsc_;
};

// A record tree as text (every value, null or not) and its pointers.
struct Walk {
  // One word per value, each ended by ';', so two trees compare by value as plain strings.
  std::string text;
  // Addresses of every non-null record, body and array met, in walk order; never written into
  // text.
  std::vector<const void*> pointers;

  void Word(const std::string& s) { text += s + ";"; }
  // A null pointer is written as "null" and returns false so the caller skips its contents; a
  // non-null one adds no text, so equal trees at different addresses render alike.
  bool Pointer(const void* p) {
    if (p == nullptr) {
      Word("null");
      return false;
    }
    pointers.push_back(p);
    return true;
  }
};

inline void Visit(Walk& w, uint32_t v) { w.Word(std::to_string(v)); }
inline void Visit(Walk& w, const DmiTimestamp& t) {
  // A timestamp is rendered as its raw bytes, so any byte difference shows in the text.
  w.Word(std::string(reinterpret_cast<const char*>(&t), sizeof t));
}
template <class S>
void VisitCounted(Walk& w, const S* s) {
  if (!w.Pointer(s)) return;
  w.Word("size " + std::to_string(s->size));
  // The body is rendered as exactly size bytes, so embedded zeros and a missing terminator are
  // compared too; with size 0 this is an empty word.
  if (w.Pointer(s->body)) w.Word(std::string(s->body, s->size));
}
inline void Visit(Walk& w, const DmiString* s) { VisitCounted(w, s); }
inline void Visit(Walk& w, const DmiOctetString* s) { VisitCounted(w, s); }
inline void Visit(Walk& w, const DmiTimestamp* t) {
  if (w.Pointer(t)) Visit(w, *t);
}
// The tag decides what is rendered: the three pointer tags follow their pointer; every other tag,
// known or not, renders all eight bytes through counter64.
inline void Visit(Walk& w, const DmiDataUnion& u) {
  w.Word("type " + std::to_string(u.type));
  switch (u.type) {
    case kDmiTypeOctetString:
      return Visit(w, u.value.octetstring);
    case kDmiTypeDisplayString:
      return Visit(w, u.value.str);
    case kDmiTypeDate:
      return Visit(w, u.value.date);
    default:
      w.Word(std::to_string(u.value.counter64));
  }
}
// Declared ahead so the record overloads below can render their nested lists.
template <class L>
void VisitList(Walk& w, const L* l);
inline void Visit(Walk& w, const DmiAttributeData& a) {
  Visit(w, a.id);
  Visit(w, a.data);
}
inline void Visit(Walk& w, const DmiEnumInfo& e) {
  Visit(w, e.name);
  w.Word(std::to_string(e.value));
}
inline void Visit(Walk& w, const DmiAttributeInfo& a) {
  Visit(w, a.id);
  Visit(w, a.name);
  Visit(w, a.pragma);
  Visit(w, a.description);
  // The uint32_t fields are rendered as numbers through the first overload.
  for (uint32_t v : {a.storage, a.access, a.type, a.maxSize}) Visit(w, v);
  VisitList(w, a.enumList);
}
inline void Visit(Walk& w, const DmiGroupInfo& g) {
  Visit(w, g.id);
  for (const DmiString* s : {g.name, g.pragma, g.className, g.description}) Visit(w, s);
  VisitList(w, g.keyList);
}
inline void Visit(Walk& w, const DmiComponentInfo& c) {
  Visit(w, c.id);
  for (const DmiString* s : {c.name, c.pragma, c.description}) Visit(w, s);
  Visit(w, c.exactMatch);
}
inline void Visit(Walk& w, const DmiFileDataInfo& f) {
  Visit(w, f.fileType);
  Visit(w, f.fileData);
}
inline void Visit(Walk& w, const DmiClassNameInfo& c) {
  Visit(w, c.id);
  Visit(w, c.className);
}
inline void Visit(Walk& w, const DmiRowRequest& r) {
  for (uint32_t v : {r.compId, r.groupId, r.requestMode}) Visit(w, v);
  VisitList(w, r.keyList);
  VisitList(w, r.ids);
}
inline void Visit(Walk& w, const DmiRowData& r) {
  Visit(w, r.compId);
  Visit(w, r.groupId);
  Visit(w, r.className);
  VisitList(w, r.keyList);
  VisitList(w, r.values);
}
inline void Visit(Walk& w, const DmiNodeAddress& n) {
  for (const DmiString* s : {n.address, n.rpc, n.transport}) Visit(w, s);
}
inline void Visit(Walk& w, const DmiSecurityInfo& s) {
  Visit(w, s.first);
  Visit(w, s.octets1);
  Visit(w, s.octets2);
  for (uint32_t v : s.rest) Visit(w, v);
}
template <class L>
void VisitList(Walk& w, const L* l) {
  // A list renders "null" for a null record, else its count; a null array then renders "null" and
  // stops, so a list of count 0 with no array still differs from one with an array.
  if (!w.Pointer(l)) return;
  w.Word("count " + std::to_string(l->size));
  if (!w.Pointer(l->list)) return;
  // Each element goes to its own overload: ids render as numbers, string pointers through the
  // null-aware DmiString overload, records through theirs.
  for (uint32_t i = 0; i < l->size; ++i) Visit(w, l->list[i]);
}
template <class T>
void VisitRoot(Walk& w, const T* p) {
  // Chooses by what T supports: a type with a list member is a list record; a type with a pointer
  // overload, such as strings and timestamps, renders itself including null; anything else is
  // checked for null and then rendered by value.
  if constexpr (requires { p->list; }) {
    VisitList(w, p);
  } else if constexpr (requires { Visit(w, p); }) {
    Visit(w, p);
  } else if (w.Pointer(p)) {
    Visit(w, *p);
  }
}
template <class T>
Walk WalkOf(const T* p) {
  // Returns the walk by value; text and pointers belong to the caller.
  Walk w;
  VisitRoot(w, p);
  return w;
}

// Samples, built through the default (system) descriptor.
inline DmiString* Text(const char* s) { return DmiNewString(s, nullptr, nullptr); }

inline DmiTimestamp* SampleTimestamp() {
  DmiTimestamp* t = DmiNewTimestamp(nullptr, nullptr);
  // Copies exactly sizeof *t bytes from the literal into the timestamp, which must be at least
  // that long.
  std::memcpy(t, "20261215071859.123456+060   ", sizeof *t);
  return t;
}

inline DmiOctetString* SampleOctets() {
  // Five bytes including a zero byte and bytes with the high bit set, so a copy that stopped at
  // zero or handled bytes as signed would differ.
  return DmiNewOctetString(5, "\x01\x00\xFE\x7F\x80", nullptr, nullptr);
}

// Every union type, with an unknown tag (4) among them.
inline void FillUnion(DmiDataUnion& u, uint32_t type, uint64_t n) {
  // Tag 4 is left with no value written; any tag not listed gets a 32-bit counter.
  u.type = type;
  switch (type) {
    case kDmiTypeOctetString:
      u.value.octetstring = SampleOctets();
      break;
    case kDmiTypeDisplayString:
      u.value.str = Text("display value");
      break;
    case kDmiTypeDate:
      u.value.date = SampleTimestamp();
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      // Puts n in both halves of the 64-bit slot: for n 105 that is 105 shifted left by 40 plus
      // 105, so a copy keeping only four bytes would differ.
      u.value.counter64 = n << 40 | n;
      break;
    case 4:
      break;
    default:
      u.value.counter = static_cast<uint32_t>(n);
  }
}
inline constexpr uint32_t kEveryUnionType[] = {1, 2, 3, 4, 5, 6, 7, 8, 11};

inline DmiAttributeValues* ValuesOfEveryType() {
  // One attribute value per tag in kEveryUnionType; ids run from 1 and n from 100, so every
  // element renders differently.
  auto* v = DmiNewAttributeValues(std::size(kEveryUnionType), nullptr, nullptr);
  for (uint32_t i = 0; i < v->size; ++i) {
    v->list[i].id = i + 1;
    FillUnion(v->list[i].data, kEveryUnionType[i], i + 100);
  }
  return v;
}

inline DmiAttributeIds* SampleIds() {
  auto* ids = DmiNewAttributeIds(3, nullptr, nullptr);
  // Ids 1, 11 and 21.
  for (uint32_t i = 0; i < 3; ++i) ids->list[i] = 10 * i + 1;
  return ids;
}

// A row with an integer key and a display-string key, and values of every tag, so a row copy
// touches strings, unions and lists together.
inline void FillRow(DmiRowData& r, uint32_t n) {
  r.compId = n;
  r.groupId = n + 1;
  r.className = Text("DMTF|Sample|001");
  r.keyList = DmiNewAttributeValues(2, nullptr, nullptr);
  r.keyList->list[0].id = 1;
  FillUnion(r.keyList->list[0].data, kDmiTypeInteger, n);
  r.keyList->list[1].id = 2;
  FillUnion(r.keyList->list[1].data, kDmiTypeDisplayString, n);
  r.values = ValuesOfEveryType();
}

inline DmiRowData* SampleRow() {
  DmiRowData* r = DmiNewRowData(nullptr, nullptr);
  // compId 7 and groupId 8.
  FillRow(*r, 7);
  return r;
}

inline DmiAttributeList* SampleAttributeList() {
  auto* l = DmiNewAttributeList(2, nullptr, nullptr);
  DmiAttributeInfo& plain = l->list[0];
  plain.id = 1;
  plain.name = Text("Name");
  plain.description = Text("no pragma, no enumeration");
  plain.access = kDmiAccessReadOnly;
  plain.type = kDmiTypeDisplayString;
  plain.maxSize = 64;
  DmiAttributeInfo& enumerated = l->list[1];
  enumerated.id = 2;
  enumerated.name = Text("State");
  enumerated.pragma = Text("SNMP:1.3.6.1");
  enumerated.description = Text("");
  enumerated.storage = 1;
  enumerated.access = kDmiAccessReadWrite;
  enumerated.type = kDmiTypeInteger;
  enumerated.enumList = DmiNewEnumList(3, nullptr, nullptr);
  const char* names[] = {"Up", "Down", "Testing"};
  for (int32_t i = 0; i < 3; ++i) {
    enumerated.enumList->list[i].name = Text(names[i]);
    // Enumeration values -1, 0 and 1, so a negative value is among them.
    enumerated.enumList->list[i].value = i - 1;
  }
  return l;
}

inline DmiStringList* SampleStringList() {
  auto* l = DmiNewStringList(3, nullptr, nullptr);
  l->list[0] = Text("first");
  // The null middle element renders "null" in a walk, testing that copies keep a null element in
  // place.
  l->list[2] = Text("third");  // the second stays null
  return l;
}

inline DmiNodeAddress* SampleNodeAddress() {
  // The rpc text is null, so that field must stay null.
  return DmiNewNodeAddress("node7[1234]", nullptr, "ncacn_ip_tcp", nullptr, nullptr);
}

}  // namespace dmitest

#endif  // TESTS_DATATYPES_RECORD_TEST_SUPPORT_H_
