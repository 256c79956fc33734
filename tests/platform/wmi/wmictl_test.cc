// wmictl against a running stand-in in another process: its changes and
// events reach the subscribed sinks there; bad, oversized and foreign
// requests change nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/local_endpoint.h"
#include "platform/os/win32_error.h"
#include "platform/wmi/control_protocol.h"
#include "platform/wmi/wbem_status.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/platform/os/other_account.h"

namespace {

// The host started in SetUp serves this endpoint name, and every wmictl run and RawRequest
// connects to it, so all of them reach the same channel.
constexpr char kEndpoint[] = "wmictl-test";

// Fast_Disk inherits the Name key, so its instances have paths like Fast_Disk.Name="x", and the
// three ISA "Base_Disk" subscriptions report them too. Disk_Full derives from __ExtrinsicEvent and
// reaches the host only through the "SELECT * FROM Disk_Full" sink. The one "boot" instance gives
// the duplicate-create refusal and the line checked in the listing.
constexpr char kSchema[] = R"(
class Base_Disk { [key] string Name; uint32 Size; string Tags[]; };
class Fast_Disk : Base_Disk { uint32 Speed; };
class Disk_Full : __ExtrinsicEvent { string Disk; uint32 Percent; };
instance of Base_Disk { Name = "boot"; Size = 1; };
)";

// wmictl is run by its full path because execv does not search PATH.
std::string Bin(const char* name) { return TestBinDir() + "/" + name; }

// Runs a program to its end; its stdout into *out.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The child writes to the pipe's write end as its stdout, and the parent reads to EOF. EOF only
  // comes once the parent's copy of the write end is closed after the fork.
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return -1;
  pid_t pid = ::fork();
  // In the child, the pipe becomes fd 1 and both original ends are closed, so stdout holds the
  // only write end. 127 is the exit status when execv fails.
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    // The char* entries point into `args`, which outlives execv. The trailing nullptr ends the
    // list execv needs.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  // The pipe is read to EOF before waitpid. A child that writes more than the pipe holds would
  // otherwise block, and the wait would never return.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // stdout is copied out only when the caller asks for it, but it is always drained.
  if (out != nullptr) *out = text;
  // Returns the child's exit status, or -1 when it did not exit normally or the pipe could not be
  // made.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WmictlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh, owner-only "run" folder. DMI_RUNTIME_DIR is overwritten before the
    // host starts, so the host and every wmictl child inherit the same value.
    std::string base = std::filesystem::current_path().string();
    std::string run = base + "/run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    setenv("DMI_RUNTIME_DIR", run.c_str(), 1);
    schema_ = base + "/schema.mof";
    // The temporary stream is closed at the end of the statement, so the whole schema is on disk
    // before the host loads it.
    std::ofstream(schema_) << kSchema;

    // One sink for each of the three instance-event kinds and one for the extrinsic class. This
    // makes every accepted change print exactly one line.
    ASSERT_TRUE(host_.Start("wmi_test_host",
                            {kEndpoint, schema_,
                             "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA \"Base_Disk\"",
                             "SELECT * FROM __InstanceModificationEvent WHERE TargetInstance ISA \"Base_Disk\"",
                             "SELECT * FROM __InstanceDeletionEvent WHERE TargetInstance ISA \"Base_Disk\"",
                             "SELECT * FROM Disk_Full"}));
    // The host prints "ready" only after subscribing and opening the channel. Waiting for it keeps
    // the first wmictl run from racing the host's start.
    ASSERT_EQ("ready", NextLine());
  }

  std::string NextLine() { return host_.ReadLine(); }

  int Wmictl(std::vector<std::string> args, std::string* out = nullptr) {
    // `args` is taken by value, so the binary path and endpoint option go in front without
    // touching the caller's list.
    args.insert(args.begin(), {Bin("wmictl"), "--endpoint", kEndpoint});
    return RunProgram(args, out);
  }

  // A raw request to the host's channel; the reply's HRESULT, or 0 when
  // none came.
  int32_t RawRequest(const std::vector<uint8_t>& bytes) {
    platform::UniqueFile conn;
    if (platform::ConnectEndpoint(kEndpoint, &conn) != platform::kErrorSuccess) return 0;
    if (platform::SendExact(conn.get(), bytes.data(), bytes.size(), 10000) != platform::kErrorSuccess) return 0;
    // The reply is read at a fixed size: the control header, then a 4-byte HRESULT at offset
    // kControlHeaderSize.
    std::vector<uint8_t> reply(platform::wmi::kControlHeaderSize + 4);
    if (platform::RecvExact(conn.get(), reply.data(), reply.size(), 10000) != platform::kErrorSuccess) return 0;
    return static_cast<int32_t>(bytes::Get32(reply.data() + platform::wmi::kControlHeaderSize));
  }

  std::string schema_;
  ChildProcess host_;  // killed and reaped at the end of each test
};

