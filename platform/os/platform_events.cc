/*
 * Holds the English texts of the platform's own events as a fixed table and hands it out as the
 * catalogue the event log formats this source's records with. Each entry pairs an event id with a
 * language id and a text whose %1, %2 and %3 take the event's strings in the order that id's
 * declaration lists them.
 */
#include "platform/os/platform_events.h"

#include <iterator>

namespace platform {

namespace {

// The language id every entry is filed under; the header says these texts serve every language.
constexpr uint16_t kEnglishUs = 1033;

// Each text ends with a CR LF line end, and a new event needs an entry here as well as an id in
// the header.
constexpr MessageEntry kEntries[] = {
    {kEventConfigRefused, kEnglishUs, "The configuration file %1 is not trusted: %2.\r\n"},
    {kEventConfigUnparsable, kEnglishUs,
     "The configuration file %1 does not parse at line %2 (\"%3\"), so it is not rewritten.\r\n"},
    {kEventLibraryRefused, kEnglishUs, "The library %1 named by the configuration is refused: %2.\r\n"},
    {kEventLibraryResolved, kEnglishUs, "The library %1 named by the configuration is %2.\r\n"},
    {kEventRpcConnectionsRefused, kEnglishUs,
     "An RPC server closed %1 connections at once since the last report: its budget of %2 was "
     "full.\r\n"},
    {kEventRpcLoginRefused, kEnglishUs,
     "An RPC server refused the login of %1 from %2: %3.\r\n"},
    {kEventFolderModeSet, kEnglishUs, "The folder %1 had the mode %2 and was given the mode %3.\r\n"},
    {kEventRpcServerNotStarted, kEnglishUs, "The %1 did not start: %2.\r\n"},
};

// The count comes from std::size, so it follows the table when entries are added or removed.
constexpr MessageCatalogue kCatalogue = {kMessageCatalogueVersion,
                                         static_cast<uint32_t>(std::size(kEntries)), kEntries};

}  // namespace

const MessageCatalogue& PlatformEventCatalogue() { return kCatalogue; }

}  // namespace platform
