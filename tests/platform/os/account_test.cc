/*
 * Checks the account layer: conversion of SIDs between text and binary forms, the limits and
 * refusal of malformed input, the mapping of Unix uids and gids to and from SIDs, and lookups of
 * account and group names. The SID tests run each conversion both ways, so a change to either
 * direction shows up as a mismatch. The refusal tests seed the output with a sentinel such as
 * Sid{7, {7}} and check that it is left as it was. The account tests use the current uid and gid
 * and uid 65534, and skip when that account is absent.
 */
#include "platform/os/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/win32_error.h"

namespace platform {
namespace {

// A group name the tests take to be absent: lookups of it must fail, and IsAdministrator with it
// must admit root but not uid 65534.
constexpr char kNoSuchGroup[] = "dmi_test_no_such_group";
// The usual unprivileged account of Debian systems.
constexpr uint32_t kNobodyUid = 65534;

// Each case is checked through four paths: SidToString, SidFromString, SidToBytes with
// SidByteLength, and SidFromBytes, which must report the length of the expected bytes as used.
TEST(SidTest, TextAndBinaryFormsRoundTrip) {
  const struct {
    Sid sid;
    const char* text;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {SidOfUser(1000), "S-1-22-1-1000",
       {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0}},
      {SidOfGroup(0xFFFFFFFF), "S-1-22-2-4294967295",
       {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Sid{5, {32, 544}}, kSidBuiltinAdministrators,
       {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
      {Sid{1, {0}}, kSidEveryone, {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {Sid{5, {18}}, kSidLocalSystem, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {Sid{5, {}}, "S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
      // Above 32 bits the authority is written in hex.
      {Sid{0x123456789ABC, {7}}, "S-1-0x123456789ABC-7",
       {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}},
      {Sid{kSidMaxAuthority, {}}, "S-1-0xFFFFFFFFFFFF", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, SidToString(c.sid));
    Sid parsed;
    ASSERT_TRUE(SidFromString(c.text, &parsed));
    EXPECT_EQ(c.sid, parsed);

    EXPECT_EQ(c.bytes, SidToBytes(c.sid));
    EXPECT_EQ(c.bytes.size(), SidByteLength(c.sid));
    Sid decoded;
    size_t used = 0;
    // used is an out-parameter for how many bytes the decoder consumed; the buffer here holds only
    // the SID, so it must equal the buffer size.
    ASSERT_TRUE(SidFromBytes(c.bytes.data(), c.bytes.size(), &decoded, &used));
    EXPECT_EQ(c.sid, decoded);
    EXPECT_EQ(c.bytes.size(), used);
  }
}

// kSidMaxSubAuthorities values must round-trip in both forms; one more sub-authority, or an
// authority one past kSidMaxAuthority, makes a SID invalid, and each encoder then gives its empty
// result: an empty string, an empty byte vector and a length of 0.
TEST(SidTest, FifteenSubAuthoritiesAreTheLimit) {
  Sid full{5, std::vector<uint32_t>(kSidMaxSubAuthorities, 9)};
  Sid back;
  ASSERT_TRUE(SidFromString(SidToString(full), &back));
  EXPECT_EQ(full, back);
  // SidFromBytes is called here without the used-count argument, so that argument may be left out.
  ASSERT_TRUE(SidFromBytes(SidToBytes(full).data(), SidByteLength(full), &back));
  EXPECT_EQ(full, back);

  Sid tooMany{5, std::vector<uint32_t>(kSidMaxSubAuthorities + 1, 9)};
  Sid tooWide{kSidMaxAuthority + 1, {1}};
  for (const Sid& bad : {tooMany, tooWide}) {
    EXPECT_FALSE(SidIsValid(bad));
    EXPECT_EQ("", SidToString(bad));
    EXPECT_TRUE(SidToBytes(bad).empty());
    EXPECT_EQ(0u, SidByteLength(bad));
  }
  std::string sixteen = "S-1-5";
  // The loop runs kSidMaxSubAuthorities + 1 times, so the text carries one sub-authority too many
  // and the parser must refuse it by count, not only the encoder.
  for (size_t i = 0; i <= kSidMaxSubAuthorities; ++i) sixteen += "-9";
  EXPECT_FALSE(SidFromString(sixteen, &back));
}

// Each string breaks one rule of the text form: the case of the prefix, the revision, an empty,
// signed or spaced field, a leading or trailing blank, a bad hex authority, or a value too wide
// for its field.
TEST(SidTest, JunkTextIsRefusedAndLeavesTheOutputAlone) {
  const char* const kJunk[] = {
      "",
      "S",
      "S-1",
      "S-1-",
      "s-1-5-18",
      "S-2-5-18",
      "S-01-5-18",
      "S-1-5-",
      "S-1--5",
      "S-1-5--18",
      " S-1-5-18",
      "S-1-5-18 ",
      "S-1-5-+18",
      "S-1-5- 18",
      "S-1-5-1a",
      "S-1-x",
      "S-1-0x",
      "S-1-0X5",
      "S-1-0x12G",
      "S-1-5-4294967296",           // sub-authority past 32 bits
      "S-1-281474976710656",        // authority past 48 bits
      "S-1-0x1000000000000",        // the same in hex
      "S-1-5-99999999999999999999"  // would wrap 64 bits
  };
  for (const char* text : kJunk) {
    // Seeded with a value no parse of these strings would give, so a parser that writes a partial
    // result before failing is caught by the check below.
    Sid out{7, {7}};
    EXPECT_FALSE(SidFromString(text, &out)) << '"' << text << '"';
    EXPECT_EQ((Sid{7, {7}}), out) << text;
  }
  Sid out;
  // The string_view holds nine characters ending in a NUL, so a parser that stops at the first NUL
  // would accept it.
  EXPECT_FALSE(SidFromString(std::string_view("S-1-5-18\0", 9), &out));
}

// Every prefix of a valid encoding, from 0 bytes up to one short of the full length, must be
// refused, as must a null buffer and a first byte of 2.
TEST(SidTest, TruncatedOrMalformedBytesAreRefused) {
  const std::vector<uint8_t> good = SidToBytes(SidOfUser(1000));
  Sid out{7, {7}};
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(SidFromBytes(good.data(), n, &out)) << n << " bytes";
  }
  EXPECT_FALSE(SidFromBytes(nullptr, good.size(), &out));

  std::vector<uint8_t> badRevision = good;
  badRevision[0] = 2;
  EXPECT_FALSE(SidFromBytes(badRevision.data(), badRevision.size(), &out));

  // A count of 16 in a buffer long enough for it.
  std::vector<uint8_t> tooMany(8 + 4 * 16, 0);
  tooMany[0] = 1;
  tooMany[1] = 16;
  // The declared count of 16 exceeds kSidMaxSubAuthorities even though the 8 + 4 * 16 = 72 byte
  // buffer would hold it, so the refusal comes from the count limit and not from the length.
  EXPECT_FALSE(SidFromBytes(tooMany.data(), tooMany.size(), &out));
  EXPECT_EQ((Sid{7, {7}}), out);

  // Bytes after the SID belong to the caller.
  std::vector<uint8_t> padded = good;
  padded.resize(good.size() + 5, 0xEE);
  size_t used = 0;
  // With 5 trailing bytes the decode still succeeds and used stays at the SID's own length, so a
  // caller can go on to whatever follows.
  ASSERT_TRUE(SidFromBytes(padded.data(), padded.size(), &out, &used));
  EXPECT_EQ(SidOfUser(1000), out);
  EXPECT_EQ(good.size(), used);
}

// UidFromSid accepts only the SidOfUser form and GidFromSid only the SidOfGroup form; a group SID,
// too few or too many sub-authorities, another authority or another first sub-authority all fail
// and leave id at 99.
TEST(SidTest, UnixIdsComeBackOnlyFromTheirOwnKind) {
  uint32_t id = 0;
  EXPECT_TRUE(UidFromSid(SidOfUser(1234), &id));
  EXPECT_EQ(1234u, id);
  EXPECT_TRUE(GidFromSid(SidOfGroup(4321), &id));
  EXPECT_EQ(4321u, id);

  id = 99;
  const Sid kOthers[] = {SidOfGroup(1234), Sid{22, {1}}, Sid{22, {1, 5, 6}}, Sid{5, {1, 1234}},
                         Sid{22, {3, 1234}}};
  for (const Sid& s : kOthers) {
    EXPECT_FALSE(UidFromSid(s, &id)) << SidToString(s);
  }
  EXPECT_FALSE(GidFromSid(SidOfUser(4321), &id));
  EXPECT_EQ(99u, id);
}

// Lookups must agree in both directions: the name of the current uid matches what LookupAccountSid
// gives for its SID, and the current group's name maps back to CurrentGid.
TEST(AccountTest, CurrentAccountAndGroupResolveBothWays) {
  std::string user;
  ASSERT_TRUE(AccountNameOfUid(CurrentUid(), &user));
  EXPECT_FALSE(user.empty());
  const std::string domain = DomainName();
  EXPECT_FALSE(domain.empty());

  AccountInfo info;
  ASSERT_TRUE(LookupAccountSid(SidOfUser(CurrentUid()), &info));
  EXPECT_EQ(user, info.name);
  EXPECT_EQ(domain, info.domain);
  EXPECT_EQ(AccountKind::kUser, info.kind);

  std::string group;
  ASSERT_TRUE(GroupNameOfGid(CurrentGid(), &group));
  uint32_t gid = 0xFFFFFFFF;
  ASSERT_TRUE(GroupIdOfName(group, &gid));
  EXPECT_EQ(CurrentGid(), gid);
  ASSERT_TRUE(LookupAccountSid(SidOfGroup(CurrentGid()), &info));
  EXPECT_EQ(group, info.name);
  EXPECT_EQ(domain, info.domain);
  EXPECT_EQ(AccountKind::kGroup, info.kind);
}

// 0xFFFFFFF0 serves as an id with no account; each failure here sets kErrorNoneMapped and leaves
// its output untouched.
TEST(AccountTest, UnknownAccountsAndForeignSidsAreNotMapped) {
  // Ids this high are not handed out to accounts.
  constexpr uint32_t kUnusedId = 0xFFFFFFF0;
  std::string name = "unchanged";
  SetLastError(kErrorSuccess);
  EXPECT_FALSE(AccountNameOfUid(kUnusedId, &name));
  EXPECT_EQ(kErrorNoneMapped, LastError());
  EXPECT_FALSE(GroupNameOfGid(kUnusedId, &name));
  EXPECT_EQ("unchanged", name);
  uint32_t gid = 7;
  EXPECT_FALSE(GroupIdOfName(kNoSuchGroup, &gid));
  EXPECT_EQ(kErrorNoneMapped, LastError());
  // std::string("root\0x", 6) is six characters with a NUL inside; it is refused with
  // kErrorInvalidParameter rather than looked up.
  EXPECT_FALSE(GroupIdOfName(std::string("root\0x", 6), &gid));
  EXPECT_EQ(kErrorInvalidParameter, LastError());
  EXPECT_EQ(7u, gid);

  std::vector<uint32_t> gids{42};
  EXPECT_FALSE(GroupsOfUser(kUnusedId, &gids));
  EXPECT_EQ(std::vector<uint32_t>{42}, gids);

  AccountInfo info;
  info.name = "unchanged";
  // Well-known SIDs of other authorities, and a Unix-authority SID of the wrong shape, map to no
  // account either.
  const Sid kUnmapped[] = {SidOfUser(kUnusedId), SidOfGroup(kUnusedId), Sid{1, {0}},
                           Sid{5, {32, 544}}, Sid{22, {1}}};
  for (const Sid& s : kUnmapped) {
    SetLastError(kErrorSuccess);
    EXPECT_FALSE(LookupAccountSid(s, &info)) << SidToString(s);
    EXPECT_EQ(kErrorNoneMapped, LastError()) << SidToString(s);
  }
  EXPECT_EQ("unchanged", info.name);
}

// The group list starts with the primary group and holds no duplicates, which the sort and
// adjacent_find check; every listed group that has a name must report the user as a member.
TEST(AccountTest, GroupsOfUserStartWithThePrimaryGroup) {
  std::vector<uint32_t> gids;
  ASSERT_TRUE(GroupsOfUser(CurrentUid(), &gids));
  ASSERT_FALSE(gids.empty());
  // Tests run with their account's primary group as the effective one.
  EXPECT_EQ(CurrentGid(), gids.front());
  std::vector<uint32_t> sorted = gids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "duplicates";

  for (uint32_t gid : gids) {
    std::string name;
    if (!GroupNameOfGid(gid, &name)) continue;
    EXPECT_TRUE(UserIsInGroup(CurrentUid(), name)) << name;
  }
  EXPECT_FALSE(UserIsInGroup(CurrentUid(), kNoSuchGroup));
  EXPECT_FALSE(UserIsInGroup(0xFFFFFFF0, "root"));
}

// Root is an administrator whether or not the named group exists; for other users the test expects
// true for a group they belong to and false otherwise.
TEST(AccountTest, AdministratorsAreRootAndMembersOfTheNamedGroup) {
  EXPECT_TRUE(IsAdministrator(0, kNoSuchGroup));
  EXPECT_TRUE(IsAdministrator(0, "Administrators"));

  // The current user is a member of its own primary group.
  std::vector<uint32_t> gids;
  std::string primary;
  ASSERT_TRUE(GroupsOfUser(CurrentUid(), &gids));
  ASSERT_TRUE(GroupNameOfGid(gids.front(), &primary));
  EXPECT_TRUE(IsAdministrator(CurrentUid(), primary));

  // An unprivileged account: admin only through its own groups.
  std::string nobody;
  std::vector<uint32_t> nobodyGroups;
  if (!AccountNameOfUid(kNobodyUid, &nobody) || !GroupsOfUser(kNobodyUid, &nobodyGroups)) {
    GTEST_SKIP() << "no account with uid " << kNobodyUid;
  }
  std::string nobodyPrimary;
  ASSERT_TRUE(GroupNameOfGid(nobodyGroups.front(), &nobodyPrimary));
  EXPECT_TRUE(IsAdministrator(kNobodyUid, nobodyPrimary));
  EXPECT_FALSE(IsAdministrator(kNobodyUid, kNoSuchGroup));
  // An empty group name does not make an ordinary user an administrator.
  EXPECT_FALSE(IsAdministrator(kNobodyUid, ""));
  std::string rootGroup;
  // Checked only where gid 0 has a name and uid 65534 is not in that group.
  if (GroupNameOfGid(0, &rootGroup) &&
      std::find(nobodyGroups.begin(), nobodyGroups.end(), 0u) == nobodyGroups.end()) {
    EXPECT_FALSE(IsAdministrator(kNobodyUid, rootGroup));
  }
}

// CallerAccountNames gives the account name first, then one entry per given gid in order, with
// nullopt where a gid has no name, then "Administrators" when the caller counts as one.
TEST(AccountTest, CallerNamesAreTheAccountItsGroupsInOrderThenAdministrators) {
  std::string root, rootGroup;
  ASSERT_TRUE(AccountNameOfUid(0, &root));
  ASSERT_TRUE(GroupNameOfGid(0, &rootGroup));
  constexpr uint32_t kNoSuchGid = 0xFFFFFFF0;
  using Names = std::vector<std::optional<std::string>>;
  EXPECT_EQ(CallerAccountNames(0, {0, kNoSuchGid}, kNoSuchGroup),
            (Names{root, rootGroup, std::nullopt, "Administrators"}));
  // For a uid with no account and no gids, the result holds one empty slot and no Administrators
  // entry, since root alone is admitted with an absent group.
  EXPECT_EQ(CallerAccountNames(0xFFFFFFF0, {}, kNoSuchGroup), (Names{std::nullopt}))
      << "no account: slot 0 stays empty";

  std::string nobody, nobodyPrimary;
  std::vector<uint32_t> nobodyGroups;
  if (!AccountNameOfUid(kNobodyUid, &nobody) || !GroupsOfUser(kNobodyUid, &nobodyGroups) ||
      !GroupNameOfGid(nobodyGroups.front(), &nobodyPrimary)) {
    GTEST_SKIP() << "no account with uid " << kNobodyUid;
  }
  EXPECT_EQ(CallerAccountNames(kNobodyUid, {nobodyGroups.front()}, kNoSuchGroup),
            (Names{nobody, nobodyPrimary}))
      << "a plain user is no administrator";
  // Naming the account's own primary group as the administrator group is enough to add the
  // Administrators entry.
  EXPECT_EQ(CallerAccountNames(kNobodyUid, {nobodyGroups.front()}, nobodyPrimary),
            (Names{nobody, nobodyPrimary, "Administrators"}))
      << "a member of the AdminGroupName group is";
}

}  // namespace
}  // namespace platform
