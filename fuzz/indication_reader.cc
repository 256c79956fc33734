// Arbitrary bytes as an indication block that reached a DMI 2.0 client:
// the reader must refuse or read them without a wild read, and a read's
// records, every text of them touched, must free back to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/local/indication_reader.h"

namespace {

int gLive = 0;
volatile unsigned gSink = 0;  // keeps the reads of touch

void* countAlloc(uint32_t size, void*, uint32_t* status) {
  void* p = std::malloc(size == 0 ? 1 : size);
  *status = p == nullptr ? 516 : 0;
  if (p != nullptr) ++gLive;
  return p;
}
uint32_t countFree(void* p, void*) {
  --gLive;
  std::free(p);
  return 0;
}

// Reads every byte of a string the records hold (ASan checks the bounds).
unsigned touch(const DmiString* s) {
  unsigned sum = 0;
  if (s != nullptr)
    for (uint32_t i = 0; i < s->size; ++i) sum += static_cast<unsigned char>(s->body[i]);
  return sum;
}
unsigned touch(const DmiAttributeValues* v) {
  unsigned sum = 0;
  if (v == nullptr) return 0;
  for (uint32_t i = 0; i < v->size; ++i) {
    const DmiDataUnion& d = v->list[i].data;
    if (d.type == kDmiTypeDisplayString) sum += touch(d.value.str);
    if (d.type == kDmiTypeOctetString && d.value.octetstring != nullptr) {
      for (uint32_t k = 0; k < d.value.octetstring->size; ++k) sum += d.value.octetstring->body[k];
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DmiMemDsc dsc{countAlloc, countFree, nullptr, nullptr};
  lunmark::Indication ind;
  unsigned sum = 0;
  if (lunmark::ReadIndication(data, size, &dsc, &ind) == 0) {
    sum += touch(ind.language);
    if (ind.rows != nullptr) {
      for (uint32_t i = 0; i < ind.rows->size; ++i) {
        sum += touch(ind.rows->list[i].className);
        sum += touch(ind.rows->list[i].keyList) + touch(ind.rows->list[i].values);
      }
    }
    if (ind.component != nullptr) {
      sum += touch(ind.component->name) + touch(ind.component->description) +
             touch(ind.component->pragma);
    }
    if (ind.group != nullptr) {
      sum += touch(ind.group->name) + touch(ind.group->className) +
             touch(ind.group->description) + touch(ind.group->pragma);
    }
    lunmark::FreeIndication(&ind, &dsc);
  }
  gSink = sum;
  if (gLive != 0) __builtin_trap();  // a read or a refusal left something allocated
  return 0;
}
