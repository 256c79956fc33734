// KestrinAudit: the message library of the event source "KestrinAudit",
// in English (1033), which every other language falls back to. It holds the
// four entry messages (insertion strings as the writer builds them: the
// command, the status, the row's text, the account, transport, protocol
// and network address, then id and name of the component, group and
// attribute as far as the command touched them), the texts of status masks
// 0 to 7 (bit 1 success, bit 2 refused for privileges, bit 4 any other
// failure; at most 31 characters before the line end), the report of
// entries lost (in the "System" log), the summary of one caller's refusals
// ("N refusals of CALLER") and categories 1 to 29, one a command.
#include <iterator>

#include "platform/os/message_catalogue.h"
#include "platform/os/module.h"

namespace {

constexpr uint16_t kEnglish = 1033;

#define AUDIT_CALLER "%nAccount: %4%nTransport: %5, protocol: %6, address: %7"

constexpr platform::MessageEntry kEntries[] = {
    {0x40020001, kEnglish,
     "%1: %2 (%3)" AUDIT_CALLER "%nComponent %8 %9, group %10 %11, attribute %12 %13\r\n"},
    {0x40020002, kEnglish, "%1: %2 (%3)" AUDIT_CALLER "%nComponent %8 %9, group %10 %11\r\n"},
    {0x40020003, kEnglish, "%1: %2 (%3)" AUDIT_CALLER "%nComponent %8 %9\r\n"},
    {0x40020004, kEnglish, "%1: %2 (%3)" AUDIT_CALLER "\r\n"},
    {0x40020009, kEnglish, "No outcome logged\r\n"},
    {0x4002000A, kEnglish, "Logged on success\r\n"},
    {0x4002000B, kEnglish, "Logged when refused\r\n"},
    {0x4002000C, kEnglish, "Logged on success or refusal\r\n"},
    {0x4002000D, kEnglish, "Logged on failure\r\n"},
    {0x4002000E, kEnglish, "Logged on success or failure\r\n"},
    {0x4002000F, kEnglish, "Logged on refusal or failure\r\n"},
    {0x40020010, kEnglish, "Logged on any outcome\r\n"},
    {0x80020011, kEnglish, "%1 since the last report\r\n"},
    {0x40020012, kEnglish, "%1 refusals of %2\r\n"},
    {1, kEnglish, "DmiRegister\r\n"},
    {2, kEnglish, "DmiUnregister\r\n"},
    {3, kEnglish, "DmiGetVersion\r\n"},
    {4, kEnglish, "DmiGetConfig\r\n"},
    {5, kEnglish, "DmiSetConfig\r\n"},
    {6, kEnglish, "DmiListComponents\r\n"},
    {7, kEnglish, "DmiListComponentsByClass\r\n"},
    {8, kEnglish, "DmiListLanguages\r\n"},
    {9, kEnglish, "DmiListClassNames\r\n"},
    {10, kEnglish, "DmiListGroups\r\n"},
    {11, kEnglish, "DmiListAttributes\r\n"},
    {12, kEnglish, "DmiAddRow\r\n"},
    {13, kEnglish, "DmiDeleteRow\r\n"},
    {14, kEnglish, "DmiGetMultiple\r\n"},
    {15, kEnglish, "DmiSetMultiple\r\n"},
    {16, kEnglish, "DmiAddComponent\r\n"},
    {17, kEnglish, "DmiAddLanguage\r\n"},
    {18, kEnglish, "DmiAddGroup\r\n"},
    {19, kEnglish, "DmiDeleteComponent\r\n"},
    {20, kEnglish, "DmiDeleteLanguage\r\n"},
    {21, kEnglish, "DmiDeleteGroup\r\n"},
    {22, kEnglish, "DmiGetAttribute\r\n"},
    {23, kEnglish, "DmiSetAttribute\r\n"},
    {24, kEnglish, "DmiRemoteRegister\r\n"},
    {25, kEnglish, "DmiRemoteUnregister\r\n"},
    {26, kEnglish, "DmiRegisterCi\r\n"},
    {27, kEnglish, "DmiUnregisterCi\r\n"},
    {28, kEnglish, "DmiOriginateEvent\r\n"},
    {29, kEnglish, "Unknown command\r\n"},
};

#undef AUDIT_CALLER

constexpr platform::MessageCatalogue kCatalogue = {
    platform::kMessageCatalogueVersion, static_cast<uint32_t>(std::size(kEntries)), kEntries};

}  // namespace

DMI_EXPORT const platform::MessageCatalogue* DmiMessageCatalogue() { return &kCatalogue; }
