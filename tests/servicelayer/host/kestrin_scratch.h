// Test helper: a scratch installation for a Kestrin started by a test.
#ifndef TESTS_SERVICELAYER_HOST_KESTRIN_SCRATCH_H_
#define TESTS_SERVICELAYER_HOST_KESTRIN_SCRATCH_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "../../platform/service/service_test_support.h"

// A fresh DMI path "dmi" in the test's folder, named by WIN32DMIPATH, with
// the own MIF where an installation puts it, and a private runtime folder;
// the DMI path.
inline std::string UseScratchDmiPath() {
  namespace fs = std::filesystem;
  service_test::UseScratchRuntimeFolder();
  const std::string dmi = fs::current_path().string() + "/dmi";
  fs::remove_all(dmi);
  setenv("WIN32DMIPATH", dmi.c_str(), 1);
  fs::create_directories(dmi + "/mifs/backup");
  fs::copy_file(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif",
                dmi + "/mifs/backup/Kestrin.mif");
  return dmi;
}

#endif  // TESTS_SERVICELAYER_HOST_KESTRIN_SCRATCH_H_
