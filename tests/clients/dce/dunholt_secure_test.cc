// Windows NT authentication end to end: Kestrin in process mode with the
// endpoint mapper, its remote server (remote security on, "SecurityTrace"
// 1) and a scratch account store (root, nobody, and "ghost-account", which
// NSS does not know); "MinConnectLevel" is the ctest entry's
// NTLM_MIN_LEVEL (6 or 2). impacket's clients at levels 2, 5 and 6 against
// the admission table; root sets a value, a plain account lists and is
// refused the set; refused logins; the trace. Then the "dce" transport's
// secure registration (slots 32 and 33) over TCP, and dmi2 --user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/account.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/ntlm_test_server.h"
#include "tests/platform/rpc/scratch_mapper.h"
#include "tests/platform/rpc/tcp_tap.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr uint32_t kPollMs = 50;
constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
constexpr uint32_t kRefused = 523;
constexpr uint32_t kAccessDenied = 0x505;
constexpr uint32_t kBadBinding = 0x501;

uint32_t MinLevel() {
  const char* s = std::getenv("NTLM_MIN_LEVEL");
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 6;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "dce" transport module, bound as the front end binds it.
struct Dce {
  platform::Module module;
  MipEntryTable table{};
  bool Load() {
    module = platform::Module::LoadSystemLibrary("Dunholt.DLL");
    auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    uint16_t major = 2, minor = 2;
    return info != nullptr && info("dce", &major, &minor, &table) == 0 && major == 2 && minor == 2;
  }
  template <typename Fn>
  Fn Slot(uint32_t s) const {
    return reinterpret_cast<Fn>(table.slot[s]);
  }
  uint32_t RegisterAs(DmiHandle* h, DmiNodeAddress* node, DmiSecurityInfo* info) const {
    return Slot<MipRemoteRegisterSecureFn>(kMipRemoteRegisterSecure)(h, node, info);
  }
  uint32_t Unregister(DmiHandle h) const { return Slot<MipUnregisterFn>(kMipUnregister)(h); }
  uint32_t Get(DmiHandle h, DmiId comp, DmiId group, DmiId attr, DmiDataUnion** v) const {
    return Slot<DmiGetAttributeFn>(MipSlotOfOrdinal(219))(h, comp, group, attr, nullptr, v);
  }
  uint32_t SetInteger(DmiHandle h, int32_t value) const {
    DmiDataUnion v{};
    v.type = kDmiTypeInteger;
    v.value.integer = value;
    return Slot<DmiSetAttributeFn>(MipSlotOfOrdinal(221))(h, 1, 2, 2, nullptr, kDmiSet, &v);
  }
};

// Security information {account, password} and the TCP node, freed with it.
struct Login {
  DmiSecurityInfo* info = nullptr;
  DmiNodeAddress* node = nullptr;
  Login(const std::string& account, const std::string& password, const std::string& address = "127.0.0.1") {
    info = DmiNewSecurityInfo(nullptr, nullptr);
    info->octets1 = DmiNewOctetString(static_cast<uint32_t>(account.size()), account.data(), nullptr, nullptr);
    info->octets2 = DmiNewOctetString(static_cast<uint32_t>(password.size()), password.data(), nullptr, nullptr);
    node = DmiNewNodeAddress(address.c_str(), "dce", "ncacn_ip_tcp", nullptr, nullptr);
  }
  ~Login() {
    (void)DmiFreeSecurityInfo(info, nullptr);
    (void)DmiFreeNodeAddress(node, nullptr);
  }
};

std::unique_ptr<rpctest::Child> gMapper;
std::unique_ptr<kestrin_test::KestrinProcess> gKestrin;
Dce* gDce = nullptr;
std::string gPort;  // the remote server's TCP endpoint
std::string gDmiPath;

// Until an ncalrpc registration works (Kestrin started its remote server
// and its provider): 0, or the last status.
uint32_t WaitForRemoteServer() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  uint32_t last = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    DmiHandle h = 0;
    last = gDce->Slot<MipRemoteRegisterFn>(kMipRemoteRegister)(&h, nullptr);
    if (last == 0) return gDce->Unregister(h);
    if (::waitpid(gKestrin->pid(), nullptr, WNOHANG) != 0) return last;
    platform::SleepMs(kPollMs);
  }
  return last;
}

