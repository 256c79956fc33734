// The local DMI 2.0 API beside another account: Kestrin on a scratch DMI
// path with the users' group "daemon", DMI 2.0 programs of root (dmi2 and
// the lunmark_peer helper) and a plain member of that group (uid 54321,
// through as_account).
//
// Covered: the member attaches after root's clients; squatting the names a
// root program will take next, using root's handle ids and sending with
// root's management handle change nothing (515); the member cannot open a
// root program's client area at all, and forged calls and lying event
// blocks written there by a process that can (the program's own account)
// reach no callback while serving and delivery go on.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "common/indication_event.h"
#include "dmi/indication_block.h"
#include "dmi/shm_protocol.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "tests/clients/local/ci_access_message.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using kestrin_test::KestrinProcess;
using kestrin_test::RunResult;

const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
constexpr const char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
constexpr const char kUsersGroup[] = "daemon";
// A member of the users' group who is no administrator and has no account
// entry.
constexpr uid_t kMemberUid = 54321;
// An account outside the users' group, with a group of its own.
constexpr uid_t kOutsiderUid = 54322;
constexpr gid_t kOutsiderGid = 54322;
constexpr uint32_t kStatusIllegalHandle = 515;
constexpr uint32_t kStatusBusy = 0x10002;
// Names squatted: the uniquifiers of this many seconds from now.
constexpr uint32_t kSquatSeconds = 20;
// How long nothing more is expected from a program that should print
// nothing.
constexpr int kQuietMs = 1000;

// A program of the build with stdin and stdout on pipes, killed and reaped
// at the end.
class Peer {
 public:
  // Runs bin/<program> ARGS; through as_account as the member when `member`.
  Peer(bool member, gid_t gid, std::vector<std::string> args) {
    if (member) {
      args.insert(args.begin(), {"as_account", std::to_string(kMemberUid), std::to_string(gid)});
    }
    args[0] = platform::ProgramDirectory() + "/" + args[0];
    Spawn(args);
  }
  // Runs `sh -c SCRIPT`, the shell's pid staying the program's after exec.
  explicit Peer(const std::string& script) { Spawn({"/bin/sh", "-c", script}); }
  ~Peer() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line without its newline; "" at the end or after `ms`.
  std::string Line(int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void Say(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Its exit status once ended; -1 for a signal's end.
  int Wait() {
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int End(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void Spawn(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The client name of the program `pid` from its marker under the DMI
// path's "bin" (the pid and an 8-digit uniquifier in hex); "" when it has
// none.
std::string clientOf(const std::string& dmi, pid_t pid) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%s%" PRIx32, shm::kShmClientPrefix, static_cast<uint32_t>(pid));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dmi + "/bin", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() == std::strlen(prefix) + 8) return name;
  }
  return "";
}

// Writes `messages` as files the member can read; their paths.
std::vector<std::string> messageFiles(const std::string& dir,
                                      const std::vector<std::vector<uint8_t>>& messages) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::vector<std::string> paths;
  for (size_t i = 0; i < messages.size(); ++i) {
    paths.push_back(dir + "/" + std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(messages[i].data()),
               static_cast<std::streamsize>(messages[i].size()));
    ::chmod(paths.back().c_str(), 0644);
  }
  return paths;
}

std::vector<std::string> sendArgs(const std::string& client, const std::vector<std::string>& files) {
  std::vector<std::string> args = {"lunmark_peer", "send", client};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

// A get of attribute 4 of group 2 of `component` for instrumentation
// `token`.
std::vector<uint8_t> ciAccess(uint32_t token, uint32_t component) {
  return CiAccessGet(token, component, 2, 4);
}

// An SHMMSG_EVENT message around `block`.
std::vector<uint8_t> eventMessage(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> m(shm::kEventOffBlock + block.size(), 0);
  std::copy(block.begin(), block.end(), m.begin() + shm::kEventOffBlock);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_EVENT);
  bytes::Put32(m.data() + shm::kHdrOffLength, static_cast<uint32_t>(m.size()));
  bytes::Put32(m.data() + shm::kHdrOff44, static_cast<uint32_t>(block.size()));
  return m;
}

// A one-row event of `component`: a display string and an integer.
std::vector<uint8_t> eventBlock(uint32_t component) {
  DmiString text{4, const_cast<char*>("xyz")}, lang{16, const_cast<char*>("en|US|iso8859-1")};
  DmiAttributeData values[2]{};
  values[0].id = 1;
  values[0].data.type = kDmiTypeDisplayString;
  values[0].data.value.str = &text;
  values[1].id = 2;
  values[1].data.type = kDmiTypeInteger;
  DmiAttributeValues valueList{2, values};
  DmiRowData row{component, 2, nullptr, nullptr, &valueList};
  DmiMultiRowData rows{1, &row};
  IndicationWriter w(kIndEvent, nullptr);
  EXPECT_EQ(0u, BuildIndicationBlock(1, &lang, nullptr, &rows, &w));
  return w.Take();
}

class LunmarkAccountsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root to run programs as another account";
      return;
    }
    const struct group* g = ::getgrnam(kUsersGroup);
    if (g == nullptr) {
      skip_ = std::string("needs group ") + kUsersGroup;
      return;
    }
    gid_ = g->gr_gid;
    dmi_ = new std::string(UseScratchDmiPath());
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "DmiUsersGroup",
                                         kUsersGroup));
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->StartAndWait());
    const RunResult r = kestrin_test::dmi1("install --text " + kFixture);
    ASSERT_EQ(r.exit, 0) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &component_), 1) << r.out;
  }
  static void TearDownTestSuite() {
    if (kestrin_ != nullptr) {
      EXPECT_EQ(kestrin_->Stop(), 0);
    }
    delete kestrin_;
    kestrin_ = nullptr;
    delete dmi_;
    dmi_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    ASSERT_NE(kestrin_, nullptr);
  }

  static std::string C() { return std::to_string(component_); }

  static std::string skip_;
  static gid_t gid_;
  static std::string* dmi_;
  static KestrinProcess* kestrin_;
  static uint32_t component_;
};
std::string LunmarkAccountsTest::skip_;
gid_t LunmarkAccountsTest::gid_ = 0;
std::string* LunmarkAccountsTest::dmi_ = nullptr;
KestrinProcess* LunmarkAccountsTest::kestrin_ = nullptr;
uint32_t LunmarkAccountsTest::component_ = 0;

