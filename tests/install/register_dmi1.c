/* The smallest DMI 1.x program: registers as a management application,
 * prints the management handle the service layer gave and unregisters.
 * Blocks are little-endian u32 fields at fixed offsets; the confirm comes
 * back on the library's thread through the response function, given as a
 * token. Exit 0, else 1 naming the step that failed. Built with
 *   cc -std=c11 register_dmi1.c $(pkg-config --cflags --libs dmi-brevik) */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>

#include "dmi/brevik.h"

enum { kLevelCheck = 0x444D4931, kRegister = 0x100, kUnregister = 0x101 };

static atomic_int confirmed;

static uint32_t onConfirm(void* block) {
  (void)block;
  atomic_store(&confirmed, 1);
  return 0;
}

static uint32_t onIndication(void* block) {
  (void)block;
  return 0;
}

static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A block of `size` bytes: level check, code, length. */
static void header(uint8_t* b, uint32_t size, uint32_t code, uint32_t handle) {
  memset(b, 0, size);
  put32(b + 0, kLevelCheck);
  put32(b + 4, code);
  put32(b + 8, size);
  put32(b + 12, handle);
}

/* Sends `b` and waits up to 30 s for its confirm. */
static int send(uint8_t* b) {
  atomic_store(&confirmed, 0);
  if (DmiInvoke(b) != 0) return 0;
  for (int i = 0; i < 3000 && !atomic_load(&confirmed); ++i) {
    thrd_sleep(&(struct timespec){.tv_nsec = 10000000}, NULL);
  }
  return atomic_load(&confirmed) && get32(b + 44) == 0;
}

int main(void) {
  static uint8_t confirm[512];
  uint8_t reg[72];
  header(reg, sizeof reg, kRegister, 0);
  put32(reg + 28, sizeof confirm);
  put32(reg + 32, DmiTokenCreate(kDmiTokenConfirmBuffer, confirm, sizeof confirm));
  put32(reg + 64, DmiTokenCreate(kDmiTokenFunction, (void*)(uintptr_t)&onConfirm, 0));
  put32(reg + 68, DmiTokenCreate(kDmiTokenFunction, (void*)(uintptr_t)&onIndication, 0));
  if (!send(reg)) {
    fprintf(stderr, "register_dmi1: the registration failed (status 0x%X)\n",
            (unsigned)get32(reg + 44));
    return 1;
  }
  const uint32_t handle = get32(confirm + 8);
  printf("registered, handle %u\n", (unsigned)handle);

  uint8_t unreg[64];
  header(unreg, sizeof unreg, kUnregister, handle);
  if (!send(unreg)) {
    fprintf(stderr, "register_dmi1: the unregistration failed\n");
    return 1;
  }
  return 0;
}
