// Supplementary groups, effective ids and the full or effective-only switch.
#include <linux/capability.h>
#include <pwd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/seams.h"
#include "updsys/credentials.h"

namespace {

using credtest::Child;
using credtest::Entry;
using credtest::RunSandboxed;
using credtest::Transcript;

// A user or group id with all bits set, which setres*id requests read as "leave unchanged".
constexpr uid_t kAllBits = static_cast<uid_t>(-1);

// Notes the result, with errno when it is a failure.
void Outcome(Child &c, int result) {
  c.Result(result);
  // errno is noted only on a failure, so a success transcript has no errno line.
  if (result == 0) c.Errno();
}

// Runs ResetCredentialsFromPasswd as root with groups {0}, after `before`, and
// notes its outcome, the ids and the groups.
Transcript SwitchAsRoot(const passwd &entry, int effectiveOnly,
                        const std::function<void(Child &)> &before = {}) {
  // Groups {0} are set before `before`, so a set-up can replace them, as the group-replacing cases
  // do.
  return RunSandboxed([&](Child &c) {
    c.SetGroups({0});
    if (before) before(c);
    Outcome(c, ResetCredentialsFromPasswd(entry, effectiveOnly));
    c.Ids();
    c.Groups();
  });
}

// An unprivileged process whose saved group id (staff) differs from its real
// and effective one: it may take staff as effective group, nothing else.
void BecomeUnprivilegedAlice(Child &c) {
  // With saved group staff (2001) the kernel lets the effective group become 2001, but it refuses
  // any other id change and any change of the supplementary groups.
  c.Become(credtest::kAlice, credtest::kAliceGroup, credtest::kAliceGroup, credtest::kStaff,
           {credtest::kAliceGroup});
}

// Only the group decides: each row with gid 1 gives 1 whatever the uid, and an all-bits group
// gives 0.
TEST(CredIsEffectiveOnly, GroupOneAloneChoosesEffectiveOnly) {
  struct Case {
    uid_t uid;
    gid_t gid;
    int expected;
  };
  const Case cases[] = {
      {0, 1, 1}, {1, 1, 1}, {credtest::kAlice, 1, 1}, {kAllBits, 1, 1},
      {0, 0, 0}, {credtest::kAlice, 0, 0}, {0, 2, 0}, {1, 100, 0}, {0, kAllBits, 0},
  };
  for (const Case &row : cases) {
    EXPECT_EQ(CredIsEffectiveOnly(row.uid, row.gid), row.expected)
        << "uid " << row.uid << " gid " << row.gid;
  }
}

TEST(CredSetEffective, RequestsOnlyWhatDiffersGroupFirst) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char *name;
    bool unprivileged;
    uid_t uid;
    gid_t gid;
    Transcript expected;
  };
  // In the all-bits row, getegid 0 and geteuid 0 differ from all bits, so both requests are made,
  // the kernel keeps every id, and the answer is 1. Unprivileged, group 2001 (the saved one) is
  // accepted and kept while uid 1002 is refused; group 2002 is refused first, so no user request
  // follows.
  const Case cases[] = {
      {"already equal", false, 0, 0, {"result 1", "uids 0 0 0", "gids 0 0 0"}},
      {"only the group differs", false, 0, credtest::kStaff,
       {"setresgid -1 2001 -1", "result 1", "uids 0 0 0", "gids 0 2001 0"}},
      {"only the user differs", false, credtest::kAlice, 0,
       {"setresuid -1 1001 -1", "result 1", "uids 0 1001 0", "gids 0 0 0"}},
      {"both differ", false, credtest::kAlice, credtest::kStaff,
       {"setresgid -1 2001 -1", "setresuid -1 1001 -1", "result 1", "uids 0 1001 0",
        "gids 0 2001 0"}},
      {"all bits set never matches and changes nothing", false, kAllBits, kAllBits,
       {"setresgid -1 -1 -1", "setresuid -1 -1 -1", "result 1", "uids 0 0 0", "gids 0 0 0"}},
      {"group accepted, user refused: the group stays", true, credtest::kBob, credtest::kStaff,
       {"setresgid -1 2001 -1", "setresuid -1 1002 -1", "result 0", "errno EPERM",
        "uids 1001 1001 1001", "gids 1001 2001 2001"}},
      {"group refused: the user is not touched", true, credtest::kBob, credtest::kMedia,
       {"setresgid -1 2002 -1", "result 0", "errno EPERM", "uids 1001 1001 1001",
        "gids 1001 1001 2001"}},
  };
  // Each row runs in its own child, so the unprivileged rows do not affect the root ones.
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                if (row.unprivileged) BecomeUnprivilegedAlice(c);
                Outcome(c, CredSetEffective(row.uid, row.gid));
                c.Ids();
              }),
              row.expected);
  }
}