// impacket_ntlm_session.py's lines.
std::string Impacket(const std::string& user, const std::string& password, uint32_t level,
                     const char* extra = "") {
  return rpctest::CommandOutput("/usr/bin/python3 " DMI_SOURCE_DIR "/tests/clients/dce/impacket_ntlm_session.py " +
                                gPort + " '" + user + "' '" + password + "' " + std::to_string(level) + " " +
                                extra + " 2>&1");
}
constexpr char kRootSession[] = "register 0\nlist 0\nget 0\nset 0\nunregister 0\n";

class DunholtSecureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gDmiPath = UseScratchDmiPath();
    std::string store;
    rpctest::UseScratchAccountStore(&store);
    if (HasFatalFailure()) return;
    gMapper = rpctest::StartScratchMapper();
    ASSERT_NE(nullptr, gMapper);
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "SecurityTrace", 1));
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "MinConnectLevel", MinLevel()));
    gDce = new Dce;
    ASSERT_TRUE(gDce->Load());
    gKestrin = std::make_unique<kestrin_test::KestrinProcess>();
    ASSERT_TRUE(gKestrin->Start());
    ASSERT_EQ(0u, WaitForRemoteServer());
    platform::rpc::RpcBinding* b = nullptr;
    ASSERT_EQ(platform::rpc::kRpcOk, platform::rpc::RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1", &b));
    ASSERT_EQ(platform::rpc::kRpcOk, platform::rpc::EpmResolveEndpoint(*b, dmirpc::MgmtInterfaceId(), &gPort));
    (void)platform::rpc::RpcBindingFree(&b);
  }
  static void TearDownTestSuite() {
    if (gKestrin != nullptr) {
      EXPECT_EQ(0, gKestrin->Stop());  // (a leak in it exits 1)
    }
    gKestrin.reset();
    gMapper.reset();
  }
  void SetUp() override {
    const bool everyLevel = std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                            "AdmissionByLevel";
    if (MinLevel() != 6 && !everyLevel) GTEST_SKIP() << "a test of the run at MinConnectLevel 6";
  }
};

// Part of the admission table: below the minimum 523, at it or above a
// registration that serves root's every call.
TEST_F(DunholtSecureTest, AdmissionByLevel) {
  for (uint32_t level : {2u, 5u, 6u}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(level >= MinLevel() ? kRootSession : "register 523\n", Impacket("root", "root pass", level));
  }
}

TEST_F(DunholtSecureTest, APlainAccountListsButIsRefusedTheSet) {
  const std::string out = Impacket("nobody", "nobody pass", 6);
  EXPECT_NE(std::string::npos, out.find("register 0\nlist 0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("set 523\nunregister 0\n")) << out;
}

// Each refused login leaves no registration; a good one after it (which
// also clears the address's count of failures) still registers.
TEST_F(DunholtSecureTest, RefusedLogins) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* extra;
  } const kCases[] = {
      {"a wrong password", "root", "guess", ""},
      {"an account unknown to NSS", "ghost-account", "x", ""},
      {"an account missing from the store", "daemon", "x", ""},
      {"NTLMv1 responses", "root", "root pass", "ntlmv1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = Impacket(c.user, c.password, 6, c.extra);
    EXPECT_EQ(0u, out.rfind("refused: ", 0)) << out;
    EXPECT_EQ(kRootSession, Impacket("root", "root pass", 6));
  }
}

// The trace names the level and the account; neither it nor the event log
// holds the NT hash of a password.
TEST_F(DunholtSecureTest, TheTraceNamesLevelAndAccount) {
  ASSERT_EQ(kRootSession, Impacket("root", "root pass", 6));
  const std::string trace = ReadFile(gDmiPath + "/mifdb/trace.txt");
  EXPECT_NE(std::string::npos, trace.find("SECURITY LEVEL=6")) << trace;
  EXPECT_NE(std::string::npos, trace.find("USER=" + platform::DomainName() + "\\root\n")) << trace;
  const std::string events = ReadFile(std::string(std::getenv("DMI_EVENTLOG_DIR")) + "/Application.jsonl");
  for (const char* password : {"root pass", "nobody pass", "guess"}) {
    const platform::rpc::ntlm::Key hash = platform::rpc::ntlm::NtHashOfPassword(password);
    static const char kHex[] = "0123456789abcdef";
    std::string lower, upper;
    for (uint8_t byte : hash) {
      lower += kHex[byte >> 4];
      lower += kHex[byte & 15];
    }
    for (char ch : lower) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& text : {trace, events}) {
      EXPECT_EQ(std::string::npos, text.find(lower));
      EXPECT_EQ(std::string::npos, text.find(upper));
      EXPECT_EQ(std::string::npos, text.find(password));
    }
  }
}

