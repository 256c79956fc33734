// The "dce" transport loaded as the front end loads it, against Kestrin
// started in process mode on a scratch DMI path with the endpoint mapper
// running and the fixture component installed: every read answered the
// same through "dce" over ncalrpc and through "local" (records compared by
// their wire encoding, so field by field), a set seen both ways, the nodes
// as a table, the refusals made before sending, and a registration that
// outlived its server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/dmirpc/record_codec.h"
#include "clients/dmirpc/wire_types.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/clients/local/fixture_row.h"
#include "tests/platform/rpc/scratch_mapper.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long a provider that answers 529 may take to become active.
constexpr auto kProviderGrace = std::chrono::seconds(5);
constexpr uint32_t kPollMs = 50;
constexpr uint32_t kShortTimeoutUnitMs = 20;
const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";

// Runs a program from the test binary's own directory through the shell, with stderr merged into
// stdout, and appends everything it printed to *out without clearing it first. Returns the exit
// code, or -1 when popen fails or the child did not exit normally, for example when a signal ended
// it.
int runTool(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((platform::ProgramDirectory() + "/" + cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A transport module bound as the front end binds it.
struct Transport {
  platform::Module module;
  MipEntryTable table{};
  // Asks the module's GetInfo entry for interface version 2.2 and fills `table`. Returns false
  // when the symbol is missing or GetInfo answers nonzero. The version words are passed by pointer
  // but not checked afterwards.
  bool Load(const char* file) {
    module = platform::Module::LoadSystemLibrary(file);
    auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    uint16_t major = 2, minor = 2;
    return info != nullptr && info("t", &major, &minor, &table) == 0;
  }
  // Casts a raw slot to the caller's function type. The caller must pick the type that matches the
  // slot.
  template <typename Fn>
  Fn Slot(uint32_t s) const {
    return reinterpret_cast<Fn>(table.slot[s]);
  }
  template <typename Fn>
  Fn Mgmt(uint32_t ordinal) const {
    return Slot<Fn>(MipSlotOfOrdinal(ordinal));
  }
  // A null node means the default node; Nodes and SetUp pass explicit ones.
  uint32_t Register(DmiHandle* h, DmiNodeAddress* node = nullptr) const {
    return Slot<MipRemoteRegisterFn>(kMipRemoteRegister)(h, node);
  }
  uint32_t Unregister(DmiHandle h) const { return Slot<MipUnregisterFn>(kMipUnregister)(h); }
};

// A record as the wire carries it: equal bytes, equal records.
template <typename T, typename Enc>
std::vector<uint8_t> wireBytes(const T* record, Enc encode, const platform::rpc::NdrType& type) {
  platform::rpc::NdrArena arena;
  dmirpc::RecordEncoder enc(&arena);
  platform::rpc::NdrValue v = (enc.*encode)(record);
  std::vector<uint8_t> out;
  platform::rpc::NdrEncoder ndr(&out);
  EXPECT_TRUE(enc.ok());
  EXPECT_EQ(platform::rpc::kRpcOk, ndr.EncodeTop(type, v));
  return out;
}

// Every node built here uses the "dce" transport. The caller frees it with DmiFreeNodeAddress.
DmiNodeAddress* node(const char* address, const char* protseq) {
  return DmiNewNodeAddress(address, "dce", protseq, nullptr, nullptr);
}

// These are shared by every test in the suite. SetUpTestSuite creates them, and TearDownTestSuite
// stops Kestrin and then drops the mapper.
Transport* gDce = nullptr;
Transport* gLocal = nullptr;
using kestrin_test::KestrinProcess;
KestrinProcess* gKestrin = nullptr;
std::unique_ptr<rpctest::Child> gMapper;

// Until a dce registration works (Kestrin started its remote server): 0,
// or the last status. A provider that never became active answers 529 for
// good: Kestrin without the security provider's loading.
uint32_t WaitForDce() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  uint32_t last = 0;
  // A default-constructed time point means no 529 has been seen yet.
  std::chrono::steady_clock::time_point inactiveSince;
  while (std::chrono::steady_clock::now() < deadline) {
    DmiHandle h = 0;
    last = gDce->Register(&h);
    if (last == 0) return gDce->Unregister(h);
    // The remote server answers before the provider is initialised.
    if (last == DMIERR_SP_INACTIVE && inactiveSince == std::chrono::steady_clock::time_point()) {
      inactiveSince = std::chrono::steady_clock::now();
    }
    if (last == DMIERR_SP_INACTIVE && std::chrono::steady_clock::now() - inactiveSince > kProviderGrace) {
      return last;
    }
    // With WNOHANG, waitpid returns 0 while the child still runs. A pid (the child ended and is
    // reaped) or -1 ends the wait at once.
    if (::waitpid(gKestrin->pid(), nullptr, WNOHANG) != 0) return last;
    platform::SleepMs(kPollMs);
  }
  return last;
}
// Set from the first WaitForDce. When true, SetUp skips every test except Nodes.
bool gProviderInactive = false;

// The "tcp" run: remote security off, the fixture's dce handle registered
// over ncacn_ip_tcp at 127.0.0.1 (the endpoint from the mapper).
bool TcpScenario() {
  const char* s = std::getenv("DUNHOLT_SCENARIO");
  return s != nullptr && std::strcmp(s, "tcp") == 0;
}
// In the tcp run, RemoteSecurity is set to 0 under this key. Otherwise the key is deleted.
constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
// What the tcp run compares; the others are about refusing TCP callers.
bool RunsOverTcp(const char* test) {
  for (const char* t :
       {"OneAnswerTwoWays", "ChangesAnswerTheSameTwoWays", "SetThroughDceIsReadThroughLocal", "RefusalsBeforeSending"}) {
    if (std::strcmp(t, test) == 0) return true;
  }
  return false;
}

class DunholtKestrinTest : public testing::Test {
 protected:
  // Order matters. The scratch DMI path and mapper come first. The security key is written before
  // Kestrin starts. Then both modules are loaded, Kestrin is started and awaited, the fixture is
  // installed with the dmi1 tool, and Kestrin is restarted.
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    gMapper = rpctest::StartScratchMapper();
    ASSERT_NE(nullptr, gMapper);
    if (TcpScenario()) {
      ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0));
    } else {
      (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);  // security on
    }
    gDce = new Transport;
    gLocal = new Transport;
    ASSERT_TRUE(gDce->Load("Dunholt.DLL"));
    ASSERT_TRUE(gLocal->Load("Lunmark.DLL"));
    gKestrin = new KestrinProcess;
    ASSERT_TRUE(gKestrin->Start());
    // A 529 at this point is tolerated, and it makes the rest of the suite skip itself in SetUp.
    const uint32_t st = WaitForDce();
    gProviderInactive = st == DMIERR_SP_INACTIVE;
    ASSERT_TRUE(st == 0 || gProviderInactive) << std::hex << st;
    std::string out;
    // The fixture is installed through the dmi1 tool rather than either transport, so both
    // transports later read the same component.
    ASSERT_EQ(0, runTool("dmi1 install --text " + kFixture, &out)) << out;
    // The security provider reads the classes of the components once, at
    // its start: Kestrin starts again to have it know the fixture's.
    ASSERT_EQ(0, gKestrin->Stop());
    ASSERT_TRUE(gKestrin->Start());
    const uint32_t again = WaitForDce();
    // After the restart, only success is accepted, unless the provider was already found inactive
    // the first time.
    ASSERT_TRUE(again == 0 || gProviderInactive) << std::hex << again;
  }
  // Kestrin is stopped before the mapper is dropped. A Stop status other than 0 fails the suite.
  static void TearDownTestSuite() {
    if (gKestrin != nullptr) {
      EXPECT_EQ(0, gKestrin->Stop());
    }
    delete gKestrin;
    gKestrin = nullptr;
    gMapper.reset();
  }
  void SetUp() override {
    const char* name = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (TcpScenario() && !RunsOverTcp(name)) GTEST_SKIP() << "not a test of the tcp run";
    if (gProviderInactive) {
      // Only the node table reaches no provider.
      if (std::strcmp(name, "Nodes") == 0) return;
      GTEST_SKIP() << "Kestrin's security provider is not initialised (529)";
    }
    DmiNodeAddress* at = TcpScenario() ? node("127.0.0.1", "ncacn_ip_tcp") : nullptr;
    const uint32_t st = gDce->Register(&dce_, at);
    (void)DmiFreeNodeAddress(at, nullptr);
    ASSERT_EQ(0u, st);
    ASSERT_EQ(0u, gLocal->Register(&local_));
  }
  void TearDown() override {
    // A zero `local_` means SetUp skipped or stopped before the local registration, so there is
    // nothing to release.
    if (gProviderInactive || local_ == 0) return;
    // ZLostServerThenRestart has already unregistered the dce handle and set `dce_` to 0.
    if (dce_ != 0) {
      EXPECT_EQ(0u, gDce->Unregister(dce_));
    }
    EXPECT_EQ(0u, gLocal->Unregister(local_));
  }
  // Per-test handles set by SetUp. Zero means not registered.
  DmiHandle dce_ = 0;
  DmiHandle local_ = 0;
};