TEST(CredInitGroups, ReplacesTheGroupsWithTheUsersAndTheGivenGroup) {
  SKIP_WITHOUT_SANDBOX();
  EXPECT_EQ(RunSandboxed([](Child &c) {
              // From groups {0, media}, alice gets 1001 2001 2002. Bob with media (2002) gets his
              // membership 2001 plus 2002; the earlier groups are dropped.
              c.SetGroups({0, credtest::kMedia});
              Outcome(c, CredInitGroups("alice", credtest::kAliceGroup));
              c.Groups();
              Outcome(c, CredInitGroups("bob", credtest::kMedia));
              c.Groups();
            }),
            (Transcript{"initgroups alice 1001", "result 1", "groups 1001 2001 2002",
                        "initgroups bob 2002", "result 1", "groups 2001 2002"}));
}

TEST(CredInitGroups, RefusalIsLoggedWithTheGroupIdAsSignedDecimal) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char *name;
    gid_t gid;
    const char *logged;
  };
  // The group id is logged through %d: 2147483648 shows as -2147483648, kHugeGroup 3000000001 as
  // 3000000001 - 4294967296 = -1294967295, and 4294967295 as -1; the name made of directives shows
  // as plain text.
  const Case cases[] = {
      {"alice", 1001, "ERROR: initgroups(alice, 1001) [Operation not permitted]"},
      {"alice", 2147483647u, "ERROR: initgroups(alice, 2147483647) [Operation not permitted]"},
      {"alice", 2147483648u, "ERROR: initgroups(alice, -2147483648) [Operation not permitted]"},
      {"huge", credtest::kHugeGroup, "ERROR: initgroups(huge, -1294967295) [Operation not permitted]"},
      {"alice", 4294967295u, "ERROR: initgroups(alice, -1) [Operation not permitted]"},
      {"%n%s%x", 1001, "ERROR: initgroups(%n%s%x, 1001) [Operation not permitted]"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.logged);
    // An unprivileged process may not set groups, so initgroups fails with EPERM and the groups
    // stay {1001}; the transcript writes the all-bits group as -1.
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                BecomeUnprivilegedAlice(c);
                Outcome(c, CredInitGroups(row.name, row.gid));
                c.Groups();
              }),
              (Transcript{std::string("initgroups ") + row.name + " " +
                              (row.gid == 4294967295u ? "-1" : std::to_string(row.gid)),
                          std::string("log 35 ") + row.logged, "result 0", "errno EPERM",
                          "groups 1001"}));
  }
}

TEST(CredInitGroups, NullNameIsRefusedWithoutALookup) {
  SKIP_WITHOUT_SANDBOX();
  EXPECT_EQ(RunSandboxed([](Child &c) {
              c.SetGroups({credtest::kMedia});
              // Result alone is noted, not errno; no initgroups line or log line appears, and the
              // groups stay {2002}.
              c.Result(CredInitGroups(nullptr, 0));
              c.Groups();
            }),
            (Transcript{"result 0", "groups 2002"}));
}

