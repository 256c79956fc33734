// Test helper: Brevik loaded as a DMI 1.x program loads it, by path, with
// its exports bound through the module; and command blocks to send.
#ifndef TESTS_CLIENTS_DMI1_BREVIK_CLIENT_H_
#define TESTS_CLIENTS_DMI1_BREVIK_CLIENT_H_

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "dmi/brevik.h"
#include "dmi/shm_protocol.h"
#include "platform/os/module.h"

struct BrevikApi {
  platform::Module module;
  uint32_t (*invoke)(void*) = nullptr;
  uint32_t (*indicate)(void*) = nullptr;
  uint32_t (*tokenCreate)(uint32_t, void*, uint32_t) = nullptr;
  uint32_t (*tokenCall)(uint32_t, void*) = nullptr;
  void* (*tokenBuffer)(uint32_t, uint32_t*) = nullptr;
  uint32_t (*attachStatus)() = nullptr;

  bool Load() {
    module = platform::Module::LoadSystemLibrary("Brevik.dll");
    if (!module.loaded()) return false;
    // DMI 1.x programs bind by ordinal.
    indicate = module.OrdinalAs<decltype(indicate)>(1);
    invoke = module.OrdinalAs<decltype(invoke)>(2);
    tokenCreate = module.OrdinalAs<decltype(tokenCreate)>(3);
    tokenCall = module.OrdinalAs<decltype(tokenCall)>(5);
    tokenBuffer = module.OrdinalAs<decltype(tokenBuffer)>(6);
    attachStatus = module.SymbolAs<decltype(attachStatus)>(platform::kAttachStatusSymbol);
    return invoke && indicate && tokenCreate && tokenCall && tokenBuffer && attachStatus;
  }
};

// A command block of `length` bytes with code `code`.
inline std::vector<uint8_t> CommandBlock(uint32_t code, uint32_t length = 128) {
  std::vector<uint8_t> b(length, 0);
  bytes::Put32(b.data() + shm::kBlkOffLevel, shm::kLevelCheck);
  bytes::Put32(b.data() + shm::kBlkOffCode, code);
  bytes::Put32(b.data() + shm::kBlkOffLength, length);
  return b;
}

#endif  // TESTS_CLIENTS_DMI1_BREVIK_CLIENT_H_
