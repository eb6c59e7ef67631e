// Reports the identity it runs under, in the transcript's words:
//   uids <real> <effective> <saved>
//   gids <real> <effective> <saved>
//   groups <g1> <g2> ... (sorted)
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return 1;
  const int count = getgroups(0, nullptr);
  if (count < 0) return 1;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgroups(count, groups.data()) != count) return 1;
  std::sort(groups.begin(), groups.end());

  std::printf("uids %u %u %u\ngids %u %u %u\ngroups", ruid, euid, suid, rgid, egid, sgid);
  for (gid_t group : groups) std::printf(" %u", group);
  std::printf("\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}
