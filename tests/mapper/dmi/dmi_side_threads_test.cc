// Gets of one served component go on, on another thread, while activation
// installs, re-keys and removes other components and deletions arrive
// meanwhile (run under ThreadSanitizer by `make tsan`).
#include <atomic>
#include <thread>

#include "datatypes/dmi_records.h"
#include "tests/mapper/dmi/dmi_side_fixture.h"

namespace {

using dmiside::DmiSideTest;

constexpr uint32_t kC = 0x10000000u;

TEST_F(DmiSideTest, GetsGoOnWhileActivationChangesOtherComponents) {
  const uint32_t own = Start();
  AddMapped(kC, "SERVED", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t served = Mapped(own)[0].id;
  requests_.values = {{"P1", "disk one"}, {"P2", "disk two"}};

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    DmiAttributeData key{};
    key.id = 1;
    key.data.type = kDmiTypeCounter;
    key.data.value.counter = 2;
    DmiAttributeValues keys{1, &key};
    while (!stop) {
      DmiAttributeData* data = nullptr;
      const uint32_t status = CDmiCIRegistrar::CiGetAttribute(served, 2, 2, nullptr, &keys, &data);
      if (status == 0 && data != nullptr && data->data.type == kDmiTypeDisplayString &&
          std::string(data->data.value.str->body) == "disk two") {
        ++answered;
      } else if (status != 0x6081) {
        ++wrong;
      }
      (void)DmiFreeAttributeData(data, nullptr);
    }
  });
  std::thread deletions([&] {
    for (uint32_t id = 2; !stop; id = id % 40 + 2) {
      if (id != served && id != own) (void)CDmiMAClient::OnComponentDeleted(7, nullptr, id);
    }
  });
  for (uint32_t i = 1; i <= 6; ++i) {
    const uint32_t c = kC + i;
    // Every other view has no identifier and is removed; the rest are
    // installed and take the service provider's ids.
    AddMapped(c, i % 2 == 0 ? "" : "OTHER-" + std::to_string(i), 7, "Acme|Other|001", {1},
              {{1, 1, "Index", true}, {2, 8, "Name"}}, 3);
    (void)ma_->ActivateMappedComponents(0);
    if (i == 3) (void)ma_->InhibitHotwire(Mapped(own).back().id);
  }
  while (answered < 20) std::this_thread::yield();
  stop = true;
  reader.join();
  deletions.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(1u + 3u, Mapped(own).size());
}

}  // namespace
