// The fixture of the database files' tests: a DMI path with its "mifdb"
// and "mifs/backup" folders named as the live database's home, and the
// start-up events the module reports, collected from any thread.
#ifndef TESTS_SERVICELAYER_DB_DB_FILES_TEST_UTIL_H_
#define TESTS_SERVICELAYER_DB_DB_FILES_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "tests/servicelayer/db/db_test_util.h"

namespace dbtest {

class DmiPathTest : public EngineTest {
 protected:
  using Event = std::pair<uint32_t, std::string>;

  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(dir_ / "mifdb");
    std::filesystem::create_directories(dir_ / "mifs" / "backup");
    ASSERT_EQ(1, SlDbSetDmiPath(dir_.string().c_str()));
    {
      std::lock_guard<std::mutex> l(eventsMu());
      eventList().clear();
    }
    SlDbSetEventReporter(record);
  }
  void TearDown() override {
    SlDbSetEventReporter(nullptr);
    EngineTest::TearDown();
  }

  static std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(eventsMu());
    return eventList();
  }
  static void ClearEvents() {
    std::lock_guard<std::mutex> l(eventsMu());
    eventList().clear();
  }
  static std::vector<uint32_t> EventIds() {
    std::vector<uint32_t> ids;
    for (const Event& e : Events()) ids.push_back(e.first);
    return ids;
  }
  // A committed live database holding one component per name, closed.
  static void MakeLive(const std::vector<std::string>& names) {
    ASSERT_EQ(0u, DbCreate(SlDbLivePath(), kDbHeaderText, kDbDefaultSlots));
    for (const std::string& n : names) ASSERT_TRUE(DbRefIsSet(DbCreateComponent(Counted(n).data())));
    ASSERT_EQ(0u, DbClose(1));
    ASSERT_EQ(0u, RawFileSum(SlDbLivePath()));
  }
  // The names of the installed components of the open database, in id order.
  static std::vector<std::string> Components() {
    std::vector<std::string> out;
    uint32_t id = 0;
    while (const uint8_t* c = DbNextComponent(id, &id)) out.push_back(Text(DbGetName(c)));
    return out;
  }
  std::string Mifdb(const std::string& name) const { return (dir_ / "mifdb" / name).string(); }
  std::string Mifs(const std::string& name) const { return (dir_ / "mifs" / name).string(); }
  std::string Kept(const std::string& name) const {
    return (dir_ / "mifs" / "backup" / name).string();
  }

 private:
  static std::mutex& eventsMu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<Event>& eventList() {
    static std::vector<Event> e;
    return e;
  }
  static void record(uint32_t event, const char* insertion) {
    std::lock_guard<std::mutex> l(eventsMu());
    eventList().emplace_back(event, insertion == nullptr ? "" : insertion);
  }
};

}  // namespace dbtest

#endif  // TESTS_SERVICELAYER_DB_DB_FILES_TEST_UTIL_H_
