/* The smallest DMI 2.0 program: registers through the "local" transport,
 * reads component 1, group 1, attribute 1 (the service layer's own
 * component) and prints it as `value "TEXT"`. Exit 0, else 1 naming the
 * call that failed. Built against an installed tree with
 *   cc -std=c11 read_value.c $(pkg-config --cflags --libs dmi-coldra) */
#include <stdint.h>
#include <stdio.h>

#include "dmi/coldra.h"

static int failed(const char* call, uint32_t status) {
  fprintf(stderr, "read_value: %s failed with status 0x%X\n", call, (unsigned)status);
  return 1;
}

int main(void) {
  uint32_t status = DmiAttachStatus();
  if (status != 0) return failed("DmiAttachStatus", status);
  DmiNodeAddress* node = DmiNewNodeAddress("", "local", "", NULL, &status);
  if (node == NULL) return failed("DmiNewNodeAddress", status);
  DmiHandle handle = 0;
  status = DmiRemoteRegister(&handle, node);
  DmiFreeNodeAddress(node, NULL);
  if (status != 0) return failed("DmiRemoteRegister", status);

  DmiDataUnion* value = NULL;
  status = DmiGetAttribute(handle, 1, 1, 1, NULL, &value);
  if (status != 0 && status != DMIERR_DEFAULT_LANGUAGE_RETURNED) {
    (void)DmiUnregister(handle);
    return failed("DmiGetAttribute", status);
  }
  if (value->type == kDmiTypeDisplayString && value->value.str != NULL) {
    const DmiString* s = value->value.str;
    uint32_t n = 0;
    while (n < s->size && s->body[n] != '\0') ++n;
    printf("value \"%.*s\"\n", (int)n, s->body);
  }
  DmiFreeDataUnion(value, NULL);
  return DmiUnregister(handle) == 0 ? 0 : 1;
}