// After a full switch every id is the entry's, so the CredSetEffective(0, 0) that follows is
// refused at its group request. The huge entry shows ids above 2^31 passed through unchanged.
TEST(ResetCredentialsFromPasswd, FullSwitchSetsEveryIdAndRootIsGone) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    passwd entry;
    Transcript expected;
  };
  const Case cases[] = {
      {Entry("alice", credtest::kAlice, credtest::kAliceGroup),
       {"initgroups alice 1001", "setresgid 1001 1001 1001", "setresuid 1001 1001 1001",
        "result 1", "uids 1001 1001 1001", "gids 1001 1001 1001", "groups 1001 2001 2002",
        "setresgid -1 0 -1", "result 0", "errno EPERM"}},
      {Entry("huge", credtest::kHuge, credtest::kHugeGroup),
       {"initgroups huge 3000000001", "setresgid 3000000001 3000000001 3000000001",
        "setresuid 3000000000 3000000000 3000000000", "result 1",
        "uids 3000000000 3000000000 3000000000", "gids 3000000001 3000000001 3000000001",
        "groups 3000000001", "setresgid -1 0 -1", "result 0", "errno EPERM"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.entry.pw_name);
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                c.SetGroups({0});
                Outcome(c, ResetCredentialsFromPasswd(row.entry, 0));
                c.Ids();
                c.Groups();
                // Nothing is left to regain root with.
                Outcome(c, CredSetEffective(0, 0));
              }),
              row.expected);
  }
}

TEST(ResetCredentialsFromPasswd, AnyNonZeroFlagSwitchesEffectiveIdsOnly) {
  SKIP_WITHOUT_SANDBOX();
  for (int flag : {1, 2, -1}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                c.SetGroups({0});
                // Flags 1, 2 and -1 all take the effective-only path. The real and saved ids stay
                // 0, so CredSetEffective(0, 0) then regains root; it leaves the supplementary
                // groups, which stay the entry's.
                Outcome(c, ResetCredentialsFromPasswd(Entry("alice", 1001, 1001), flag));
                c.Ids();
                c.Groups();
                // Root comes back; the entry's supplementary groups stay.
                Outcome(c, CredSetEffective(0, 0));
                c.Ids();
                c.Groups();
              }),
              (Transcript{"initgroups alice 1001", "setresgid -1 1001 -1", "setresuid -1 1001 -1",
                          "result 1", "uids 0 1001 0", "gids 0 1001 0", "groups 1001 2001 2002",
                          "setresgid -1 0 -1", "setresuid -1 0 -1", "result 1", "uids 0 0 0",
                          "gids 0 0 0", "groups 1001 2001 2002"}));
  }
}

TEST(ResetCredentialsFromPasswd, EntryWithTheCurrentIdsStillReplacesGroups) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    int effectiveOnly;
    Transcript expected;
  };
  const Case cases[] = {
      {1, {"initgroups root 0", "result 1", "uids 0 0 0", "gids 0 0 0", "groups 0"}},
      {0,
       {"initgroups root 0", "setresgid 0 0 0", "setresuid 0 0 0", "result 1", "uids 0 0 0",
        "gids 0 0 0", "groups 0"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.effectiveOnly);
    // Starting from {staff, media}: effective-only makes no id request because the effective ids
    // already match, yet initgroups still replaces the groups with {0}; the full switch asks for
    // every id even though they match.
    EXPECT_EQ(SwitchAsRoot(Entry("root", 0, 0), row.effectiveOnly,
                           [](Child &c) { c.SetGroups({credtest::kStaff, credtest::kMedia}); }),
              row.expected);
  }
}

