// A user's C program built against the public headers and linked with
// -lColdra, copied to a scratch folder outside the build tree and run from
// there beside a running Kestrin: the front end finds the data library and
// the "local" transport beside its own file, attaches and reads a value of
// Kestrin's own component as dmi1 does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os/module.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the
// end: neither the build tree nor beside it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "dmi-outside-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ColdraOutsideProgramTest, AProgramRunFromAnotherFolderAttachesAndReadsAValue) {
  UseScratchDmiPath();
  kestrin_test::KestrinProcess kestrin;
  ASSERT_TRUE(kestrin.StartAndWait());
  const kestrin_test::RunResult expected = kestrin_test::dmi1("get 1 1 1");
  ASSERT_EQ(expected.exit, 0) << expected.out;

  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string program = scratch.path() + "/outside_program";
  fs::copy_file(platform::ProgramDirectory() + "/outside_program", program);
  const std::string command = "cd " + scratch.path() + " && ./outside_program 1 1 1 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  ASSERT_EQ(out.rfind("value \"", 0), 0u) << out;
  const std::string text = out.substr(6, out.find('\n') - 6);  // the quoted value
  EXPECT_NE(expected.out.find(text), std::string::npos) << out << " against " << expected.out;
  EXPECT_EQ(kestrin.Stop(), 0);
}

}  // namespace
