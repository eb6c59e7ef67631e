// Lookups by name and by a file's owner, and the guarded entry points.
#include <pwd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/seams.h"
#include "updsys/credentials.h"

namespace {

using credtest::Child;
using credtest::Entry;
using credtest::RunSandboxed;
using credtest::Transcript;

// The C library's answer to sysconf(_SC_GETPW_R_SIZE_MAX).
const std::string kBuffer = "1024";

// Files every case can use; owners and groups as named.
const std::string kAliceDaemon = "/dev/fixture/scratch/alice-daemon";  // alice:1
// Group 0 is not 1, so a switch through this file is a full one, with every id taken from alice's
// entry (uid and group 1001).
const std::string kAliceRoot = "/dev/fixture/scratch/alice-root";      // alice:0
// The users group (100) is not 1 either, so this gives a full switch too; the group ids still come
// from alice's entry, not from the file's group.
const std::string kAliceUsers = "/dev/fixture/scratch/alice-users";    // alice:users
// A link owned by bob:users that points at the group-1 file. Read with lstat64 it gives a full
// switch to bob (1002, group 100); followed with stat64 it gives an effective-only switch to
// alice.
const std::string kBobLink = "/dev/fixture/scratch/bob-link";          // bob:users -> alice-daemon
// Owner 4242 has no password entry, so the owner lookup returns 0 with no entry and the log says
// "UID not found".
const std::string kNoOwner = "/dev/fixture/scratch/no-owner";          // 4242:0
// An owner above 2^31 with no entry; the log line prints the id through %d, so 2147483648 shows as
// -2147483648.
const std::string kNoOwnerHigh = "/dev/fixture/scratch/no-owner-high"; // 2147483648:0
// Never created, so the status call fails with ENOENT before any buffer is allocated or any lookup
// runs.
const std::string kMissing = "/dev/fixture/scratch/missing";
// A path made of printf directives, never created; the expected log line carries it as plain text.
const std::string kDirectives = "/dev/fixture/scratch/%n%s%x";

// Called in each sandboxed child before set-up, so every case sees the same files with the same
// owners and groups.
void MakeFiles(Child &c) {
  c.MakeFile(kAliceDaemon, credtest::kAlice, 1);
  c.MakeFile(kAliceRoot, credtest::kAlice, 0);
  c.MakeFile(kAliceUsers, credtest::kAlice, credtest::kUsers);
  c.MakeSymlink(kBobLink, kAliceDaemon, credtest::kBob, credtest::kUsers);
  c.MakeFile(kNoOwner, credtest::kNoEntry, 0);
  c.MakeFile(kNoOwnerHigh, 2147483648u, 0);
}

// Transcript lines of the steps every case shares.
std::string Lookup(const std::string &name) { return "getpwnam_r " + name + " " + kBuffer; }
// Transcript line of an owner lookup: the owner's id as the status call gave it, then the buffer
// size that was passed.
std::string LookupUid(const std::string &uid) { return "getpwuid_r " + uid + " " + kBuffer; }
// 35 is LOG_AUTH (4 << 3 = 32) | LOG_ERR (3), the priority of every line the library logs.
std::string Log(const std::string &text) { return "log 35 " + text; }

// Joins transcripts in the order given, so an expectation reads as its steps: regain, status,
// lookup, switch, then the final identity.
Transcript Concat(std::initializer_list<Transcript> parts) {
  Transcript all;
  for (const Transcript &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Alice fully switched: every id becomes 1001, and initgroups adds her memberships 2001 and 2002
// to her own group.
const Transcript kAliceFull = {"initgroups alice 1001", "setresgid 1001 1001 1001",
                               "setresuid 1001 1001 1001", "result 1", "uids 1001 1001 1001",
                               "gids 1001 1001 1001", "groups 1001 2001 2002"};
// The effective-only form: the requests pass -1 for the real and saved ids, so those stay 0 and
// root can still be regained.
const Transcript kAliceEffective = {"initgroups alice 1001", "setresgid -1 1001 -1",
                                    "setresuid -1 1001 -1", "result 1", "uids 0 1001 0",
                                    "gids 0 1001 0", "groups 1001 2001 2002"};
// Bob has user id 1002 and group users (100); initgroups gives 100 plus his membership 2001.
const Transcript kBobFull = {"initgroups bob 100", "setresgid 100 100 100",
                             "setresuid 1002 1002 1002", "result 1", "uids 1002 1002 1002",
                             "gids 100 100 100", "groups 100 2001"};
// CredSetEffective(0, 0) starting from non-root effective ids: the group request comes first, then
// the user one, each with -1 for the real and saved ids.
const Transcript kRegain = {"setresgid -1 0 -1", "setresuid -1 0 -1"};
// A failed call that changed nothing: result 0, every id still 0, and the groups still {0} as
// RunCases set them.
const Transcript kStillRoot = {"result 0", "uids 0 0 0", "gids 0 0 0", "groups 0"};

// One row: a label for SCOPED_TRACE, the call whose answer is noted, and the whole transcript the
// child must leave.
struct Case {
  const char *name;
  std::function<int()> call;
  Transcript expected;
  // Adds the user "long", whose entry does not fit the sandbox's 1024-byte lookup buffer.
  bool withLongUser = false;
};

// Runs each case as root with groups {0}, then notes the result and identity.
void RunCases(const std::vector<Case> &cases, const std::function<void(Child &)> &before = {}) {
  // Each row runs in a child of its own, so an id switch in one row cannot reach the next.
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                MakeFiles(c);
                c.SetGroups({0});
                // The long user is added before `before`, so a test's own set-up can still change
                // identity afterwards.
                if (row.withLongUser) c.AddLongUser();
                if (before) before(c);
                // The result, ids and groups are noted after the call, which is why every expected
                // transcript ends with those lines.
                c.Result(row.call());
                c.Ids();
                c.Groups();
                // Checks that the call left nothing behind, such as its lookup buffer.
                c.CheckLeaks();
              }),
              row.expected);
  }
}