// The dce module must fill exactly the listed slots and leave every other slot null.
TEST_F(DunholtKestrinTest, ExportsAndSlots) {
  for (uint32_t s = 0; s < kMipEntryCount; ++s) {
    // Filled means slots 0, 1, 3–6 and 31, the whole management range, and the secure-register and
    // security-info slots.
    const bool filled = s == 0 || s == 1 || s == 3 || s == 4 || s == 5 || s == 6 ||
                        (s >= kMipFirstManagement && s <= kMipLastManagement) || s == 31 ||
                        s == kMipRemoteRegisterSecure || s == kMipGetSecurityInfo;
    EXPECT_EQ(filled, gDce->table.slot[s] != nullptr) << "slot " << s;
  }
  DmiStringList* types = nullptr;
  // With a null first argument the module lists its protocol sequences: ncalrpc first, then
  // ncacn_ip_tcp.
  ASSERT_EQ(0u, gDce->Slot<MipListTransportTypesFn>(kMipListTransportTypes)(nullptr, &types));
  ASSERT_EQ(2u, types->size);
  EXPECT_STREQ("ncalrpc", types->list[0]->body);
  EXPECT_STREQ("ncacn_ip_tcp", types->list[1]->body);
  (void)DmiFreeStringList(types, nullptr);
}

