// The binary interface of a message library: a shared object that carries
// the texts of the system's numbered messages (event-log entries, error
// boxes) in several languages. It exports one function,
//
//   DMI_EXPORT const platform::MessageCatalogue* DmiMessageCatalogue();
//
// returning a catalogue that lives as long as the library stays loaded.
// Texts are UTF-8 and may hold insertions "%1" to "%99", "%%", "%n" and an
// ending "%0"; a message's line end ("\r\n") is part of its text. An id may
// appear once for each language; entries need no order.
//
// Header-only declarations shared by the libraries and the formatter
// (eventlog.h); nothing here has state.
#ifndef PLATFORM_OS_MESSAGE_CATALOGUE_H_
#define PLATFORM_OS_MESSAGE_CATALOGUE_H_

#include <cstdint>

namespace platform {

inline constexpr uint32_t kMessageCatalogueVersion = 1;
inline constexpr const char kMessageCatalogueSymbol[] = "DmiMessageCatalogue";

struct MessageEntry {
  uint32_t messageId;
  uint16_t languageId;  // Windows language id, 1033 for en-US
  const char* text;
};

struct MessageCatalogue {
  uint32_t version;  // kMessageCatalogueVersion
  uint32_t count;
  const MessageEntry* entries;
};

using MessageCatalogueFn = const MessageCatalogue* (*)();

}  // namespace platform

#endif  // PLATFORM_OS_MESSAGE_CATALOGUE_H_