// Flag 0 gives a full switch and any other value (7, -1) an effective-only one; the std::string
// form passes c_str, so "alice\0bob" is looked up as alice.
TEST(ResetCredentialsByNameUnchecked, AppliesTheNamedUsersEntry) {
  SKIP_WITHOUT_SANDBOX();
  RunCases({
      {"full, string object", [] { return ResetCredentialsByNameUnchecked(std::string("alice"), 0); },
       Concat({{Lookup("alice")}, kAliceFull})},
      {"any non-zero flag is effective-only",
       [] { return ResetCredentialsByNameUnchecked("alice", 7); },
       Concat({{Lookup("alice")}, kAliceEffective})},
      {"string object: the text before the first NUL",
       [] { return ResetCredentialsByNameUnchecked(std::string("alice\0bob", 9), -1); },
       Concat({{Lookup("alice")}, kAliceEffective})},
      {"an entry that comes with a non-zero number is applied",
       [] {
         // The seam makes getpwnam_r return EIO while still handing back an entry;
         // ApplyLookedUpEntry decides only by the entry pointer, so alice's entry is applied as
         // usual.
         credtest::ReturnNumberWithEntry(credtest::Request::kGetpwnam, EIO);
         return ResetCredentialsByNameUnchecked("alice", 0);
       },
       Concat({{Lookup("alice")}, kAliceFull})},
  });
}

