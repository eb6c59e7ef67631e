// Credential switching. Each step is a separate system request; the first
// failure ends a switch and nothing already changed is put back.
#include "updsys/credentials.h"

#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kLogPriority = LOG_AUTH | LOG_ERR;
constexpr size_t kMessageBufferSize = 8192;
// -1 in a setres*id request leaves that id as it is.
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

}  // namespace

int CredInitGroups(const char *name, gid_t gid) {
  // Callers must not pass a null name; refuse rather than crash in the lookup.
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (initgroups(name, gid) == 0) {
    return 1;
  }
  char message[kMessageBufferSize] = {};
  const char *reason = strerror_r(errno, message, sizeof message);
  syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid), reason);
  return 0;
}

int CredSetEffective(uid_t uid, gid_t gid) {
  if (getegid() != gid && setresgid(kKeepGid, gid, kKeepGid) != 0) {
    return 0;
  }
  if (geteuid() != uid && setresuid(kKeepUid, uid, kKeepUid) != 0) {
    return 0;
  }
  return 1;
}

int CredIsEffectiveOnly(uid_t /*uid*/, gid_t gid) {
  return gid == 1 ? 1 : 0;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the entry is taken by value by design.
int ResetCredentialsFromPasswd(struct passwd pw, int effectiveOnly) {
  if (CredInitGroups(pw.pw_name, pw.pw_gid) == 0) {
    return 0;
  }
  if (effectiveOnly != 0) {
    return CredSetEffective(pw.pw_uid, pw.pw_gid);
  }
  // A full switch always asks, even for ids that already match, so that the
  // saved ids are set too; the user ids go last.
  if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
    return 0;
  }
  return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}