// Root's DMI 2.0 client and a DMI 1.x listener run; the member attaches
// after them, and neither its own library nor the service layer lets it
// use root's handle or root's management handle: 515 each, and root's
// handle still works.
TEST_F(LunmarkAccountsTest, TheMemberAttachesAfterRootAndCannotUseRootsHandles) {
  Peer listener(false, 0, {"dmi1", "listen"});
  ASSERT_EQ(listener.Line(), "listening");
  Peer root(false, 0, {"lunmark_peer", "hold", C()});
  unsigned handle = 0, mgmt = 0;
  const std::string held = root.Line();
  ASSERT_EQ(std::sscanf(held.c_str(), "handle %u mgmt %u", &handle, &mgmt), 2) << held;

  Peer list(true, gid_, {"dmi2", "components"});
  EXPECT_NE(list.Line().find("component 1 "), std::string::npos);
  EXPECT_EQ(list.Wait(), 0);

  Peer member(true, gid_,
              {"lunmark_peer", "foreign", std::to_string(handle), std::to_string(mgmt), C()});
  EXPECT_EQ(member.Line(), "get " + std::to_string(kStatusIllegalHandle)) << "root's handle id";
  EXPECT_EQ(member.Line(), "registered 0");
  EXPECT_EQ(member.Line(), "unregister " + std::to_string(kStatusIllegalHandle));
  EXPECT_EQ(member.Line(), "raw-get " + std::to_string(kStatusIllegalHandle));
  EXPECT_EQ(member.Wait(), 0);

  root.Say("go");
  EXPECT_EQ(root.Line(), "get 0");
  EXPECT_EQ(root.Wait(), 0);
}

// The member claims to be root's client towards the service layer (the
// owner word of the send mutex naming a thread of root's program, root's
// pid and uniquifier in the header) and sends the unregistration of
// root's management handle. The owner word and the header are the
// member's to write, root's client area is not: the area does not name
// the member's message, so the message is left unanswered and root's
// handle still works.
TEST_F(LunmarkAccountsTest, TheMemberCannotSendInTheNameOfRootsClient) {
  Peer root(false, 0, {"lunmark_peer", "hold", C()});
  unsigned handle = 0, mgmt = 0;
  const std::string held = root.Line();
  ASSERT_EQ(std::sscanf(held.c_str(), "handle %u mgmt %u", &handle, &mgmt), 2) << held;
  const std::string client = clientOf(*dmi_, root.pid());
  ASSERT_FALSE(client.empty());
  const std::string uniquifier = "0x" + client.substr(client.size() - 8);

  Peer member(true, gid_, {"lunmark_peer", "spoof", std::to_string(root.pid()), uniquifier,
                           std::to_string(mgmt)});
  const std::string reply = member.Line();
  EXPECT_EQ(member.Wait(), 0);
  root.Say("go");
  EXPECT_EQ(root.Line(), "get 0") << "the member's message " << reply;
  EXPECT_EQ(root.Wait(), 0);
}

