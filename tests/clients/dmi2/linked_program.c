/* A DMI 2.0 program linked with -lColdra the ordinary way (no dlopen):
 * built once as C11 and once as C++ (linked_program.cc), it registers
 * through the built-in "dce" transport (a test module here), asks for the
 * version and uses the memory functions the front end re-exports. Exits 0
 * when every call answered as it should; prints each failure. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dmi/coldra.h"

static int failures = 0;

static void check(int ok, const char* what, uint32_t status) {
  if (!ok) {
    fprintf(stderr, "failed: %s (status 0x%x)\n", what, (unsigned)status);
    ++failures;
  }
}

int main(void) {
  uint32_t status = DmiAttachStatus();
  check(status == 0, "the front end attached the data library", status);

  DmiMemDsc* dsc = DmiCreatePoolMemDsc(NULL, &status);
  check(dsc != NULL && status == 0, "a pool descriptor", status);
  if (dsc != NULL) {
    char* block = (char*)DmiAlloc(16, dsc, &status);
    check(block != NULL && status == 0, "a block from the pool", status);
    if (block != NULL) {
      memcpy(block, "fifteen bytes..", 16);
      check(DmiGetFirstPoolBlock((DmiPool*)dsc->userData, &status) == block, "the first block",
            status);
    }
    check(DmiDestroyPoolMemDsc(dsc) == 0, "the pool destroyed", 0);
  }

  DmiHandle handle = 0;
  status = DmiRegister(&handle);
  check(status == 0 && handle != 0, "DmiRegister", status);
  DmiString* specLevel = NULL;
  DmiString* description = NULL;
  DmiFileTypeList* fileTypes = NULL;
  status = DmiGetVersion(handle, &specLevel, &description, &fileTypes);
  check(status == 0, "DmiGetVersion", status);
  status = DmiUnregister(handle);
  check(status == 0, "DmiUnregister", status);

  if (failures == 0) printf("linked program: every call answered\n");
  return failures == 0 ? 0 : 1;
}
