// Kestrin in process mode on a scratch DMI path, with DMI 1.x programs
// (kestrin_client, each its own process over Brevik) talking to it: one
// installs, lists, reads, sets, walks and changes rows and uninstalls while
// a second listens for the indications and a third is killed mid-command.
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

using namespace kestrin_test;

TEST_F(KestrinEndToEndTest, TwoClientsInstallUseAndUninstallWhileAThirdDies) {
  ChildProcess kestrin, first;
  ASSERT_TRUE(StartKestrin(&kestrin));
  ASSERT_TRUE(first.Start("kestrin_client", {"list", "wait", kUpTimeoutMs}));
  std::set<uint32_t> before;
  std::string bad;
  ASSERT_TRUE(ReadListing(&first, &before, &bad)) << bad;
  EXPECT_EQ(std::set<uint32_t>{1}, before);
  EXPECT_EQ(0, first.Wait());

  ChildProcess listener, victim, worker;
  ASSERT_TRUE(listener.Start("kestrin_client", {"listen"}));
  ASSERT_EQ("ready", listener.ReadLine());
  ASSERT_TRUE(victim.Start("kestrin_client", {"busy"}));
  ASSERT_EQ("ready", victim.ReadLine());

  ASSERT_TRUE(worker.Start("kestrin_client", {"work", kSampleMif}));
  std::vector<std::string> install = Words(worker.ReadLine());
  ASSERT_EQ(3u, install.size());
  ASSERT_EQ("install", install[1]) << install[0];
  ASSERT_EQ("ok", install[0]);
  const uint32_t c = std::stoul(install[2]);
  EXPECT_EQ(2u, c);
  // The busy client dies with its get in flight; the worker goes on.
  victim.Kill();

  const std::vector<std::string> want = {
      "ok list 1," + std::to_string(c),
      "ok get group 2 attribute 2 = 32",
      "ok first-row",
      "ok next-row",
      "ok rows row 1=1 : 1=1 2=16;row 1=2 : 1=2 2=32;",
      "ok add-row",
      "ok get-added group 2 attribute 2 = 64",
      "ok delete-row",
      "get-deleted " + std::to_string(DBERR_ROW_NOT_FOUND),
      "ok set",
      "ok get-set group 1 attribute 2 = 41",
      "ok uninstall " + std::to_string(c),
  };
  std::vector<std::string> got;
  for (std::string line = worker.ReadLine(); !line.empty(); line = worker.ReadLine())
    got.push_back(line);
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, worker.Wait());

  // The listener saw the component come and go, each block whole.
  std::vector<std::vector<uint8_t>> blocks;
  while (blocks.size() < 2) {
    std::vector<std::string> w = Words(listener.ReadLine());
    ASSERT_EQ(4u, w.size()) << "indication missing";
    ASSERT_EQ("indication", w[0]);
    std::vector<uint8_t> b = FromHex(w[3]);
    ASSERT_EQ(std::stoul(w[2]), b.size());
    if (w[1] == "2" || w[1] == "3") blocks.push_back(b);
  }
  indtest::Header added, deleted;
  ASSERT_TRUE(indtest::Reader(blocks[0].data(), blocks[0].size()).ReadHeader(&added));
  ASSERT_TRUE(indtest::Reader(blocks[1].data(), blocks[1].size()).ReadHeader(&deleted));
  EXPECT_EQ(kIndicationMagic, added.magic);
  EXPECT_EQ(2u, added.type);
  EXPECT_EQ(blocks[0].size(), added.total);
  // The list answer of the added component, then that of the deleted one.
  uint32_t id = 0;
  ASSERT_TRUE(indtest::Reader(blocks[0].data(), blocks[0].size()).U32(added.body, &id));
  EXPECT_EQ(c, id);
  EXPECT_EQ(3u, deleted.type);
  EXPECT_EQ(80u, deleted.body);
  ASSERT_TRUE(indtest::Reader(blocks[1].data(), blocks[1].size()).U32(deleted.body, &id));
  EXPECT_EQ(c, id);

  ChildProcess lister;
  ASSERT_TRUE(lister.Start("kestrin_client", {"list"}));
  EXPECT_EQ("component 1", lister.ReadLine());
  EXPECT_EQ("end", lister.ReadLine());
  EXPECT_EQ(0, lister.Wait());

  ::kill(kestrin.pid(), SIGTERM);
  EXPECT_EQ(0, kestrin.Wait());
}

}  // namespace
