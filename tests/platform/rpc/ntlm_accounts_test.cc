// The account store: lookups and their trust checks, and writes that are
// reported done only once they survive a power cut at any step.
#include "platform/rpc/ntlm_accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::rpc;
using ntlm::LoginResult;

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing whatever an earlier run left keeps each test's store from inheriting old files; the
    // directory must be owner-only, because a lookup refuses a store whose folder others may write
    // in.
    dir_ = (fs::current_path() / "store").string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    path_ = dir_ + "/ntlm.passwd";
  }
  // The key is optional: with none given, a local scratch key takes the result, so callers that
  // only want the LoginResult need no key of their own; the reason text is dropped.
  LoginResult Lookup(const std::string& name, ntlm::Key* hash = nullptr) {
    ntlm::Key h{};
    std::string why;
    return AccountStoreLookup(path_, name, hash != nullptr ? hash : &h, &why);
  }
  // Truncates and then sets the mode. The default 0600 matters because a store that its group or
  // the world can read is refused, as the 0640 and 0604 cases show.
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

TEST_F(AccountStoreTest, SetChangeDeleteAndLookup) {
  std::string why;
  // A store file that does not exist yet is read as empty, so it gives kNotInStore and not
  // kStoreUntrusted.
  EXPECT_EQ(LoginResult::kNotInStore, Lookup("alice")) << "a missing store holds nobody";
  ASSERT_EQ(0u, AccountStoreSet(path_, "alice", ntlm::NtHashOfPassword("one"), &why)) << why;
  ASSERT_EQ(0u, AccountStoreSet(path_, "bob", ntlm::NtHashOfPassword("two"), &why)) << why;
  // Setting a name that is already present replaces its hash, so alice's lookup yields "three" and
  // not "one".
  ASSERT_EQ(0u, AccountStoreSet(path_, "alice", ntlm::NtHashOfPassword("three"), &why)) << why;
  ntlm::Key h{};
  EXPECT_EQ(LoginResult::kOk, Lookup("alice", &h));
  EXPECT_EQ(ntlm::NtHashOfPassword("three"), h);
  EXPECT_EQ(LoginResult::kNotInStore, Lookup("Alice")) << "names are exact";
  ASSERT_EQ(0u, AccountStoreDelete(path_, "alice", &why));
  EXPECT_EQ(LoginResult::kNotInStore, Lookup("alice"));
  EXPECT_EQ(LoginResult::kOk, Lookup("bob"));
  // Deleting a name that is no longer present returns 2, a code apart from success, and leaves bob
  // in place.
  EXPECT_EQ(2u, AccountStoreDelete(path_, "alice", &why));
  // A name holding a colon is refused with 87; each line of the store is the name, a colon and the
  // hash, so such a name could not be read back.
  EXPECT_EQ(87u, AccountStoreSet(path_, "a:b", h, &why));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The store that Set created has exactly mode 0600; masking with 0777 drops the file-type bits.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Each case must make a lookup report kStoreUntrusted rather than kNotInStore or kOk. A Set
// against the same file must also fail, so a bad store is never rewritten into a good-looking one.
TEST_F(AccountStoreTest, UntrustedOrMalformedStoresLetNobodyIn) {
  // The only well-formed line: a name, a colon and 32 hex digits, which is the 16-byte key.
  const std::string good = "alice:" + std::string(32, 'a') + "\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"group-readable", good, 0640},
      {"world-readable", good, 0604},
      {"a short hash", "alice:abcd\n", 0600},
      {"no colon", "alice\n", 0600},
      {"a bad digit", "alice:" + std::string(31, 'a') + "g\n", 0600},
      {"a name twice", good + good, 0600},
      {"a line ending in CR", "alice:" + std::string(32, 'a') + "\r\n", 0600},
      {"a blank before the hash", "alice: " + std::string(32, 'a') + "\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text, c.mode);
    EXPECT_EQ(LoginResult::kStoreUntrusted, Lookup("alice"));
    std::string why;
    EXPECT_NE(0u, AccountStoreSet(path_, "bob", ntlm::NtHashOfPassword("x"), &why)) << "not rewritten";
  }
  Write(good);
  // Replaces the path with a link to a well-formed 0600 file. It is still refused, so the link
  // itself is what counts, not its target.
  fs::rename(path_, dir_ + "/real");
  fs::create_symlink(dir_ + "/real", path_);
  EXPECT_EQ(LoginResult::kStoreUntrusted, Lookup("alice")) << "a link";
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(LoginResult::kStoreUntrusted, Lookup("alice")) << "a folder";
  fs::remove(path_);
  Write(good);
  // The file is fine here, and only the folder's mode changes. Restoring owner_all on the next
  // line lets alice in again, which shows the folder alone caused the refusal.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  EXPECT_EQ(LoginResult::kStoreUntrusted, Lookup("alice")) << "a folder others may write in";
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(LoginResult::kOk, Lookup("alice"));
}

// A store written by hand may carry its hashes in either case and empty
// lines anywhere (the last line's end doubled, say); a write puts it back
// in its own form: lower case, no empty lines.
TEST_F(AccountStoreTest, HashesInEitherCaseAndEmptyLinesAreTaken) {
  const ntlm::Key one = ntlm::NtHashOfPassword("one");
  const ntlm::Key two = ntlm::NtHashOfPassword("two");
  const std::string upper = hex::Encode(std::string_view(reinterpret_cast<const char*>(one.data()), one.size()));
  std::string mixed = hex::Encode(std::string_view(reinterpret_cast<const char*>(two.data()), two.size()));
  // Lowers the first digit of each byte's pair and leaves the second as Encode wrote it.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
  // Empty lines at the start, between the entries and at the end (two newlines after bob).
  Write("\nalice:" + upper + "\n\nbob:" + mixed + "\n\n");
  ntlm::Key h{};
  EXPECT_EQ(LoginResult::kOk, Lookup("alice", &h));
  EXPECT_EQ(one, h);
  EXPECT_EQ(LoginResult::kOk, Lookup("bob", &h));
  EXPECT_EQ(two, h);
  std::string why;
  // Adding carol forces a full rewrite of the hand-written text.
  ASSERT_EQ(0u, AccountStoreSet(path_, "carol", ntlm::NtHashOfPassword("three"), &why)) << why;
  std::ifstream in(path_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // A match at position 0 means alice is now the first line, with no empty line before it and its
  // hash in lower case, followed directly by bob.
  EXPECT_EQ(0u, text.find("alice:" + lower + "\nbob:")) << "rewritten in its own form";
  EXPECT_EQ(std::string::npos, text.find("\n\n"));
  EXPECT_EQ(LoginResult::kOk, Lookup("alice", &h));
  EXPECT_EQ(one, h);
}

// For k = 1, 2, ..., the tracked filesystem cuts the second write at its k-th call. The loop ends
// at the first k the write finishes without reaching, so every step of the write gets cut once.
TEST_F(AccountStoreTest, ACutAtEachStepKeepsTheOldStoreOrTheNew) {
  bool completed = false;
  for (uint64_t k = 1; !completed; ++k) {
    SCOPED_TRACE("cut at call " + std::to_string(k));
    // Bounds the loop if the write never finishes.
    ASSERT_LT(k, 200u);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    std::string why;
    // The "old" store is written before the tracker exists, so only the second Set's calls are
    // counted and cut.
    ASSERT_EQ(0u, AccountStoreSet(path_, "alice", ntlm::NtHashOfPassword("old"), &why));
    testfs::TestFs tfs(fs::current_path().string());
    tfs.Track(true);
    tfs.StopAt(k);
    bool reported = AccountStoreSet(path_, "alice", ntlm::NtHashOfPassword("new"), &why) == 0;
    // Read before PowerLoss, while the tracker still knows whether the cut was reached.
    completed = !tfs.Stopped();
    tfs.PowerLoss();
    ntlm::Key h{};
    // Whatever the cut left, alice must still be found, with a store that is neither lost nor
    // unreadable.
    ASSERT_EQ(LoginResult::kOk, Lookup("alice", &h));
    if (reported) {
      EXPECT_EQ(ntlm::NtHashOfPassword("new"), h) << "reported done, then lost";
    } else {
      // An unreported write may land or not, but only as one whole hash or the other.
      EXPECT_TRUE(h == ntlm::NtHashOfPassword("old") || h == ntlm::NtHashOfPassword("new"));
    }
  }
}

}  // namespace
