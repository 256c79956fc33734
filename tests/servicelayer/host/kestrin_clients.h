// Test helper: Kestrin started in process mode on a scratch DMI path, and
// the lines its DMI 1.x test clients (kestrin_client) print.
#ifndef TESTS_SERVICELAYER_HOST_KESTRIN_CLIENTS_H_
#define TESTS_SERVICELAYER_HOST_KESTRIN_CLIENTS_H_

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/support/indication_decoder.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace kestrin_test {

// Bound of a client's wait for a just started Kestrin to take clients (a
// client prints its first line within kChildLineTimeoutMs of finding it).
inline const std::string kUpTimeoutMs = "20000";
// Bound of the wait for a started Kestrin's window, and the pause between
// two looks.
inline constexpr auto kWindowTimeout = std::chrono::seconds(20);
inline constexpr uint32_t kWindowPollMs = 5;

inline const std::string kSampleMif =
    std::string(DMI_SOURCE_DIR) + "/tests/servicelayer/host/kestrin_sample.mif";

// A line's words.
inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class KestrinEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { dmi_ = UseScratchDmiPath(); }

  // Starts Kestrin and waits for its window, which it makes once its
  // shared memory is there: a client that looked earlier could find the
  // objects a killed Kestrin left behind.
  static bool StartKestrin(ChildProcess* kestrin,
                           std::chrono::seconds timeout = kWindowTimeout) {
    if (!kestrin->Start("Kestrin", {"-c", "-i"})) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindow("Kestrin_CLASS", "KestrinWindow") != 0) return true;
      if (::waitpid(kestrin->pid(), nullptr, WNOHANG) != 0) return false;
      platform::SleepMs(kWindowPollMs);
    }
    return false;
  }

  // Reads the component list a client prints once it found the service
  // layer; false when it printed something else (in *bad).
  static bool ReadListing(ChildProcess* client, std::set<uint32_t>* components,
                          std::string* bad) {
    components->clear();
    for (std::string line = client->ReadLine(); !line.empty(); line = client->ReadLine()) {
      if (line == "end") return true;
      std::vector<std::string> w = Words(line);
      if (w.size() != 2 || w[0] != "component") {
        *bad = line;
        return false;
      }
      components->insert(static_cast<uint32_t>(std::stoul(w[1])));
    }
    *bad = "no listing";
    return false;
  }

  std::string dmi_;
};

}  // namespace kestrin_test

#endif  // TESTS_SERVICELAYER_HOST_KESTRIN_CLIENTS_H_