TEST_F(WmictlTest, ChangesAndEventsReachTheRunningHost) {
  EXPECT_EQ(0, Wmictl({"create", "Fast_Disk", "Name=x", "Size=3", "Tags={\"a\", \"b,c\"}"}));
  // Speed is not printed because it is null after the create. The host skips null properties.
  EXPECT_EQ("__InstanceCreationEvent Fast_Disk.Name=\"x\" Name=\"x\" Size=3 Tags={\"a\", \"b,c\"}", NextLine());
  EXPECT_EQ(0, Wmictl({"modify", "Fast_Disk", "Name=x", "Speed=9"}));
  // Size and Tags keep their values from the create, so a modify changes only the properties it
  // names.
  EXPECT_EQ("__InstanceModificationEvent Fast_Disk.Name=\"x\" Name=\"x\" Size=3 Tags={\"a\", \"b,c\"} Speed=9",
            NextLine());
  EXPECT_EQ(0, Wmictl({"raise", "Disk_Full", "Disk=Fast_Disk.Name=\"x\"", "Percent=97"}));
  // The Disk value is printed in MOF spelling, with its inner quotes escaped. TIME_CREATED is left
  // out by the host.
  EXPECT_EQ("Disk_Full Disk=\"Fast_Disk.Name=\\\"x\\\"\" Percent=97", NextLine());
  EXPECT_EQ(0, Wmictl({"delete", "--path", "Fast_Disk.Name=\"x\""}));
  // A deletion event carries the instance's last state, including Speed=9 from the modify.
  EXPECT_EQ("__InstanceDeletionEvent Fast_Disk.Name=\"x\" Name=\"x\" Size=3 Tags={\"a\", \"b,c\"} Speed=9",
            NextLine());

  std::string more = std::filesystem::current_path().string() + "/more.mof";
  std::ofstream(more) << "instance of Base_Disk { Name = \"loaded\"; Size = 4; };\n";
  EXPECT_EQ(0, Wmictl({"load", more}));
  // Loading a file raises a creation event for the instance it adds, just as wmictl create does.
  EXPECT_EQ("__InstanceCreationEvent Base_Disk.Name=\"loaded\" Name=\"loaded\" Size=4", NextLine());
  EXPECT_EQ(0, Wmictl({"delete", "Base_Disk", "Name=loaded"}));
  EXPECT_EQ("__InstanceDeletionEvent Base_Disk.Name=\"loaded\" Name=\"loaded\" Size=4", NextLine());

  std::string listing;
  // The listing prints a class line, then each instance's path, then its set properties indented
  // below it.
  EXPECT_EQ(0, Wmictl({"list", "Base_Disk"}, &listing));
  EXPECT_NE(std::string::npos, listing.find("class Base_Disk\n  Base_Disk.Name=\"boot\"\n    Name = \"boot\";\n"))
      << listing;
  EXPECT_NE(std::string::npos, listing.find("class Fast_Disk : Base_Disk\n")) << listing;
}

