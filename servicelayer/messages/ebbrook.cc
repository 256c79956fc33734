// Ebbrook: the message library of the event source "KestrinService". It
// holds only the catalogue of the service layer's 52 event messages, in the
// six languages of kEventLanguages; the English text serves every one of
// them.
#include <array>
#include <cstddef>

#include "platform/os/message_catalogue.h"
#include "platform/os/module.h"
#include "servicelayer/messages/event_messages.h"

namespace {

constexpr const char* kEnglish[kEventIdCount - 1] = {
#include "servicelayer/messages/ebbrook_texts.inc"
};

constexpr size_t kLanguageCount = std::size(kEventLanguages);
constexpr size_t kEntryCount = kLanguageCount * (kEventIdCount - 1);

constexpr std::array<platform::MessageEntry, kEntryCount> buildEntries() {
  std::array<platform::MessageEntry, kEntryCount> entries{};
  size_t n = 0;
  for (uint16_t language : kEventLanguages) {
    for (uint32_t index = 1; index < kEventIdCount; ++index) {
      entries[n++] = platform::MessageEntry{EventIdOf(index), language, kEnglish[index - 1]};
    }
  }
  return entries;
}

constexpr std::array<platform::MessageEntry, kEntryCount> kEntries = buildEntries();
constexpr platform::MessageCatalogue kCatalogue = {platform::kMessageCatalogueVersion,
                                                   static_cast<uint32_t>(kEntryCount),
                                                   kEntries.data()};

}  // namespace

DMI_EXPORT const platform::MessageCatalogue* DmiMessageCatalogue() { return &kCatalogue; }
