// Credential switching. Each step is a separate system request; the first
// failure ends a switch and nothing already changed is put back.
#include "updsys/credentials.h"

#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kLogPriority = LOG_AUTH | LOG_ERR;
constexpr size_t kMessageBufferSize = 8192;
// -1 in a setres*id request leaves that id as it is.
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);
// What a password lookup gets when the system gives no size.
constexpr long kDefaultLookupBufferSize = 16384;
// A user id with all bits set: setresuid reads it as "leave unchanged".
constexpr uid_t kAllBitsUid = static_cast<uid_t>(-1);

struct FreeDeleter {
  void operator()(char *block) const { free(block); }
};
using LookupBuffer = std::unique_ptr<char, FreeDeleter>;

// Allocates the buffer for one password lookup and tells its size. Only the
// answer -1 means "no size"; any other answer is taken as it is.
LookupBuffer AllocateLookupBuffer(size_t &size) {
  long asked = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (asked == -1) {
    asked = kDefaultLookupBufferSize;
  }
  LookupBuffer buffer(static_cast<char *>(malloc(static_cast<size_t>(asked))));
  if (!buffer) {
    const int error = errno;
    char message[kMessageBufferSize] = {};
    syslog(kLogPriority, "ERROR: malloc(%ld) [%s]", asked, strerror_r(error, message, sizeof message));
  }
  size = static_cast<size_t>(asked);
  return buffer;
}

// One password lookup into a buffer of its own, then the switch to the entry
// it found, whatever number it returned. `lookup` runs once: an entry too
// large for the buffer is a failure, not a reason to retry. On a miss,
// `logMiss` gets the number the lookup returned. The buffer outlives the
// switch, since the entry's texts point into it.
template <typename Lookup, typename LogMiss>
int ApplyLookedUpEntry(const Lookup &lookup, const LogMiss &logMiss, int effectiveOnly) {
  size_t size = 0;
  const LookupBuffer buffer = AllocateLookupBuffer(size);
  if (!buffer) {
    return 0;
  }
  struct passwd entry {};
  struct passwd *found = nullptr;
  const int error = lookup(&entry, buffer.get(), size, &found);
  if (found == nullptr) {
    logMiss(error);
    return 0;
  }
  return ResetCredentialsFromPasswd(entry, effectiveOnly);
}

// The text of a lookup's miss: `notFound` when the lookup returned 0, else the
// text of the number it returned (not of errno).
const char *MissText(int error, const char *notFound, char *message, size_t size) {
  return error == 0 ? notFound : strerror_r(error, message, size);
}

// Regains effective root for a guarded entry point; logs `refusal` when the
// process can no longer become root.
bool RegainRoot(const char *refusal) {
  if (CredSetEffective(0, 0) != 0) {
    return true;
  }
  syslog(kLogPriority, "%s", refusal);
  return false;
}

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
  const int error = errno;
  char message[kMessageBufferSize] = {};
  syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid),
         strerror_r(error, message, sizeof message));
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

int ResetCredentialsFromPasswd(struct passwd pw, int effectiveOnly) {
  // setresuid would read this id as "no change" and leave the caller's user
  // ids, root included, in place while answering success.
  if (pw.pw_uid == kAllBitsUid) {
    errno = EINVAL;
    return 0;
  }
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

int ResetCredentialsByNameUnchecked(const char *name, int effectiveOnly) {
  // Callers must not pass a null name; refuse rather than crash in the lookup.
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return ApplyLookedUpEntry(
      [name](passwd *entry, char *buffer, size_t size, passwd **found) {
        return getpwnam_r(name, entry, buffer, size, found);
      },
      [name](int error) {
        char message[kMessageBufferSize] = {};
        syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", name,
               MissText(error, "Name not found", message, sizeof message));
      },
      effectiveOnly);
}

int ResetCredentialsByExecutableUnchecked(const char *path, int followLinks) {
  if (path == nullptr) {
    syslog(kLogPriority, "%s", "ERROR: path shall NOT be NULL");
    return 0;
  }
  struct stat64 status {};
  if ((followLinks != 0 ? stat64(path, &status) : lstat64(path, &status)) != 0) {
    const int error = errno;
    char message[kMessageBufferSize] = {};
    syslog(kLogPriority, "ERROR: stat(%s) [%s]", path, strerror_r(error, message, sizeof message));
    return 0;
  }
  const uid_t owner = status.st_uid;
  // The file's group picks the mode only; the ids come from the owner's entry.
  return ApplyLookedUpEntry(
      [owner](passwd *entry, char *buffer, size_t size, passwd **found) {
        return getpwuid_r(owner, entry, buffer, size, found);
      },
      [owner](int error) {
        char message[kMessageBufferSize] = {};
        syslog(kLogPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(owner),
               MissText(error, "UID not found", message, sizeof message));
      },
      CredIsEffectiveOnly(owner, status.st_gid));
}

int ResetCredentials(const struct passwd &pw, int effectiveOnly) {
  if (!RegainRoot("ERROR: You shall not pass by ResetCredentials!")) {
    return 0;
  }
  return ResetCredentialsFromPasswd(pw, effectiveOnly);
}

int ResetCredentialsByName(const char *name, int effectiveOnly) {
  if (!RegainRoot("ERROR: You shall not pass by ResetCredentialsByName!")) {
    return 0;
  }
  return ResetCredentialsByNameUnchecked(name, effectiveOnly);
}

int ResetCredentialsByExecutable(const char *path, int followLinks) {
  if (!RegainRoot("ERROR: You shall not pass by ResetCredentialsByExecutable!")) {
    return 0;
  }
  return ResetCredentialsByExecutableUnchecked(path, followLinks);
}

// String forms: the text before the first NUL, the flag as it came.
int ResetCredentialsByNameUnchecked(const std::string &name, int effectiveOnly) {
  return ResetCredentialsByNameUnchecked(name.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutableUnchecked(const std::string &path, int followLinks) {
  return ResetCredentialsByExecutableUnchecked(path.c_str(), followLinks);
}

int ResetCredentialsByName(const std::string &name, int effectiveOnly) {
  return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutable(const std::string &path, int followLinks) {
  return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
