// A library that cannot get its thread-table storage at load stays loaded,
// says so through DmiAttachStatus, and answers every descriptor-table call
// with CLERR_NO_THREAD_TABLE; everything else still works. The storage is
// made unavailable by using up the process's thread-specific keys before
// the load, so this program must not have the library loaded already.
#include <threads.h>

#include <vector>

#include <gtest/gtest.h>

#include "datatypes/dmi_types.h"
#include "platform/os/module.h"

namespace {

// Takes every free thread-specific key for its own lifetime.
class KeyExhaustion {
 public:
  KeyExhaustion() {
    constexpr size_t kEnough = 1 << 16;  // far above any system's key limit
    tss_t key;
    while (keys_.size() < kEnough && tss_create(&key, nullptr) == thrd_success) keys_.push_back(key);
  }
  ~KeyExhaustion() {
    for (tss_t key : keys_) tss_delete(key);
  }
  KeyExhaustion(const KeyExhaustion&) = delete;
  KeyExhaustion& operator=(const KeyExhaustion&) = delete;

 private:
  std::vector<tss_t> keys_;
};

TEST(FailedAttach, TableOperationsAnswerNoThreadTableAndTheRestWorks) {
  platform::Module module;
  {
    KeyExhaustion exhaustion;
    module = platform::Module::LoadSystemLibrary("Tamsel.dll");
  }
  ASSERT_TRUE(module.loaded());

  auto attachStatus = module.SymbolAs<uint32_t (*)()>("DmiAttachStatus");
  auto setMemDsc = module.SymbolAs<uint32_t (*)(DmiMemDsc*, uint32_t)>("DmiSetMemDsc");
  auto getMemDsc = module.SymbolAs<DmiMemDsc* (*)(uint32_t, uint32_t*)>("DmiGetMemDsc");
  auto getSysMemDsc = module.SymbolAs<DmiMemDsc* (*)(uint32_t*)>("DmiGetSysMemDsc");
  auto newString =
      module.SymbolAs<DmiString* (*)(const char*, DmiMemDsc*, uint32_t*)>("DmiNewString");
  auto freeString = module.SymbolAs<uint32_t (*)(DmiString*, DmiMemDsc*)>("DmiFreeString");
  ASSERT_TRUE(attachStatus && setMemDsc && getMemDsc && getSysMemDsc && newString && freeString);

  EXPECT_EQ(attachStatus(), CLERR_NO_THREAD_TABLE);
  EXPECT_EQ(module.AttachStatus(), CLERR_NO_THREAD_TABLE);
  EXPECT_EQ(setMemDsc(getSysMemDsc(nullptr), 0), CLERR_NO_THREAD_TABLE);
  uint32_t status = 0;
  EXPECT_EQ(getMemDsc(0, &status), nullptr);
  EXPECT_EQ(status, CLERR_NO_THREAD_TABLE);
  EXPECT_EQ(setMemDsc(nullptr, 16), CLERR_BAD_DESCRIPTOR_SLOT) << "the slot check comes first";

  DmiString* s = newString("still usable", nullptr, &status);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(freeString(s, nullptr), 0u);
}

}  // namespace
