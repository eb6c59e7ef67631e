// What the library's program runners do to start a program as the owner of
// its file: fork; ResetCredentialsByExecutableUnchecked(path, 1); execv on 1,
// _exit(127) on 0. The program reports the identity it really got.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "updsys/credentials.h"

namespace {

using credtest::Child;
using credtest::RunSandboxed;
using credtest::Transcript;

const std::string kProgram = std::string(credtest::kScratch) + "/idreport";

// The command line that starts `path`: the path itself, or, in a cross build
// whose programs run under an emulator, the emulator's command and the path.
std::vector<std::string> CommandFor(const std::string &path) {
  std::vector<std::string> command;
  std::istringstream launcher(IDREPORT_LAUNCHER);
  for (std::string word; launcher >> word;) command.push_back(word);
  command.push_back(path);
  return command;
}

void RunAsOwner(Child &c, const std::string &path) {
  const std::vector<std::string> command = CommandFor(path);
  std::vector<char *> argv;
  for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  c.Spawn([&] {
    if (ResetCredentialsByExecutableUnchecked(path.c_str(), 1) == 1) {
      execv(argv[0], argv.data());
    }
    _exit(127);
  });
}

TEST(RunAsOwner, ProgramRunsWithItsOwnersIdentity) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char *name;
    uid_t owner;
    gid_t group;
    Transcript expected;
  };
  // execv makes the saved ids the effective ones; the real ids tell the mode.
  const Case cases[] = {
      {"group 1: effective ids only", credtest::kAlice, 1,
       {"out uids 0 1001 1001", "out gids 0 1001 1001", "out groups 1001 2001 2002", "exit 0"}},
      {"group 0: every id", credtest::kAlice, 0,
       {"out uids 1001 1001 1001", "out gids 1001 1001 1001", "out groups 1001 2001 2002",
        "exit 0"}},
      {"the file's group is never taken on", credtest::kBob, credtest::kMedia,
       {"out uids 1002 1002 1002", "out gids 100 100 100", "out groups 100 2001", "exit 0"}},
      {"an owner without an entry: the program never runs", credtest::kNoEntry, 0,
       {"log 35 ERROR: getpwuid(4242) [UID not found]", "exit 127"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunSandboxed([&](Child &c) {
                c.SetGroups({0});
                c.MakeFile(kProgram, row.owner, row.group, IDREPORT_PATH);
                RunAsOwner(c, kProgram);
              }),
              row.expected);
  }
}

}  // namespace
