/*
 * Maps an RPC runtime or Win32 status onto the library's RPCERR_* codes with one switch, so the
 * result is always 0 or one of the eight RPCERR constants.
 */
#include "clients/dmirpc/status_map.h"

namespace dmirpc {

uint32_t MapRpcStatus(uint32_t status) {
  switch (status) {
    case 0:
      return 0;
    case 1720: case 1726: case 1727: case 1728: case 1820:
      return RPCERR_COMM_FAILURE;
    case 87: case 1700: case 1702: case 1706: case 1707: case 1734: case 1736: case 1737: case 1768:
      return RPCERR_BAD_BINDING;
    case 1703: case 1704: case 1714: case 1719:
      return RPCERR_NO_PROTSEQ;
    case 1708: case 1722: case 1753: case 1759:
      return RPCERR_SERVER_UNAVAILABLE;
    case 14: case 164: case 1130: case 1721:
      return RPCERR_OUT_OF_RESOURCES;
    case 5: case 1746:
      return RPCERR_ACCESS_DENIED;
    case 1723:
      return RPCERR_SERVER_TOO_BUSY;
    // Any status not listed above lands here, including values the library has no group for.
    default:
      return RPCERR_OTHER;
  }
}

}  // namespace dmirpc