// The file's group picks only the mode, with group 1 alone giving effective-only; the owner's
// entry supplies every id, so the group-1 file leads to group 1001, not group 1.
TEST(ResetCredentialsByExecutableUnchecked, AppliesTheOwnersEntryInTheModeOfTheFilesGroup) {
  SKIP_WITHOUT_SANDBOX();
  // Flags 2 and -1 follow links like 1 does; the "\0x" appended to the link path is cut off by
  // c_str.
  RunCases({
      {"group 1: effective-only, with the owner's own group",
       [] { return ResetCredentialsByExecutableUnchecked(kAliceDaemon.c_str(), 1); },
       Concat({{"stat64 " + kAliceDaemon, LookupUid("1001")}, kAliceEffective})},
      {"group 0: full", [] { return ResetCredentialsByExecutableUnchecked(kAliceRoot.c_str(), 1); },
       Concat({{"stat64 " + kAliceRoot, LookupUid("1001")}, kAliceFull})},
      {"another group: full, with the owner's own group",
       [] { return ResetCredentialsByExecutableUnchecked(kAliceUsers, 1); },
       Concat({{"stat64 " + kAliceUsers, LookupUid("1001")}, kAliceFull})},
      {"link not followed: the link's owner and group decide",
       [] { return ResetCredentialsByExecutableUnchecked(kBobLink, 0); },
       Concat({{"lstat64 " + kBobLink, LookupUid("1002")}, kBobFull})},
      {"link followed", [] { return ResetCredentialsByExecutableUnchecked(kBobLink.c_str(), 1); },
       Concat({{"stat64 " + kBobLink, LookupUid("1001")}, kAliceEffective})},
      {"any non-zero flag follows links",
       [] { return ResetCredentialsByExecutableUnchecked(kBobLink.c_str(), 2); },
       Concat({{"stat64 " + kBobLink, LookupUid("1001")}, kAliceEffective})},
      {"a negative flag follows links too",
       [] { return ResetCredentialsByExecutableUnchecked(kBobLink + std::string("\0x", 2), -1); },
       Concat({{"stat64 " + kBobLink, LookupUid("1001")}, kAliceEffective})},
      {"an owner's entry that comes with a non-zero number is applied",
       [] {
         // As with names, the owner's entry is applied although getpwuid_r returned EIO, since
         // only the entry pointer decides.
         credtest::ReturnNumberWithEntry(credtest::Request::kGetpwuid, EIO);
         return ResetCredentialsByExecutableUnchecked(kAliceRoot.c_str(), 1);
       },
       Concat({{"stat64 " + kAliceRoot, LookupUid("1001")}, kAliceFull})},
  });
}