// Slot 32 over TCP: every connection of the registration at level 6 as
// the account (four threads at once use the extra connections too); slot
// 33 gives the account back without the password.
TEST_F(DunholtSecureTest, TheDceTransportRegistersWithAnAccount) {
  Login root("root", "root pass");
  DmiHandle h = 0;
  ASSERT_EQ(0u, gDce->RegisterAs(&h, root.node, root.info));
  ASSERT_NE(0u, h);
  EXPECT_EQ(0u, gDce->SetInteger(h, 304));
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h, t, &failures] {
      for (int i = 0; i < kCallsEach; ++i) {
        DmiDataUnion* v = nullptr;
        if (gDce->Get(h, 1, 2, 2, &v) != 0 || v->value.integer != 304) ++failures[t];
        (void)DmiFreeDataUnion(v, nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
  DmiDataUnion* version = nullptr;
  ASSERT_EQ(0u, gDce->Get(h, 1, 1, 3, &version));
  EXPECT_EQ(kDmiTypeDisplayString, version->type);
  (void)DmiFreeDataUnion(version, nullptr);

  DmiSecurityInfo* got = nullptr;
  ASSERT_EQ(0u, gDce->Slot<MipGetSecurityInfoFn>(kMipGetSecurityInfo)(h, &got));
  ASSERT_NE(nullptr, got->octets1);
  EXPECT_EQ("root", std::string(got->octets1->body, got->octets1->size));
  ASSERT_NE(nullptr, got->octets2);
  EXPECT_EQ(0u, got->octets2->size);
  (void)DmiFreeSecurityInfo(got, nullptr);
  EXPECT_EQ(0u, gDce->Unregister(h));
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, gDce->Slot<MipGetSecurityInfoFn>(kMipGetSecurityInfo)(h, &got));
  EXPECT_EQ(nullptr, got);

  // "DOMAIN\NAME" with this machine's name; the account given back as given.
  const std::string account = platform::DomainName() + "\\nobody";
  Login nobody(account, "nobody pass");
  ASSERT_EQ(0u, gDce->RegisterAs(&h, nobody.node, nobody.info));
  EXPECT_EQ(kRefused, gDce->SetInteger(h, 305));
  ASSERT_EQ(0u, gDce->Slot<MipGetSecurityInfoFn>(kMipGetSecurityInfo)(h, &got));
  EXPECT_EQ(account, std::string(got->octets1->body, got->octets1->size));
  (void)DmiFreeSecurityInfo(got, nullptr);
  EXPECT_EQ(0u, gDce->Unregister(h));
}

// What passes on the wire of such a registration holds nothing of a value
// read through it.
TEST_F(DunholtSecureTest, AValueReadIsSealedOnTheWire) {
  rpctest::TcpTap tap(gPort);
  Login root("root", "root pass", "127.0.0.1[" + tap.port() + "]");
  DmiHandle h = 0;
  ASSERT_EQ(0u, gDce->RegisterAs(&h, root.node, root.info));
  DmiDataUnion* v = nullptr;
  ASSERT_EQ(0u, gDce->Get(h, 1, 1, 3, &v));
  ASSERT_EQ(kDmiTypeDisplayString, v->type);
  std::string text(v->value.str->body, v->value.str->size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  (void)DmiFreeDataUnion(v, nullptr);
  EXPECT_EQ(0u, gDce->Unregister(h));
  const std::string captured = tap.Captured();
  ASSERT_GT(text.size(), 8u);
  EXPECT_GT(captured.size(), text.size());
  EXPECT_EQ(std::string::npos, captured.find(text.substr(0, 8))) << text;
}

TEST_F(DunholtSecureTest, TheDceTransportsRefusals) {
  DmiHandle h = 7;
  {
    Login wrong("root", "guess");
    EXPECT_EQ(kAccessDenied, gDce->RegisterAs(&h, wrong.node, wrong.info));
    EXPECT_EQ(0u, h);
  }
  // Without an account nothing is sent.
  for (const char* account : {"", "HOST\\"}) {
    Login empty(account, "x");
    EXPECT_EQ(kBadBinding, gDce->RegisterAs(&h, empty.node, empty.info)) << account;
  }
  Login noPassword("root", "");
  (void)DmiFreeOctetString(noPassword.info->octets2, nullptr);
  noPassword.info->octets2 = nullptr;
  EXPECT_EQ(kBadBinding, gDce->RegisterAs(&h, noPassword.node, noPassword.info));
  // Over ncalrpc the kernel names the caller: a bind with an account is refused.
  DmiNodeAddress* local = DmiNewNodeAddress(nullptr, "dce", "ncalrpc", nullptr, nullptr);
  {
    Login root("root", "root pass");
    EXPECT_EQ(kAccessDenied, gDce->RegisterAs(&h, local, root.info));
  }
  (void)DmiFreeNodeAddress(local, nullptr);
  // Null information registers as slot 5: refused over TCP, served locally.
  EXPECT_EQ(kRefused, gDce->RegisterAs(&h, noPassword.node, nullptr));
  ASSERT_EQ(0u, gDce->RegisterAs(&h, nullptr, nullptr));
  DmiSecurityInfo* got = nullptr;
  ASSERT_EQ(0u, gDce->Slot<MipGetSecurityInfoFn>(kMipGetSecurityInfo)(h, &got));
  EXPECT_EQ(0u, got->octets1->size);
  EXPECT_EQ(0u, got->octets2->size);
  (void)DmiFreeSecurityInfo(got, nullptr);
  EXPECT_EQ(0u, gDce->Unregister(h));
  // The right password still logs in (the failure above is forgotten).
  Login root("root", "root pass");
  ASSERT_EQ(0u, gDce->RegisterAs(&h, root.node, root.info));
  EXPECT_EQ(0u, gDce->Unregister(h));
}

TEST_F(DunholtSecureTest, TheToolWithAnAccount) {
  namespace fs = std::filesystem;
  const std::string file = fs::current_path().string() + "/root.password";
  std::ofstream(file) << "root pass\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string tcp = "--transport dce --protocol ncacn_ip_tcp --node 127.0.0.1 --user root --password-file " +
                          file + " get 1 1 3";
  const kestrin_test::RunResult local = kestrin_test::dmi2("get 1 1 3");
  ASSERT_EQ(0, local.exit) << local.out;
  const kestrin_test::RunResult remote = kestrin_test::dmi2(tcp);
  EXPECT_EQ(0, remote.exit) << remote.out;
  EXPECT_EQ(local.out, remote.out);
  fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const kestrin_test::RunResult open = kestrin_test::dmi2(tcp);
  EXPECT_NE(0, open.exit);
  EXPECT_NE(std::string::npos, open.out.find("refused")) << open.out;
}

}  // namespace