// Every read of the fixture, both ways: equal statuses, equal records.
TEST_F(DunholtKestrinTest, OneAnswerTwoWays) {
  using dmirpc::RecordEncoder;
  {
    DmiString *s1 = nullptr, *d1 = nullptr, *s2 = nullptr, *d2 = nullptr;
    DmiFileTypeList *f1 = nullptr, *f2 = nullptr;
    // Only the version strings and file-type lists are compared. The descriptions d1 and d2 are
    // fetched and freed without being compared.
    ASSERT_EQ(0u, gDce->Mgmt<DmiGetVersionFn>(202)(dce_, &s1, &d1, &f1));
    ASSERT_EQ(0u, gLocal->Mgmt<DmiGetVersionFn>(202)(local_, &s2, &d2, &f2));
    EXPECT_EQ(wireBytes(s1, &RecordEncoder::String, dmirpc::kWireString),
              wireBytes(s2, &RecordEncoder::String, dmirpc::kWireString));
    EXPECT_EQ(wireBytes(f1, &RecordEncoder::FileTypeList, dmirpc::kWireFileTypeList),
              wireBytes(f2, &RecordEncoder::FileTypeList, dmirpc::kWireFileTypeList));
    for (DmiString* s : {s1, d1, s2, d2}) (void)DmiFreeString(s, nullptr);
    (void)DmiFreeFileTypeList(f1, nullptr);
    (void)DmiFreeFileTypeList(f2, nullptr);
  }
  DmiComponentList *c1 = nullptr, *c2 = nullptr;
  // Both sides must answer with the same status before the status itself is required to be 0.
  const uint32_t cs1 = gDce->Mgmt<DmiListComponentsFn>(205)(dce_, kDmiRequestFirst, 0, 1, 1, 0, &c1);
  ASSERT_EQ(cs1, gLocal->Mgmt<DmiListComponentsFn>(205)(local_, kDmiRequestFirst, 0, 1, 1, 0, &c2));
  ASSERT_EQ(0u, cs1);
  EXPECT_EQ(wireBytes(c1, &RecordEncoder::ComponentList, dmirpc::kWireComponentList),
            wireBytes(c2, &RecordEncoder::ComponentList, dmirpc::kWireComponentList));
  // At least two components are expected, for example component 1 and the installed fixture, so
  // the walk covers more than one.
  ASSERT_GE(c1->size, 2u);
  int compared = 0;
  for (uint32_t ci = 0; ci < c1->size; ++ci) {
    const DmiId comp = c1->list[ci].id;
    DmiStringList *l1 = nullptr, *l2 = nullptr;
    const uint32_t ls = gDce->Mgmt<DmiListLanguagesFn>(207)(dce_, 0, comp, &l1);
    EXPECT_EQ(ls, gLocal->Mgmt<DmiListLanguagesFn>(207)(local_, 0, comp, &l2));
    if (ls == 0) {
      EXPECT_EQ(wireBytes(l1, &RecordEncoder::StringList, dmirpc::kWireStringList),
                wireBytes(l2, &RecordEncoder::StringList, dmirpc::kWireStringList));
    }
    (void)DmiFreeStringList(l1, nullptr);
    (void)DmiFreeStringList(l2, nullptr);
    DmiClassNameList *n1 = nullptr, *n2 = nullptr;
    const uint32_t ns = gDce->Mgmt<DmiListClassNamesFn>(208)(dce_, 0, comp, &n1);
    EXPECT_EQ(ns, gLocal->Mgmt<DmiListClassNamesFn>(208)(local_, 0, comp, &n2));
    if (ns == 0) {
      EXPECT_EQ(wireBytes(n1, &RecordEncoder::ClassNameList, dmirpc::kWireClassNameList),
                wireBytes(n2, &RecordEncoder::ClassNameList, dmirpc::kWireClassNameList));
    }
    (void)DmiFreeClassNameList(n1, nullptr);
    (void)DmiFreeClassNameList(n2, nullptr);
    DmiGroupList *g1 = nullptr, *g2 = nullptr;
    const uint32_t gs = gDce->Mgmt<DmiListGroupsFn>(209)(dce_, kDmiRequestFirst, 0, 1, 1, comp, 0, &g1);
    ASSERT_EQ(gs, gLocal->Mgmt<DmiListGroupsFn>(209)(local_, kDmiRequestFirst, 0, 1, 1, comp, 0, &g2));
    // When listing groups fails on both sides, that component's groups and values are not walked.
    if (gs != 0) continue;
    EXPECT_EQ(wireBytes(g1, &RecordEncoder::GroupList, dmirpc::kWireGroupList),
              wireBytes(g2, &RecordEncoder::GroupList, dmirpc::kWireGroupList));
    for (uint32_t gi = 0; gi < g1->size; ++gi) {
      const DmiId group = g1->list[gi].id;
      DmiAttributeList *a1 = nullptr, *a2 = nullptr;
      const uint32_t as =
          gDce->Mgmt<DmiListAttributesFn>(210)(dce_, kDmiRequestFirst, 0, 1, 1, comp, group, 0, &a1);
      ASSERT_EQ(as,
                gLocal->Mgmt<DmiListAttributesFn>(210)(local_, kDmiRequestFirst, 0, 1, 1, comp, group, 0, &a2));
      if (as == 0) {
        EXPECT_EQ(wireBytes(a1, &RecordEncoder::AttributeList, dmirpc::kWireAttributeList),
                  wireBytes(a2, &RecordEncoder::AttributeList, dmirpc::kWireAttributeList));
        // Keyed groups are compared through their first row with DmiGetMultiple. Only unkeyed
        // groups are read attribute by attribute.
        const bool keyed = g1->list[gi].keyList != nullptr;
        for (uint32_t ai = 0; !keyed && ai < a1->size; ++ai) {
          DmiDataUnion *v1 = nullptr, *v2 = nullptr;
          const DmiId attr = a1->list[ai].id;
          const uint32_t vs = gDce->Mgmt<DmiGetAttributeFn>(219)(dce_, comp, group, attr, nullptr, &v1);
          EXPECT_EQ(vs, gLocal->Mgmt<DmiGetAttributeFn>(219)(local_, comp, group, attr, nullptr, &v2))
              << comp << " " << group << " " << attr;
          if (vs == 0) {
            EXPECT_EQ(wireBytes(v1, &RecordEncoder::DataUnion, dmirpc::kWireDataUnion),
                      wireBytes(v2, &RecordEncoder::DataUnion, dmirpc::kWireDataUnion));
            ++compared;
          } else {
            // A failed read over dce must leave the out pointer null.
            EXPECT_EQ(nullptr, v1);
          }
          (void)DmiFreeDataUnion(v1, nullptr);
          (void)DmiFreeDataUnion(v2, nullptr);
        }
      }
      (void)DmiFreeAttributeList(a1, nullptr);
      (void)DmiFreeAttributeList(a2, nullptr);
      if (g1->list[gi].keyList != nullptr) {
        DmiRowRequest req{};
        req.compId = comp;
        req.groupId = group;
        req.requestMode = kDmiRequestFirst;
        DmiMultiRowRequest multi{1, &req};
        DmiMultiRowData *r1 = nullptr, *r2 = nullptr;
        const uint32_t rs = gDce->Mgmt<DmiGetMultipleFn>(220)(dce_, &multi, &r1);
        EXPECT_EQ(rs, gLocal->Mgmt<DmiGetMultipleFn>(220)(local_, &multi, &r2));
        if (rs == 0) {
          EXPECT_EQ(wireBytes(r1, &RecordEncoder::MultiRowData, dmirpc::kWireMultiRowData),
                    wireBytes(r2, &RecordEncoder::MultiRowData, dmirpc::kWireMultiRowData));
          ++compared;
        }
        (void)DmiFreeMultiRowData(r1, nullptr);
        (void)DmiFreeMultiRowData(r2, nullptr);
      }
    }
    (void)DmiFreeGroupList(g1, nullptr);
    (void)DmiFreeGroupList(g2, nullptr);
  }
  // Requires more than five value or row comparisons, so a walk that only matched statuses does
  // not pass.
  EXPECT_GT(compared, 5);
  (void)DmiFreeComponentList(c1, nullptr);
  (void)DmiFreeComponentList(c2, nullptr);
}

