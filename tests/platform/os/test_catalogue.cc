// Message library "test_catalogue.dll" for the event-log tests: one message
// in several languages, to show each step of the language fallback, and one
// that exists in French only.
#include "platform/os/message_catalogue.h"
#include "platform/os/module.h"

namespace {
const platform::MessageEntry kEntries[] = {
    {0xC0020001, 1036, "Fichier %1 introuvable (%2).\r\n"},
    {0xC0020001, 2055, "Datei %1 fehlt in der Schweiz (%2).\r\n"},
    {0xC0020001, 1031, "Datei %1 fehlt (%2).\r\n"},
    {0xC0020001, 1033, "File %1 not found (%2).\r\n"},
    {0x40020002, 1036, "Seulement en fran\xC3\xA7" "ais: %1%n"},
};
const platform::MessageCatalogue kCatalogue = {platform::kMessageCatalogueVersion, 5, kEntries};
}  // namespace

DMI_EXPORT const platform::MessageCatalogue* DmiMessageCatalogue() { return &kCatalogue; }
