// A DMI 2.0 program linked with -lColdra the ordinary way (no dlopen),
// run by the Kestrin test against the real "dce" transport: DmiRegister
// without configuration reaches Kestrin over dce and ncalrpc, reads and
// sets a value; over TCP the remote server refuses the unauthenticated
// caller (523). Exits 0 when every call answered as it should; prints each
// failure.
#include <cstdio>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/coldra.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, uint32_t status) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s (status 0x%x)\n", what, static_cast<unsigned>(status));
    ++failures;
  }
}

constexpr uint32_t kCallerRefused = 523;

}  // namespace

int main() {
  DmiHandle h = 0;
  uint32_t st = DmiRegister(&h);
  check(st == 0 && h != 0, "DmiRegister over the default node", st);
  if (st == 0) {
    DmiDataUnion* v = nullptr;
    st = DmiGetAttribute(h, 1, 1, 3, nullptr, &v);
    check(st == 0 && v != nullptr, "DmiGetAttribute 1 1 3", st);
    (void)DmiFreeDataUnion(v, nullptr);
    DmiDataUnion set{};
    set.type = kDmiTypeInteger;
    set.value.integer = 303;
    st = DmiSetAttribute(h, 1, 2, 2, nullptr, kDmiSet, &set);
    check(st == 0, "DmiSetAttribute 1 2 2", st);
    v = nullptr;
    st = DmiGetAttribute(h, 1, 2, 2, nullptr, &v);
    check(st == 0 && v != nullptr && v->value.integer == 303, "the value set", st);
    (void)DmiFreeDataUnion(v, nullptr);
    st = DmiUnregister(h);
    check(st == 0, "DmiUnregister", st);
  }
  DmiNodeAddress* tcp = DmiNewNodeAddress("127.0.0.1", "dce", "ncacn_ip_tcp", nullptr, nullptr);
  DmiHandle remote = 0;
  st = DmiRemoteRegister(&remote, tcp);
  check(st == kCallerRefused && remote == 0, "DmiRemoteRegister over TCP refused", st);
  (void)DmiFreeNodeAddress(tcp, nullptr);
  return failures == 0 ? 0 : 1;
}