TEST_F(WmictlTest, RefusedRequestsChangeNothing) {
  std::string before;
  // A snapshot of the whole repository. It is compared at the end to show that no refused request
  // left a trace.
  ASSERT_EQ(0, Wmictl({"list"}, &before));

  // Refused by the stand-in: each exits 1 and raises no event.
  EXPECT_EQ(1, Wmictl({"create", "Base_Disk", "Name=boot"}));          // exists
  EXPECT_EQ(1, Wmictl({"create", "Base_Disk", "Name=y", "Size=abc"}));  // not a number
  // 4294967296 is 2^32, one above the largest uint32.
  EXPECT_EQ(1, Wmictl({"create", "Base_Disk", "Name=y", "Size=4294967296"}));
  // Colour is not a property of Base_Disk.
  EXPECT_EQ(1, Wmictl({"create", "Base_Disk", "Name=y", "Colour=red"}));
  EXPECT_EQ(1, Wmictl({"modify", "Base_Disk", "Name=nobody", "Size=1"}));
  EXPECT_EQ(1, Wmictl({"delete", "Base_Disk", "Name=nobody"}));
  // Base_Disk is not an event class, so it cannot be raised.
  EXPECT_EQ(1, Wmictl({"raise", "Base_Disk", "Name=z"}));
  std::string broken = std::filesystem::current_path().string() + "/broken.mof";
  // The first instance is valid and the second is broken. The unchanged listing at the end shows
  // that "half" was not kept either.
  std::ofstream(broken) << "instance of Base_Disk { Name = \"half\"; };\ninstance of Base_Disk { Name = ; };\n";
  EXPECT_EQ(1, Wmictl({"load", broken}));
  // Nesting that once overflowed the host's stack (the count restarted in
  // each qualifier list), and a key of invalid UTF-8 the channel refuses.
  std::string deep = std::filesystem::current_path().string() + "/deep.mof";
  {
    // The inner block closes the stream, so the file is complete before wmictl reads it. The
    // nesting is 20000 qualifier-embedded instances deep and is never closed.
    std::ofstream out(deep);
    out << "instance of Base_Disk {";
    for (int i = 0; i < 20000; ++i) out << " [Q(instance of Base_Disk {";
  }
  EXPECT_EQ(1, Wmictl({"create", "--mof", deep}));
  std::string invalid = std::filesystem::current_path().string() + "/invalid.mof";
  std::ofstream(invalid) << "instance of Base_Disk { Name = \"a\xff\"; };\n";
  EXPECT_EQ(2, Wmictl({"load", invalid}));
  // Refused by wmictl itself.
  EXPECT_EQ(2, Wmictl({"create", "Bad Class", "Name=y"}));

  // Malformed and oversized frames on the wire.
  std::vector<uint8_t> garbage = {'W', 'M', 'I', 'Q', 1, 0, 1, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  // A frame the host cannot parse must still get a reply carrying WBEM_E_INVALID_PARAMETER, not a
  // dropped connection.
  EXPECT_EQ(platform::WBEM_E_INVALID_PARAMETER, RawRequest(garbage));
  std::vector<uint8_t> oversized = {'W', 'M', 'I', 'Q', 1, 0, 1, 0, 0, 0, 0, 0};
  // The 32-bit field at offset 8 is set one past kMaxRequestPayload, and no payload follows. The
  // host has to refuse from the header alone.
  bytes::Put32(oversized.data() + 8, platform::wmi::kMaxRequestPayload + 1);
  EXPECT_EQ(platform::WBEM_E_INVALID_PARAMETER, RawRequest(oversized));

  // Another account cannot reach the channel.
  {
    OtherAccount other;
    // The second callable runs wmictl under another account and expects exit 3.
    OtherAccount::Result r = other.Start([] { return true; }, [this] {
      return Wmictl({"create", "Base_Disk", "Name=intruder", "Size=1"}) == 3;
    });
    // When the process cannot switch accounts, the case is reported as skipped rather than failed.
    if (r == OtherAccount::kCannotSwitch) {
      std::printf("skipped the other-account case: cannot switch to uid %u here\n", OtherAccount::kId);
    } else {
      EXPECT_EQ(OtherAccount::kDone, r);
    }
  }

  std::string after;
  ASSERT_EQ(0, Wmictl({"list"}, &after));
  // Byte-for-byte equal listings mean that no refused request changed the repository.
  EXPECT_EQ(before, after);
  // The next event is the next real change: the refused ones raised none.
  EXPECT_EQ(0, Wmictl({"create", "Base_Disk", "Name=real", "Size=2"}));
  // NextLine returns the oldest unread host line. Getting this creation here shows that the
  // refused requests printed nothing before it.
  EXPECT_EQ("__InstanceCreationEvent Base_Disk.Name=\"real\" Name=\"real\" Size=2", NextLine());
}

}  // namespace
