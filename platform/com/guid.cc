/*
 * Formats a GUID as braced lower-case hex; its 38 characters plus NUL always fit the 40-byte
 * buffer.
 */
#include "platform/com/guid.h"

#include <cstdio>

namespace platform {

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

}  // namespace platform