// Every failure leaves one line (or none, for a null name), changes nothing
// and frees what it took.
TEST(CredentialLookups, FailuresAreLoggedAndChangeNothing) {
  // Every row starts as root with groups {0} and fails before any id request, so each ends in
  // kStillRoot; a null name is refused with EINVAL before the lookup and logs nothing.
  SKIP_WITHOUT_SANDBOX();
  // The long entry makes getpwnam_r return ERANGE ("Numerical result out of range"); it is logged
  // after a single lookup, with no retry on a larger buffer.
  RunCases({
      {"unknown name", [] { return ResetCredentialsByNameUnchecked("ghost", 1); },
       Concat({{Lookup("ghost"), Log("ERROR: getpwnam(ghost) [Name not found]")}, kStillRoot})},
      {"empty string object: looked up as the empty name",
       [] { return ResetCredentialsByNameUnchecked(std::string(), 0); },
       Concat({{Lookup(""), Log("ERROR: getpwnam() [Name not found]")}, kStillRoot})},
      {"entry larger than the buffer: one lookup only",
       [] { return ResetCredentialsByNameUnchecked("long", 0); },
       Concat({{Lookup("long"), Log("ERROR: getpwnam(long) [Numerical result out of range]")},
               kStillRoot}),
       true},
      {"printf directives in a name", [] { return ResetCredentialsByNameUnchecked("%n%s%x", 0); },
       Concat({{Lookup("%n%s%x"), Log("ERROR: getpwnam(%n%s%x) [Name not found]")}, kStillRoot})},
      {"null name", [] { return ResetCredentialsByNameUnchecked(nullptr, 0); }, kStillRoot},
      {"two calls, two lookups",
       [] {
         // No state carries between calls: each one allocates its own buffer, looks up again and
         // logs again.
         ResetCredentialsByNameUnchecked("ghost", 1);
         return ResetCredentialsByNameUnchecked("ghost", 1);
       },
       Concat({{Lookup("ghost"), Log("ERROR: getpwnam(ghost) [Name not found]"), Lookup("ghost"),
                Log("ERROR: getpwnam(ghost) [Name not found]")},
               kStillRoot})},
      {"null path", [] { return ResetCredentialsByExecutableUnchecked(nullptr, 1); },
       Concat({{Log("ERROR: path shall NOT be NULL")}, kStillRoot})},
      {"missing path", [] { return ResetCredentialsByExecutableUnchecked(kMissing.c_str(), 1); },
       Concat({{"stat64 " + kMissing, Log("ERROR: stat(" + kMissing + ") [No such file or directory]")},
               kStillRoot})},
      {"missing path, links not followed",
       [] { return ResetCredentialsByExecutableUnchecked(kMissing.c_str(), 0); },
       Concat({{"lstat64 " + kMissing,
                Log("ERROR: stat(" + kMissing + ") [No such file or directory]")},
               kStillRoot})},
      {"printf directives in a path",
       [] { return ResetCredentialsByExecutableUnchecked(kDirectives.c_str(), 1); },
       Concat({{"stat64 " + kDirectives,
                Log("ERROR: stat(" + kDirectives + ") [No such file or directory]")},
               kStillRoot})},
      {"empty string object: fails at the status",
       [] { return ResetCredentialsByExecutableUnchecked(std::string(), 1); },
       Concat({{"stat64 ", Log("ERROR: stat() [No such file or directory]")}, kStillRoot})},
      {"lookup error: the text of the number returned, not of errno",
       [] {
         // FailNext makes the lookup return EIO with no entry; the log shows strerror of that
         // returned number, since getpwnam_r reports errors through its return value rather than
         // errno.
         credtest::FailNext(credtest::Request::kGetpwnam, EIO);
         return ResetCredentialsByNameUnchecked("alice", 0);
       },
       Concat({{Lookup("alice"), Log("ERROR: getpwnam(alice) [Input/output error]")}, kStillRoot})},
      {"owner lookup error: the text of the number returned, not of errno",
       [] {
         // The owner lookup follows the same rule: the returned EIO is what the log line shows.
         credtest::FailNext(credtest::Request::kGetpwuid, EIO);
         return ResetCredentialsByExecutableUnchecked(kAliceRoot.c_str(), 1);
       },
       Concat({{"stat64 " + kAliceRoot, LookupUid("1001"),
                Log("ERROR: getpwuid(1001) [Input/output error]")},
               kStillRoot})},
      {"owner without an entry",
       [] { return ResetCredentialsByExecutableUnchecked(kNoOwner.c_str(), 1); },
       Concat({{"stat64 " + kNoOwner, LookupUid("4242"), Log("ERROR: getpwuid(4242) [UID not found]")},
               kStillRoot})},
      {"owner id above 2^31 prints negative",
       [] { return ResetCredentialsByExecutableUnchecked(kNoOwnerHigh.c_str(), 1); },
       Concat({{"stat64 " + kNoOwnerHigh, LookupUid("2147483648"),
                Log("ERROR: getpwuid(-2147483648) [UID not found]")},
               kStillRoot})},
  });
}

// The buffer size is whatever sysconf(_SC_GETPW_R_SIZE_MAX) answers, set here by the seam; the
// lookup's transcript line shows the size actually passed.
TEST(CredentialLookups, BufferSizeComesFromSysconfAndOnlyMinusOneMeansDefault) {
  SKIP_WITHOUT_SANDBOX();
  RunCases({
      {"-1 gives 16384",
       [] {
         // An answer of -1 is the only one replaced, by 16384.
         credtest::AnswerPasswdBufferSize(-1);
         return ResetCredentialsByNameUnchecked("alice", 0);
       },
       Concat({{"getpwnam_r alice 16384"}, kAliceFull})},
      {"a large answer is used as it is",
       [] {
         // 40000 is passed unchanged and fits the long user's entry; flag 1 makes the switch
         // effective-only, so the real and saved ids stay 0.
         credtest::AnswerPasswdBufferSize(40000);
         return ResetCredentialsByNameUnchecked("long", 1);
       },
       {"getpwnam_r long 40000", "initgroups long 1004", "setresgid -1 1004 -1",
        "setresuid -1 1004 -1", "result 1", "uids 0 1004 0", "gids 0 1004 0", "groups 1004"},
       true},
      {"0 is used as it is",
       [] {
         // An answer of 0 is passed on as it is: the lookup gets a zero-size buffer, returns
         // ERANGE, and that is logged as a miss.
         credtest::AnswerPasswdBufferSize(0);
         return ResetCredentialsByExecutableUnchecked(kAliceRoot.c_str(), 1);
       },
       Concat({{"stat64 " + kAliceRoot, "getpwuid_r 1001 0",
                Log("ERROR: getpwuid(1001) [Numerical result out of range]")},
               kStillRoot})},
      {"allocation failure, by name: no lookup",
       [] {
         // The size is set to -1 first, so the failed allocation is logged with the default 16384;
         // no lookup follows.
         credtest::AnswerPasswdBufferSize(-1);
         credtest::FailNext(credtest::Request::kMalloc, ENOMEM);
         return ResetCredentialsByNameUnchecked("alice", 0);
       },
       Concat({{Log("ERROR: malloc(16384) [Cannot allocate memory]")}, kStillRoot})},
      {"allocation failure, by executable: no lookup",
       [] {
         // With the sandbox's own answer of 1024; the status call comes before the allocation, so
         // it still shows.
         credtest::FailNext(credtest::Request::kMalloc, ENOMEM);
         return ResetCredentialsByExecutableUnchecked(kAliceRoot.c_str(), 1);
       },
       Concat({{"stat64 " + kAliceRoot, Log("ERROR: malloc(" + kBuffer + ") [Cannot allocate memory]")},
               kStillRoot})},
  });
}