// What one step answered: its status and its results as wire bytes.
struct Outcome {
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
};
// The side a step runs on: the transport, its handle and the component the
// side installed.
struct Side {
  const Transport* t;
  DmiHandle h;
  DmiId comp;
};

// Returns an empty string when the file cannot be opened. Binary mode keeps UCS-2 MIF bytes
// unchanged.
std::string FileText(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// One MIF text as a one-file list of `type`.
struct MifFile {
  MifFile(uint32_t type, std::string text) : body(std::move(text)) {
    octets = {static_cast<uint32_t>(body.size()), body.data()};
    info = {type, &octets};
  }
  DmiFileDataList* list() { return &files; }
  std::string body;
  DmiOctetString octets{};
  DmiFileDataInfo info{};
  DmiFileDataList files{1, &info};
};

// Every change of the fixture made through both transports alike, each on
// the component it installed: equal statuses, equal records.
TEST_F(DunholtKestrinTest, ChangesAnswerTheSameTwoWays) {
  using dmirpc::RecordEncoder;
  const std::string here = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/";
  Side sides[2] = {{gDce, dce_, 0}, {gLocal, local_, 0}};
  // Runs the step on the dce side, then on the local side, compares status and bytes, and returns
  // the dce status. Because the local side runs second, any variable the step assigns keeps the
  // local side's value.
  auto both = [&sides](const char* what, auto step) {
    const Outcome d = step(sides[0]);
    const Outcome l = step(sides[1]);
    EXPECT_EQ(d.status, l.status) << what;
    EXPECT_EQ(d.bytes, l.bytes) << what;
    return d.status;
  };
  // Encodes the record only on success with a non-null record, then hands it to `release` in every
  // case.
  auto listed = [](auto* record, auto encode, const platform::rpc::NdrType& type, uint32_t status,
                   auto release) {
    Outcome o{status, {}};
    if (status == 0 && record != nullptr) o.bytes = wireBytes(record, encode, type);
    (void)release(record, nullptr);
    return o;
  };

  ASSERT_EQ(0u, both("DmiGetConfig", [&](Side& s) {
    DmiString* language = nullptr;
    const uint32_t st = s.t->Mgmt<DmiGetConfigFn>(203)(s.h, &language);
    return listed(language, &RecordEncoder::String, dmirpc::kWireString, st, DmiFreeString);
  }));
  // The messages of an install, whatever its status.
  auto messages = [](uint32_t status, DmiStringList* errors) {
    Outcome o{status, {}};
    if (errors != nullptr) o.bytes = wireBytes(errors, &RecordEncoder::StringList, dmirpc::kWireStringList);
    (void)DmiFreeStringList(errors, nullptr);
    return o;
  };
  ASSERT_EQ(0u, both("DmiAddComponent, MIF text", [&](Side& s) {
    MifFile mif(3, FileText(kFixture));
    DmiStringList* errors = nullptr;
    const uint32_t st = s.t->Mgmt<DmiAddComponentFn>(211)(s.h, mif.list(), &s.comp, &errors);
    return messages(st, errors);
  }));
  // Both sides installed their own copy into the same Kestrin, so the ids must differ.
  ASSERT_NE(0u, sides[0].comp);
  ASSERT_NE(sides[0].comp, sides[1].comp);
  // The broken MIF must give 527 on both sides, leave the id at 0, and still return messages.
  EXPECT_EQ(527u, both("DmiAddComponent, a broken MIF", [&](Side& s) {
    MifFile mif(3, FileText(std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/comp_no_name.mif"));
    DmiId none = 0;
    DmiStringList* errors = nullptr;
    const uint32_t st = s.t->Mgmt<DmiAddComponentFn>(211)(s.h, mif.list(), &none, &errors);
    const Outcome o = messages(st, errors);
    EXPECT_EQ(0u, none);
    EXPECT_FALSE(o.bytes.empty()) << "the compiler's messages";
    return o;
  }));
  DmiId group = 0;
  EXPECT_EQ(0u, both("DmiAddGroup, MIF text of type 7", [&](Side& s) {
    MifFile mif(7, FileText(here + "lunmark_group.mif"));
    DmiId added = 0;
    DmiStringList* errors = nullptr;
    const uint32_t st = s.t->Mgmt<DmiAddGroupFn>(213)(s.h, mif.list(), s.comp, &added, &errors);
    Outcome o = messages(st, errors);
    // Pushing the low byte of the new group id into the bytes makes `both` compare the two sides'
    // ids. DmiDeleteGroup then uses this one `group` for both sides.
    group = added;
    o.bytes.push_back(static_cast<uint8_t>(added));
    return o;
  }));
  both("DmiListClassNames", [&](Side& s) {
    DmiClassNameList* names = nullptr;
    const uint32_t st = s.t->Mgmt<DmiListClassNamesFn>(208)(s.h, 0, s.comp, &names);
    return listed(names, &RecordEncoder::ClassNameList, dmirpc::kWireClassNameList, st,
                  DmiFreeClassNameList);
  });
  // The first delete succeeds. The second finds the group gone and must answer 260 on both sides.
  for (const uint32_t want : {0u, 260u}) {
    EXPECT_EQ(want, both("DmiDeleteGroup", [&](Side& s) {
      return Outcome{s.t->Mgmt<DmiDeleteGroupFn>(216)(s.h, s.comp, group), {}};
    }));
  }
  EXPECT_EQ(0u, both("DmiAddLanguage", [&](Side& s) {
    MifFile mif(3, FileText(here + "lunmark_fixture_fr.mif"));
    DmiStringList* errors = nullptr;
    const uint32_t st = s.t->Mgmt<DmiAddLanguageFn>(212)(s.h, mif.list(), s.comp, &errors);
    return messages(st, errors);
  }));
  both("DmiListLanguages", [&](Side& s) {
    DmiStringList* languages = nullptr;
    const uint32_t st = s.t->Mgmt<DmiListLanguagesFn>(207)(s.h, 0, s.comp, &languages);
    return listed(languages, &RecordEncoder::StringList, dmirpc::kWireStringList, st, DmiFreeStringList);
  });
  // A language the component lacks: the list in its default language, with 2.
  EXPECT_EQ(DMIERR_DEFAULT_LANGUAGE_RETURNED, both("DmiListGroups in another language", [&](Side& s) {
    // 16 is the length of "de|DE|iso8859-1" (15 characters) plus its terminator. The handle is set
    // back to "en|US|iso8859-1" before returning, so later steps read in English again.
    DmiString de{16, const_cast<char*>("de|DE|iso8859-1")};
    DmiString en{16, const_cast<char*>("en|US|iso8859-1")};
    EXPECT_EQ(0u, s.t->Mgmt<DmiSetConfigFn>(204)(s.h, &de));
    DmiGroupList* groups = nullptr;
    // Group 2 is asked for in a language the component lacks. The default-language list must still
    // come back, with status 2.
    const uint32_t st = s.t->Mgmt<DmiListGroupsFn>(209)(s.h, kDmiRequestUnique, 0, 0, 0, s.comp, 2, &groups);
    EXPECT_EQ(0u, s.t->Mgmt<DmiSetConfigFn>(204)(s.h, &en));
    Outcome o{st, {}};
    if (groups != nullptr) o.bytes = wireBytes(groups, &RecordEncoder::GroupList, dmirpc::kWireGroupList);
    EXPECT_FALSE(o.bytes.empty()) << "the list comes with its status";
    (void)DmiFreeGroupList(groups, nullptr);
    return o;
  }));
  EXPECT_EQ(0u, both("DmiDeleteLanguage", [&](Side& s) {
    DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
    return Outcome{s.t->Mgmt<DmiDeleteLanguageFn>(215)(s.h, &fr, s.comp), {}};
  }));

  // A row added, found by class and keys, deleted.
  FixtureRow fixtureRow;
  DmiAttributeValues& keys = fixtureRow.keys;
  DmiAttributeValues& values = fixtureRow.values;
  // Adds one fixture row into group 3 twice. The second add repeats the keys and must answer 261.
  for (const uint32_t want : {0u, 261u}) {
    EXPECT_EQ(want, both("DmiAddRow", [&](Side& s) {
      DmiRowData row{s.comp, 3, nullptr, &keys, &values};
      return Outcome{s.t->Mgmt<DmiAddRowFn>(217)(s.h, &row), {}};
    }));
  }
  both("DmiListComponentsByClass", [&](Side& s) {
    // 14 is the length of "Acme|Rows|001" (13 characters) plus its terminator.
    DmiString filter{14, const_cast<char*>("Acme|Rows|001")};
    DmiComponentList* list = nullptr;
    const uint32_t st =
        s.t->Mgmt<DmiListComponentsByClassFn>(206)(s.h, kDmiRequestFirst, 0, 0, 0, 0, &filter, &keys, &list);
    // The ids of the two sides' components differ: the count and the names.
    Outcome o{st, {}};
    // Each side sees both sides' components in the shared Kestrin, but the ids differ between
    // sides. Only a 1 per matching own component is recorded, so the count is what gets compared.
    for (uint32_t i = 0; list != nullptr && i < list->size; ++i) {
      if (list->list[i].id == sides[0].comp || list->list[i].id == sides[1].comp) o.bytes.push_back(1);
    }
    (void)DmiFreeComponentList(list, nullptr);
    return o;
  });
  // Deleting the row by its keys works once. The second delete must answer 266.
  for (const uint32_t want : {0u, 266u}) {
    EXPECT_EQ(want, both("DmiDeleteRow", [&](Side& s) {
      DmiRowData row{s.comp, 3, nullptr, &keys, nullptr};
      return Outcome{s.t->Mgmt<DmiDeleteRowFn>(218)(s.h, &row), {}};
    }));
  }

  // Two values of one row in one block, read back in one block.
  EXPECT_EQ(0u, both("DmiSetMultiple", [&](Side& s) {
    // Sets attribute 1 as a counter to 101 and attribute 3 as a gauge to 303, both in the keyless
    // row of group 2, in one call.
    DmiAttributeData set[2] = {{1, {kDmiTypeCounter, {}}}, {3, {kDmiTypeGauge, {}}}};
    set[0].data.value.counter = 101;
    set[1].data.value.gauge = 303;
    DmiAttributeValues setValues{2, set};
    DmiRowData scalar{s.comp, 2, nullptr, nullptr, &setValues};
    DmiMultiRowData multi{1, &scalar};
    return Outcome{s.t->Mgmt<DmiSetMultipleFn>(222)(s.h, kDmiSet, &multi), {}};
  }));
  both("DmiGetMultiple after the set", [&](Side& s) {
    DmiRowRequest req{};
    req.compId = s.comp;
    req.groupId = 2;
    req.requestMode = kDmiRequestUnique;
    DmiMultiRowRequest multi{1, &req};
    DmiMultiRowData* rows = nullptr;
    const uint32_t st = s.t->Mgmt<DmiGetMultipleFn>(220)(s.h, &multi, &rows);
    // Clears each row's component id before encoding, because the two sides' components have
    // different ids and the bytes would differ otherwise.
    for (uint32_t i = 0; rows != nullptr && i < rows->size; ++i) rows->list[i].compId = 0;  // the sides' own
    return listed(rows, &RecordEncoder::MultiRowData, dmirpc::kWireMultiRowData, st, DmiFreeMultiRowData);
  });

  // A UCS-2 component: its groups and their attributes, then it goes.
  EXPECT_EQ(0u, both("DmiAddComponent, UCS-2 MIF text", [&](Side& s) {
    // The UCS-2 component is installed, walked and deleted within the step, so it never outlives
    // it.
    MifFile mif(3, FileText(std::string(DMI_SOURCE_DIR) + "/tests/mif/ucs2le/full.mif"));
    DmiStringList* errors = nullptr;
    DmiId ucs = 0;
    const uint32_t st = s.t->Mgmt<DmiAddComponentFn>(211)(s.h, mif.list(), &ucs, &errors);
    Outcome o = messages(st, errors);
    DmiGroupList* groups = nullptr;
    const uint32_t gs = s.t->Mgmt<DmiListGroupsFn>(209)(s.h, kDmiRequestFirst, 0, 1, 1, ucs, 0, &groups);
    // Its language is not the handle's: the default one, with 2.
    EXPECT_EQ(DMIERR_DEFAULT_LANGUAGE_RETURNED, gs);
    if (groups != nullptr) {
      const auto g = wireBytes(groups, &RecordEncoder::GroupList, dmirpc::kWireGroupList);
      o.bytes.insert(o.bytes.end(), g.begin(), g.end());
      for (uint32_t i = 0; i < groups->size; ++i) {
        DmiAttributeList* attrs = nullptr;
        const uint32_t as = s.t->Mgmt<DmiListAttributesFn>(210)(s.h, kDmiRequestFirst, 0, 1, 1, ucs,
                                                                 groups->list[i].id, 0, &attrs);
        // Each group's attribute-list status goes into the bytes as its low byte, so a status
        // mismatch on either side shows up.
        o.bytes.push_back(static_cast<uint8_t>(as));
        if (attrs != nullptr) {
          const auto a = wireBytes(attrs, &RecordEncoder::AttributeList, dmirpc::kWireAttributeList);
          o.bytes.insert(o.bytes.end(), a.begin(), a.end());
        }
        (void)DmiFreeAttributeList(attrs, nullptr);
      }
    }
    (void)DmiFreeGroupList(groups, nullptr);
    EXPECT_EQ(0u, s.t->Mgmt<DmiDeleteComponentFn>(214)(s.h, ucs));
    return o;
  }));

  // The first delete removes the side's component. The second must answer 258 on both sides.
  for (const uint32_t want : {0u, 258u}) {
    EXPECT_EQ(want, both("DmiDeleteComponent", [&](Side& s) {
      return Outcome{s.t->Mgmt<DmiDeleteComponentFn>(214)(s.h, s.comp), {}};
    }));
  }
}

// Over ncalrpc root's set is served and read back through local; over TCP
// with remote security off no caller is verified, so a change of the
// service layer's own component is refused and the value stays.
TEST_F(DunholtKestrinTest, SetThroughDceIsReadThroughLocal) {
  DmiDataUnion* before = nullptr;
  ASSERT_EQ(0u, gLocal->Mgmt<DmiGetAttributeFn>(219)(local_, 1, 2, 2, nullptr, &before));
  const int32_t old = before->value.integer;
  (void)DmiFreeDataUnion(before, nullptr);
  DmiDataUnion v{};
  v.type = kDmiTypeInteger;
  // Alternates between 302 and 303 so the set always changes the value, whatever an earlier run
  // left there.
  v.value.integer = old == 302 ? 303 : 302;
  // In the tcp run the dce set must be refused with 523, and the value read back through local
  // must be the old one.
  const uint32_t want = TcpScenario() ? 523u : 0u;
  ASSERT_EQ(want, gDce->Mgmt<DmiSetAttributeFn>(221)(dce_, 1, 2, 2, nullptr, kDmiSet, &v));
  DmiDataUnion* got = nullptr;
  ASSERT_EQ(0u, gLocal->Mgmt<DmiGetAttributeFn>(219)(local_, 1, 2, 2, nullptr, &got));
  EXPECT_EQ(TcpScenario() ? old : v.value.integer, got->value.integer);
  (void)DmiFreeDataUnion(got, nullptr);
}

// What could not be sent is refused before a call: the server never sees it.
TEST_F(DunholtKestrinTest, RefusalsBeforeSending) {
  // Each call below must be refused with 0x501 by the dce module itself: an unaccepted data type,
  // a null value, an unknown set mode, an unknown request mode, or null required pointers.
  DmiDataUnion bad{};
  bad.type = static_cast<DmiDataType>(4);
  DmiDataUnion good{};
  good.type = kDmiTypeInteger;
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiSetAttributeFn>(221)(dce_, 1, 2, 2, nullptr, kDmiSet, &bad));
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiSetAttributeFn>(221)(dce_, 1, 2, 2, nullptr, kDmiSet, nullptr));
  EXPECT_EQ(0x501u,
            gDce->Mgmt<DmiSetAttributeFn>(221)(dce_, 1, 2, 2, nullptr, static_cast<DmiSetMode>(0x8000), &good));
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiListComponentsFn>(205)(dce_, 0x8000, 0, 0, 0, 0, nullptr));
  DmiComponentList* list = nullptr;
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiListComponentsFn>(205)(dce_, 0x8000, 0, 0, 0, 0, &list));
  // After a refusal, the out list must stay null.
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiSetConfigFn>(204)(dce_, nullptr));
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiAddRowFn>(217)(dce_, nullptr));
  EXPECT_EQ(0x501u, gDce->Mgmt<DmiGetVersionFn>(202)(dce_, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x501u, gDce->Register(nullptr));
  // The handle still serves.
  DmiDataUnion* got = nullptr;
  // The refusals leave the registration usable. A handle value never issued gets
  // DMIERR_ILLEGAL_HANDLE.
  EXPECT_EQ(0u, gDce->Mgmt<DmiGetAttributeFn>(219)(dce_, 1, 1, 3, nullptr, &got));
  (void)DmiFreeDataUnion(got, nullptr);
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, gDce->Mgmt<DmiGetAttributeFn>(219)(0x7777, 1, 1, 3, nullptr, &got));
}

