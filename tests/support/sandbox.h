// Sandboxed children for tests that change the process's identity.
//
// Every body runs in a forked child (an identity cannot be given back) inside
// a private mount namespace: a tmpfs over /dev holds the fixture user and
// group database, bind-mounted over /etc/passwd, /etc/group and a files-only
// /etc/nsswitch.conf, and a datagram socket at /dev/log that receives what the
// library sends to the system log. The machine's own database and /dev are
// never touched.
//
// The child writes a transcript, one line per event, that the parent compares:
//   "setresgid -1 1001 -1", "initgroups alice 1001", ...  requests, as made
//   "log 35 ERROR: ..."                                  system-log lines
//   "result 1", "errno EPERM", "uids 0 1001 0", ...       what the body notes
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace credtest {

// The fixture database (see sandbox.cpp for the whole of it).
constexpr uid_t kAlice = 1001;          // primary group 1001; member of 2001 and 2002
constexpr uid_t kBob = 1002;            // primary group 100 (users); member of 2001
constexpr uid_t kHuge = 3000000000u;    // primary group 3000000001
// "allbits" has user id 4294967295, which setresuid reads as "no change".
constexpr gid_t kAliceGroup = 1001;
constexpr gid_t kUsers = 100;
constexpr gid_t kStaff = 2001;
constexpr gid_t kMedia = 2002;
constexpr gid_t kHugeGroup = 3000000001u;
constexpr uid_t kNoEntry = 4242;        // no password entry

// Where a sandbox keeps files that a test creates (private to the child).
constexpr const char *kScratch = "/dev/fixture/scratch";

using Transcript = std::vector<std::string>;

// A password entry held by the caller, as ResetCredentialsFromPasswd takes it.
passwd Entry(const char *name, uid_t uid, gid_t gid);

// The handle a sandboxed body uses to note what happened.
class Child {
 public:
  // "result N"; keeps errno for Errno().
  void Result(int result);
  // "errno NAME" for errno as it was when Result() was called.
  void Errno();
  // "uids r e s" and "gids r e s" as the kernel has them.
  void Ids();
  // "groups g1 g2 ..." (sorted): the supplementary groups.
  void Groups();
  void Note(const std::string &line);

  // Set-up steps, not recorded; each ends the child on failure.
  // Full switch to uid with the given group ids and supplementary groups.
  void Become(uid_t uid, gid_t rgid, gid_t egid, gid_t sgid, const std::vector<gid_t> &groups);
  // Adds "long" (uid and group 1004), whose GECOS is larger than the C
  // library's default lookup buffer. Lookups that read past it then fail too.
  void AddLongUser();
  // Effective-only switch: real and saved ids stay root.
  void BecomeEffective(uid_t uid, gid_t gid);
  void SetGroups(const std::vector<gid_t> &groups);
  // Removes a capability from the effective and permitted sets.
  void DropCapability(int capability);
  // Creates `path` (an empty executable file, or a copy of `source`) owned by uid:gid.
  void MakeFile(const std::string &path, uid_t uid, gid_t gid, const std::string &source = "");
  void MakeSymlink(const std::string &path, const std::string &target, uid_t uid, gid_t gid);
  // Under LeakSanitizer: notes "leak" when the heap holds unreachable blocks.
  // Takes effective root back where it can: note the identity first.
  void CheckLeaks();

  // Forks a process that runs `start`, which must exec or _exit, with its
  // standard output captured; then notes "out <line>" for each line it wrote
  // and "exit N" (or "signal N") for how it ended. The process is not part of
  // the transcript: its requests are not recorded.
  void Spawn(const std::function<void()> &start);

 private:
  int savedErrno_ = 0;
};

// Appends a line to the running child's transcript, after any log lines that
// arrived before it.
void Transcribe(const std::string &line);

// Runs `body` in a sandboxed child and returns its transcript. An abnormal end
// of the child adds a last line that says so.
Transcript RunSandboxed(const std::function<void(Child &)> &body);

// Why a sandbox cannot be made here; empty when it can.
const std::string &SandboxUnavailableReason();

// Names an errno value as the C library does ("EPERM").
std::string ErrnoName(int error);

}  // namespace credtest

// Without root the identity tests cannot run and skip; as root a sandbox
// that cannot be made is a failure, not a reason to test nothing.
#define SKIP_WITHOUT_SANDBOX()                                                   \
  do {                                                                           \
    if (geteuid() != 0)                                                          \
      GTEST_SKIP() << "needs root to change identities and make a private "     \
                      "mount namespace (running as uid "                         \
                   << geteuid() << ")";                                          \
    if (!credtest::SandboxUnavailableReason().empty())                           \
      GTEST_FAIL() << credtest::SandboxUnavailableReason();                      \
  } while (0)