// Each row starts as alice in every id with groups {1001}. Regaining root asks for effective group
// 0 first; the kernel refuses it, so only that request and the refusal line show, and nothing
// further runs.
TEST(GuardedEntryPoints, RefuseOnceRootCannotBeRegained) {
  SKIP_WITHOUT_SANDBOX();
  // Bob's entry is never reached, because the refusal comes first.
  const passwd bob = Entry("bob", credtest::kBob, credtest::kUsers);
  auto refused = [](const std::string &entryPoint) {
    return Transcript{"setresgid -1 0 -1", Log("ERROR: You shall not pass by " + entryPoint + "!"),
                      "result 0", "uids 1001 1001 1001", "gids 1001 1001 1001", "groups 1001"};
  };
  RunCases(
      {
          {"ResetCredentials", [&] { return ResetCredentials(bob, 0); }, refused("ResetCredentials")},
          {"ResetCredentialsByName", [] { return ResetCredentialsByName("bob", 0); },
           refused("ResetCredentialsByName")},
          {"ResetCredentialsByName, string object",
           [] { return ResetCredentialsByName(std::string("bob"), 0); },
           refused("ResetCredentialsByName")},
          {"ResetCredentialsByExecutable",
           [] { return ResetCredentialsByExecutable(kAliceRoot.c_str(), 1); },
           refused("ResetCredentialsByExecutable")},
          {"ResetCredentialsByExecutable, string object",
           [] { return ResetCredentialsByExecutable(kAliceRoot, 1); },
           refused("ResetCredentialsByExecutable")},
      },
      [](Child &c) {
        // After the user come the real, effective and saved group ids, then the supplementary
        // groups.
        c.Become(credtest::kAlice, credtest::kAliceGroup, credtest::kAliceGroup,
                 credtest::kAliceGroup, {credtest::kAliceGroup});
      });
}