// The member makes the objects of every name a root program that is
// about to start could take in the next seconds; the program attaches
// under another name and is served.
TEST_F(LunmarkAccountsTest, SquattedNamesDoNotStopARootProgram) {
  Peer program("read go; exec " + platform::ProgramDirectory() + "/dmi2 listen");
  std::vector<std::string> args = {"lunmark_peer", "squat"};
  const uint32_t pid = static_cast<uint32_t>(program.pid());
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::set<std::string> squatted;
  for (uint32_t t = now; t < now + kSquatSeconds; ++t) {
    args.push_back(shm::ShmClientName(pid, t));
    squatted.insert(args.back());
  }
  Peer squatter(true, gid_, args);
  ASSERT_EQ(squatter.Line(), "squatting");
  program.Say("go");
  EXPECT_EQ(program.Line(), "listening") << "registered with the service layer";
  const std::string client = clientOf(*dmi_, program.pid());
  EXPECT_FALSE(client.empty());
  EXPECT_EQ(squatted.count(client), 0u) << client;
  EXPECT_EQ(program.End(SIGTERM), 0);
  squatter.Say("done");
  EXPECT_EQ(squatter.Wait(), 0);
}

// Forged calls into the area of a `dmi2 instrument` of root: tokens of no
// registration, or of its own with a component it does not serve (that of
// another instrumentation too), a request
// past the block, keys past it, a confirm area past the message. The member
// cannot open the area; written by root, each is answered 0x10002 and no
// callback runs; the instrumentation then serves the next get.
TEST_F(LunmarkAccountsTest, ForgedCallsReachNoCallback) {
  Peer ci(false, 0, {"dmi2", "instrument", C(), "2", "--value", "4=integer:77"});
  ASSERT_EQ(ci.Line(), "registered");
  const std::string client = clientOf(*dmi_, ci.pid());
  ASSERT_FALSE(client.empty());

  // Another instrumentation, of a second copy of the fixture.
  const RunResult installed = kestrin_test::dmi1("install --text " + kFixture);
  ASSERT_EQ(installed.exit, 0) << installed.out;
  uint32_t other = 0;
  ASSERT_EQ(std::sscanf(installed.out.c_str(), "component %u", &other), 1) << installed.out;
  Peer otherCi(false, 0, {"dmi2", "instrument", std::to_string(other), "2", "--value", "4=integer:88"});
  ASSERT_EQ(otherCi.Line(), "registered");

  std::vector<std::vector<uint8_t>> forged;
  forged.push_back(ciAccess(0xBAD, component_));
  // Its own token is a small id: every one of them with a component it
  // does not serve, the other registration's among them.
  for (uint32_t token = 1; token <= 4; ++token) {
    forged.push_back(ciAccess(token, 1));
    forged.push_back(ciAccess(token, other));
  }
  for (uint32_t token = 1; token <= 4; ++token) {
    std::vector<uint8_t> past = ciAccess(token, component_);
    bytes::Put32(past.data() + shm::kMsgOffBlock + 48, 90);  // the request crosses the end
    forged.push_back(past);
    std::vector<uint8_t> keys = ciAccess(token, component_);
    bytes::Put32(keys.data() + shm::kMsgOffBlock + 72, 0x7FFFFFFF);  // keys past the block
    forged.push_back(keys);
    std::vector<uint8_t> lying = ciAccess(token, component_);
    bytes::Put32(lying.data() + shm::kHdrOff48, 0xFFFFFF00);  // a confirm area past the message
    forged.push_back(lying);
  }
  const std::vector<std::string> files = messageFiles(*dmi_ + "/../forged-calls", forged);

  Peer member(true, gid_, sendArgs(client, files));
  EXPECT_EQ(member.Line(), "refused 5") << "the area is the program's and the service's alone";
  EXPECT_EQ(member.Wait(), 1);

  Peer writer(false, 0, sendArgs(client, files));
  for (size_t i = 0; i < forged.size(); ++i) {
    EXPECT_EQ(writer.Line(), "reply " + std::to_string(kStatusBusy)) << i;
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(ci.Line(kQuietMs), "") << "a callback ran";
  EXPECT_EQ(otherCi.Line(0), "") << "a callback of the other registration ran";

  const RunResult get = kestrin_test::dmi1("get " + C() + " 2 4");
  EXPECT_EQ(get.exit, 0) << get.out;
  EXPECT_NE(get.out.find("77"), std::string::npos) << get.out;
  EXPECT_EQ(ci.Line(), "get " + C() + " 2 4 -> 77");
  EXPECT_EQ(ci.End(SIGTERM), 0);
  EXPECT_EQ(otherCi.End(SIGTERM), 0);
  EXPECT_EQ(kestrin_test::dmi1("uninstall " + std::to_string(other)).exit, 0);
}

// Lying event blocks in the area of a `dmi2 listen` of root: the member
// cannot open it; written by root, none is delivered, and the next event
// of the service layer is.
TEST_F(LunmarkAccountsTest, LyingEventBlocksAreDroppedAndDeliveryGoesOn) {
  Peer listener(false, 0, {"dmi2", "listen"});
  ASSERT_EQ(listener.Line(), "listening");
  const std::string client = clientOf(*dmi_, listener.pid());
  ASSERT_FALSE(client.empty());

  const std::vector<uint8_t> event = eventBlock(component_);
  const uint32_t rowList = bytes::Get32(event.data() + kIndOffBody);
  auto patch = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = event;
    bytes::Put32(b.data() + offset, value);
    return eventMessage(b);
  };
  std::vector<uint8_t> cut(event.begin(), event.end() - 3);
  bytes::Put32(cut.data() + kIndOffTotal, static_cast<uint32_t>(cut.size()));
  std::vector<std::vector<uint8_t>> forged = {
      patch(kIndOffTotal, static_cast<uint32_t>(event.size() + 4096)),  // length past the bytes
      patch(kIndOffLanguageSlot, 0xFFFFFFFC),                             // language past the end
      patch(rowList, 0xFFFFFFFF),                                         // rows past the end
      patch(rowList, 0x10000000),                                         // a count that wraps
      patch(rowList + 16, static_cast<uint32_t>(event.size())),           // a group past the end
      eventMessage(cut),                                                  // a string crosses the end
      eventMessage(std::vector<uint8_t>(event.begin(), event.begin() + 20)),  // no header
  };
  const std::vector<std::string> files = messageFiles(*dmi_ + "/../forged-events", forged);

  Peer member(true, gid_, sendArgs(client, files));
  EXPECT_EQ(member.Line(), "refused 5");
  EXPECT_EQ(member.Wait(), 1);

  Peer writer(false, 0, sendArgs(client, files));
  for (size_t i = 0; i < forged.size(); ++i) EXPECT_EQ(writer.Line(), "taken") << i;
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(listener.Line(kQuietMs), "") << "a forged block was delivered";

  const RunResult r = kestrin_test::dmi2("event " + C() + " 2 --value 1=string:after");
  ASSERT_EQ(r.exit, 0) << r.out;
  const std::string first = listener.Line(), row = listener.Line();
  EXPECT_EQ(first.rfind("indication event component " + C(), 0), 0u) << first;
  EXPECT_NE(row.find("\"after\""), std::string::npos) << row;
  EXPECT_EQ(listener.End(SIGTERM), 0);
}

// An account outside the users' group may not open the service's objects
// (nor their folder): its DMI 2.0 calls answer 523, not 529 as if no
// service layer ran, and the tools say access was refused.
TEST_F(LunmarkAccountsTest, AnAccountOutsideTheGroupIsRefusedNotToldNoServiceRuns) {
  const std::string outsider = platform::ProgramDirectory() + "/as_account " +
                               std::to_string(kOutsiderUid) + " " + std::to_string(kOutsiderGid) +
                               " ";
  struct Case {
    std::string command;
    std::string expected;  // in the first line of its output
  } cases[] = {
      {"dmi2 get 1 1 1", "523"},
      {"dmi1 components", "access refused"},
      {"kestrin-status", "access refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Peer run(outsider + c.command + " 2>&1");
    const std::string line = run.Line();
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_NE(run.Wait(), 0);
  }
}

}  // namespace
