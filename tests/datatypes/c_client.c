/* A client of the data library written in C: its public headers compile as
 * C11 and its calls work from C. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dmi/dmi_memory.h"
#include "dmi/dmi_records.h"
#include "dmi/dmi_types.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* Preset to 1 rather than a success value, so the check below only passes if DmiCreatePoolMemDsc
     writes a success status. */
  uint32_t status = 1;
  DmiMemDsc* dsc = DmiCreatePoolMemDsc(NULL, &status);
  check(dsc != NULL && status == DMIERR_NO_ERROR, "a pool descriptor");
  /* Nothing below can run without a descriptor, so the program stops here with a failing exit
     status. */
  if (dsc == NULL) return 1;

  DmiAttributeIds* ids = (DmiAttributeIds*)DmiAlloc(sizeof(DmiAttributeIds), dsc, &status);
  check(ids != NULL && status == DMIERR_NO_ERROR, "a record from the pool");
  if (ids != NULL) {
    ids->size = 0;
    ids->list = NULL;
  }
  DmiDataUnion value;
  memset(&value, 0, sizeof value);
  value.type = kDmiTypeInteger64;
  value.value.integer64 = -1;
  /* The value slot must be 8 bytes when seen from C, so the 64-bit integer stored above fits it. */
  check(sizeof value.value == 8, "an 8-byte value slot");

  /* The pool descriptor keeps its pool in userData, and the record just taken through DmiAlloc
     must be that pool's first block. */
  check(DmiGetFirstPoolBlock((DmiPool*)dsc->userData, &status) == ids, "the first block");
  check(DmiSetMemDsc(dsc, kDmiThreadDscSlots) == CLERR_BAD_DESCRIPTOR_SLOT, "slot 16 refused");
  check(DmiSetMemDsc(dsc, 0) == DMIERR_NO_ERROR, "slot 0 set");
  check(DmiGetMemDsc(0, &status) == dsc, "slot 0 read back");
  /* Clears slot 0 before the destroy below, so this thread's table holds no pointer to the
     destroyed descriptor. */
  check(DmiSetMemDsc(NULL, 0) == DMIERR_NO_ERROR, "slot 0 cleared");
  /* ids is never freed on its own, because it is a block of the pool that this call destroys. */
  check(DmiDestroyPoolMemDsc(dsc) == DMIERR_NO_ERROR, "the pool destroyed");
  return failures == 0 ? 0 : 1;
}