TEST_F(DunholtKestrinTest, Nodes) {
  // Each case is a node address, a protocol sequence and the status registration must answer with.
  // A null address means this machine.
  struct Case {
    const char* address;
    const char* protseq;
    uint32_t status;
  } const kCases[] = {
      {nullptr, "ncalrpc", 0},
      {"otherhost", "ncalrpc", 0x501},
      {nullptr, "ncadg_ip_udp", 0x502},
      {"127.0.0.1[1]", "ncacn_ip_tcp", 0x503},
      {"127.0.0.1[no-such-endpoint]", "ncalrpc", 0x501},
  };
  for (const Case& c : kCases) {
    // Only a successful registration needs a working provider, so those cases are left out when it
    // is inactive.
    if (c.status == 0 && gProviderInactive) continue;
    DmiNodeAddress* n = node(c.address, c.protseq);
    DmiHandle h = 0;
    EXPECT_EQ(c.status, gDce->Register(&h, n)) << (c.address ? c.address : "") << " " << c.protseq;
    if (c.status == 0) {
      EXPECT_NE(0u, h);
      EXPECT_EQ(0u, gDce->Unregister(h));
    } else {
      // A failed registration must leave the handle at 0.
      EXPECT_EQ(0u, h);
    }
    (void)DmiFreeNodeAddress(n, nullptr);
  }
  // Over TCP with remote security on, the server refuses the caller.
  DmiNodeAddress* tcp = node("127.0.0.1", "ncacn_ip_tcp");
  DmiHandle h = 0;
  EXPECT_EQ(523u, gDce->Register(&h, tcp));
  // Nothing in the mapper: the host's mapper knows no endpoint of the
  // interface.
  {
    // Starts a second mapper on an empty directory and points the registry's endpoint-mapper port
    // at it. The TCP registration then finds no endpoint and must answer 0x503. The port is then
    // restored from the saved value.
    const std::string dir = std::filesystem::current_path().string() + "/empty-mapper";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    uint32_t emptyPort = 0;
    const auto empty = rpctest::StartMapper(dir, &emptyPort);
    ASSERT_NE(nullptr, empty);
    const auto port = platform::RegGetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                            platform::rpc::kEpmapperPortValue);
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                        platform::rpc::kEpmapperPortValue, emptyPort));
    EXPECT_EQ(0x503u, gDce->Register(&h, tcp));
    EXPECT_EQ(0u, h);
    EXPECT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                        platform::rpc::kEpmapperPortValue, *port));
  }
  (void)DmiFreeNodeAddress(tcp, nullptr);
}