// setresuid reads a user id of all bits as "no change": a switch to it would
// leave root in place and answer 1, so it is refused before anything changes.
// A group id of all bits is left to initgroups, which refuses it and says so.
TEST(ResetCredentialsFromPasswd, UserIdWithAllBitsIsRefusedBeforeAnyRequest) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char *name;
    passwd entry;
    int effectiveOnly;
    Transcript expected;
  };
  const Case cases[] = {
      {"full", Entry("alice", kAllBits, credtest::kAliceGroup), 0,
       {"result 0", "errno EINVAL", "uids 0 0 0", "gids 0 0 0", "groups 0"}},
      {"effective-only", Entry("alice", kAllBits, credtest::kAliceGroup), -1,
       {"result 0", "errno EINVAL", "uids 0 0 0", "gids 0 0 0", "groups 0"}},
      {"group id of all bits: initgroups refuses it", Entry("alice", credtest::kAlice, kAllBits), 0,
       {"initgroups alice -1", "log 35 ERROR: initgroups(alice, -1) [Invalid argument]",
        "result 0", "errno EINVAL", "uids 0 0 0", "gids 0 0 0", "groups 0"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    // An all-bits user id is refused with EINVAL before initgroups and without a log line. An
    // all-bits group id reaches initgroups, which refuses it with EINVAL and logs it as -1.
    EXPECT_EQ(SwitchAsRoot(row.entry, row.effectiveOnly), row.expected);
  }
}

// The first failure ends the switch; what was changed before it stays.
TEST(ResetCredentialsFromPasswd, FailureEndsTheSwitchAndUndoesNothing) {
  SKIP_WITHOUT_SANDBOX();
  // Three ways of making one step fail, each tried on the way to bob's entry (1002, group 100).
  enum class Fault { kUnprivileged, kSetresgidRefused, kNoSetuidCapability };
  struct Case {
    const char *name;
    Fault fault;
    int effectiveOnly;
    Transcript expected;
  };
  // The failing step is the last request in each transcript, and every step before it keeps its
  // effect: when setresuid is refused, groups {100, 2001} and the group ids 100 remain while the
  // user ids stay 0.
  const Case cases[] = {
      {"initgroups refused: nothing changes", Fault::kUnprivileged, 0,
       {"initgroups bob 100", "log 35 ERROR: initgroups(bob, 100) [Operation not permitted]",
        "result 0", "errno EPERM", "uids 1001 1001 1001", "gids 1001 1001 2001", "groups 1001"}},
      {"full: group ids refused, the groups stay the entry's", Fault::kSetresgidRefused, 0,
       {"initgroups bob 100", "setresgid 100 100 100", "result 0", "errno EPERM", "uids 0 0 0",
        "gids 0 0 0", "groups 100 2001"}},
      {"full: user ids refused, groups and group ids stay the entry's", Fault::kNoSetuidCapability,
       0,
       {"initgroups bob 100", "setresgid 100 100 100", "setresuid 1002 1002 1002", "result 0",
        "errno EPERM", "uids 0 0 0", "gids 100 100 100", "groups 100 2001"}},
      {"effective: group id refused, the groups stay the entry's", Fault::kSetresgidRefused, 1,
       {"initgroups bob 100", "setresgid -1 100 -1", "result 0", "errno EPERM", "uids 0 0 0",
        "gids 0 0 0", "groups 100 2001"}},
      {"effective: user id refused, groups and group id stay the entry's",
       Fault::kNoSetuidCapability, 1,
       {"initgroups bob 100", "setresgid -1 100 -1", "setresuid -1 1002 -1", "result 0",
        "errno EPERM", "uids 0 0 0", "gids 0 100 0", "groups 100 2001"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SwitchAsRoot(Entry("bob", credtest::kBob, credtest::kUsers), row.effectiveOnly,
                           [&](Child &c) {
                             switch (row.fault) {
                               // Unprivileged, the very first step, initgroups, is refused, so
                               // nothing changes.
                               case Fault::kUnprivileged: BecomeUnprivilegedAlice(c); break;
                               // A process that may set groups but no longer ids: the kernel refuses.
                               case Fault::kNoSetuidCapability: c.DropCapability(CAP_SETUID); break;
                               // Setting groups and group ids rest on one capability; only a
                               // seam can refuse the second alone.
                               case Fault::kSetresgidRefused:
                                 // initgroups succeeds and the next setresgid is refused with
                                 // EPERM, which CAP_SETGID alone could not produce.
                                 credtest::FailNext(credtest::Request::kSetresgid, EPERM);
                                 break;
                             }
                           }),
              row.expected);
  }
}

}  // namespace