// After an effective-only switch the real and saved ids are still root: the
// guarded forms take root back, keep it, and go on.
TEST(GuardedEntryPoints, RegainRootFromAnEffectiveOnlySwitchAndKeepIt) {
  // Only the effective ids become alice's (1001); the real and saved ids stay 0, so kRegain
  // succeeds, and the supplementary groups stay {0}.
  SKIP_WITHOUT_SANDBOX();
  const passwd bob = Entry("bob", credtest::kBob, credtest::kUsers);
  // The allbits entry passes the lookup but is refused with EINVAL and no log line. The unchecked
  // forms skip the regain, so initgroups runs with effective uid 1001 and is refused with EPERM.
  RunCases(
      {
          {"ResetCredentials, full", [&] { return ResetCredentials(bob, 0); },
           Concat({kRegain, kBobFull})},
          {"ResetCredentials, effective-only", [&] { return ResetCredentials(bob, 1); },
           Concat({kRegain,
                   {"initgroups bob 100", "setresgid -1 100 -1", "setresuid -1 1002 -1", "result 1",
                    "uids 0 1002 0", "gids 0 100 0", "groups 100 2001"}})},
          {"ResetCredentialsByName, string object",
           [] { return ResetCredentialsByName(std::string("bob"), 0); },
           Concat({kRegain, {Lookup("bob")}, kBobFull})},
          {"ResetCredentialsByName, effective-only",
           [] { return ResetCredentialsByName("bob", -1); },
           Concat({kRegain,
                   {Lookup("bob"), "initgroups bob 100", "setresgid -1 100 -1",
                    "setresuid -1 1002 -1", "result 1", "uids 0 1002 0", "gids 0 100 0",
                    "groups 100 2001"}})},
          {"ResetCredentialsByExecutable",
           [] { return ResetCredentialsByExecutable(kAliceRoot.c_str(), 1); },
           Concat({kRegain, {"stat64 " + kAliceRoot, LookupUid("1001")}, kAliceFull})},
          {"ResetCredentialsByExecutable, string object, link not followed",
           [] { return ResetCredentialsByExecutable(kBobLink, 0); },
           Concat({kRegain, {"lstat64 " + kBobLink, LookupUid("1002")}, kBobFull})},
          {"empty string object, no such user: root is kept",
           [] { return ResetCredentialsByName(std::string(), 1); },
           Concat({kRegain, {Lookup(""), Log("ERROR: getpwnam() [Name not found]")}, kStillRoot})},
          {"an entry whose user id has all bits: refused, root is kept",
           [] { return ResetCredentialsByName("allbits", 0); },
           Concat({kRegain, {Lookup("allbits")}, kStillRoot})},
          {"null name: root is kept", [] { return ResetCredentialsByName(nullptr, 1); },
           Concat({kRegain, kStillRoot})},
          {"null path: root is kept", [] { return ResetCredentialsByExecutable(nullptr, 1); },
           Concat({kRegain, {Log("ERROR: path shall NOT be NULL")}, kStillRoot})},
          {"the unchecked by-name form does not regain root",
           [] { return ResetCredentialsByNameUnchecked(std::string("bob"), 0); },
           {Lookup("bob"), "initgroups bob 100",
            Log("ERROR: initgroups(bob, 100) [Operation not permitted]"), "result 0", "uids 0 1001 0",
            "gids 0 1001 0", "groups 0"}},
          {"the unchecked by-executable form does not regain root",
           [] { return ResetCredentialsByExecutableUnchecked(kAliceRoot, 1); },
           {"stat64 " + kAliceRoot, LookupUid("1001"), "initgroups alice 1001",
            Log("ERROR: initgroups(alice, 1001) [Operation not permitted]"), "result 0",
            "uids 0 1001 0", "gids 0 1001 0", "groups 0"}},
      },
      [](Child &c) { c.BecomeEffective(credtest::kAlice, credtest::kAliceGroup); });
}

// Already root in every id: CredSetEffective(0, 0) finds both effective ids equal and makes no
// request, so no regain lines appear.
TEST(GuardedEntryPoints, AlreadyRootGoesStraightOn) {
  SKIP_WITHOUT_SANDBOX();
  RunCases({
      {"ResetCredentialsByName", [] { return ResetCredentialsByName("alice", 0); },
       Concat({{Lookup("alice")}, kAliceFull})},
      {"ResetCredentialsByName, string object, effective-only",
       [] { return ResetCredentialsByName(std::string("alice"), 1); },
       Concat({{Lookup("alice")}, kAliceEffective})},
      {"ResetCredentialsByExecutable, string object",
       [] { return ResetCredentialsByExecutable(kAliceDaemon, 1); },
       Concat({{"stat64 " + kAliceDaemon, LookupUid("1001")}, kAliceEffective})},
      {"ResetCredentialsByExecutable, link not followed",
       [] { return ResetCredentialsByExecutable(kBobLink.c_str(), 0); },
       Concat({{"lstat64 " + kBobLink, LookupUid("1002")}, kBobFull})},
  });
}

}  // namespace