TEST_F(DunholtKestrinTest, TheToolOverDce) {
  std::string out;
  // The tool's output over dce must match its output over the default transport byte for byte.
  EXPECT_EQ(0, runTool("dmi2 --transport dce get 1 1 3", &out)) << out;
  std::string local;
  EXPECT_EQ(0, runTool("dmi2 get 1 1 3", &local)) << local;
  EXPECT_EQ(local, out);
  out.clear();
  // Over TCP with remote security on, the tool must fail, and its output must contain 523.
  EXPECT_NE(0, runTool("dmi2 --transport dce --protocol ncacn_ip_tcp --node 127.0.0.1 get 1 1 3", &out));
  EXPECT_NE(std::string::npos, out.find("523")) << out;
}

TEST_F(DunholtKestrinTest, AProgramLinkedWithTheFrontEnd) {
  std::string out;
  // The program prints each of its own failures, and they show here through `out`.
  EXPECT_EQ(0, runTool("dce_linked_program", &out)) << out;
}

// Last: the server goes away under a live handle and comes back.
TEST_F(DunholtKestrinTest, ZLostServerThenRestart) {
  // A short timeout unit makes the call to the killed server fail quickly. Any of the three
  // statuses is accepted, and the out pointer must stay null.
  platform::rpc::testing::SetComTimeoutUnitMs(kShortTimeoutUnitMs);
  gKestrin->Kill();
  DmiDataUnion* got = nullptr;
  const uint32_t st = gDce->Mgmt<DmiGetAttributeFn>(219)(dce_, 1, 1, 3, nullptr, &got);
  EXPECT_TRUE(st == 0x500 || st == 0x503 || st == DMIERR_ILLEGAL_HANDLE) << std::hex << st;
  EXPECT_EQ(nullptr, got);
  // The timeout unit is set back to 0 before Kestrin restarts and WaitForDce registers again.
  platform::rpc::testing::SetComTimeoutUnitMs(0);
  ASSERT_TRUE(gKestrin->Start());
  ASSERT_EQ(0u, WaitForDce());
  // The restarted server does not know the old handle, either for reads or for unregistering.
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, gDce->Mgmt<DmiGetAttributeFn>(219)(dce_, 1, 1, 3, nullptr, &got));
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, gDce->Unregister(dce_));
  // Zeroing `dce_` stops TearDown from unregistering it a second time.
  dce_ = 0;
  // The local handle also belonged to the killed server. It is replaced with a fresh one so
  // TearDown's unregister succeeds.
  ASSERT_EQ(0u, gLocal->Unregister(local_));
  ASSERT_EQ(0u, gLocal->Register(&local_));
}

}  // namespace
