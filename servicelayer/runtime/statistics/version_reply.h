// The answer to DmiGetVersionCmd (0x50C) and the version strings that it
// and the registration confirms carry: "DMI 1.0" and the provider
// description, as counted strings: a length and the text, with no
// terminator (as every text the service returns).
//
// The confirm: one 16-byte entry {offset of "DMI 1.0", offset of the
// description, 4, 2}, then the words 3, 6 and 7: 28 bytes in all, the
// count and the four MIF file types an install accepts.
//
// Thread-safety: the strings are made at start and freed at stop on the
// start thread; CmdGetVersion runs under the global lock.
#ifndef SERVICELAYER_RUNTIME_STATISTICS_VERSION_REPLY_H_
#define SERVICELAYER_RUNTIME_STATISTICS_VERSION_REPLY_H_

#include <cstdint>
#include <vector>

#include "servicelayer/runtime/command/block_view.h"

inline constexpr char kSlDmiVersion[] = "DMI 1.0";
inline constexpr char kSlProviderDescription[] = "Quennel  DMI Service Provider (Win32) V2.75";
// The MIF file types an install accepts, in the confirm's order.
inline constexpr uint32_t kSlFileTypes[] = {2, 3, 6, 7};
inline constexpr uint32_t kSlVersionConfirmSize = 28;

// Makes the two counted strings: 1, or 0 when out of memory.
[[nodiscard]] int CmdInitVersionInfo();
void CmdFreeVersionInfo();
// The counted strings (empty before CmdInitVersionInfo).
[[nodiscard]] const std::vector<uint8_t> &CmdVersionString();
[[nodiscard]] const std::vector<uint8_t> &CmdProviderDescription();

// Places the version confirm in the block's confirm buffer; status 516
// when the strings are missing, 0x200 when the buffer cannot hold it.
void CmdGetVersion(BlockView &block);

#endif  // SERVICELAYER_RUNTIME_STATISTICS_VERSION_REPLY_H_
