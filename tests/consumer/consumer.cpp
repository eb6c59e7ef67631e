// A program built against the installed library: it must compile with the
// installed header and link both the C-style and the std::string functions.
#include <updsys/credentials.h>

#include <cstdio>
#include <string>

int main() {
  int (*const volatile byName)(const std::string &, int) = &ResetCredentialsByName;
  const int groupOne = CredIsEffectiveOnly(0, 1);
  const int groupZero = CredIsEffectiveOnly(0, 0);
  std::printf("%d %d\n", groupOne, groupZero);
  return groupOne == 1 && groupZero == 0 && byName != nullptr ? 0 : 1;
}
