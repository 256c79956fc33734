/* A DMI 2.0 program as a user writes it: strict C11 from the public
 * headers alone (built with nothing but include/ on its include path) and
 * linked with -lColdra; its test runs it from a scratch folder outside the
 * build tree. It registers through the "local" transport, reads the value
 * of one attribute and prints it as `value "TEXT"` (a text) or `value N`.
 * Exit 0; 1 naming the call that failed and its status; 2 on a usage
 * error. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dmi/coldra.h"

static const char kUsage[] = "usage: outside_program COMPONENT GROUP ATTRIBUTE\n";

static int failed(const char* call, uint32_t status) {
  fprintf(stderr, "outside_program: %s failed with status 0x%X\n", call, (unsigned)status);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4) {
    fputs(kUsage, stderr);
    return 2;
  }
  uint32_t ids[3];
  for (int i = 0; i < 3; ++i) {
    char* end = NULL;
    unsigned long v = strtoul(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v > UINT32_MAX) {
      fputs(kUsage, stderr);
      return 2;
    }
    ids[i] = (uint32_t)v;
  }

  uint32_t status = DmiAttachStatus();
  if (status != 0) return failed("DmiAttachStatus", status);
  DmiNodeAddress* node = DmiNewNodeAddress("", "local", "", NULL, &status);
  if (node == NULL) return failed("DmiNewNodeAddress", status);
  DmiHandle handle = 0;
  status = DmiRemoteRegister(&handle, node);
  DmiFreeNodeAddress(node, NULL);
  if (status != 0) return failed("DmiRemoteRegister", status);

  DmiDataUnion* value = NULL;
  status = DmiGetAttribute(handle, ids[0], ids[1], ids[2], NULL, &value);
  if (status != 0 && status != DMIERR_DEFAULT_LANGUAGE_RETURNED) {
    (void)DmiUnregister(handle);
    return failed("DmiGetAttribute", status);
  }
  if (value->type == kDmiTypeDisplayString && value->value.str != NULL) {
    const DmiString* s = value->value.str;
    uint32_t n = 0;
    while (n < s->size && s->body[n] != '\0') ++n;
    printf("value \"%.*s\"\n", (int)n, s->body);
  } else if (value->type == kDmiTypeInteger64 || value->type == kDmiTypeCounter64) {
    printf("value %lld\n", (long long)value->value.integer64);
  } else {
    printf("value %ld\n", (long)value->value.integer);
  }
  DmiFreeDataUnion(value, NULL);
  status = DmiUnregister(handle);
  if (status != 0) return failed("DmiUnregister", status);
  return 0;
}
