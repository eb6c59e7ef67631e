// Link-time seams: the test executables are linked with -Wl,--wrap for the
// system requests below, so the library's calls pass through these recorders
// first. The installed library is untouched by this.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

extern "C" {
int __real_setresuid(uid_t ruid, uid_t euid, uid_t suid);
int __real_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
}

namespace credtest {

enum class Request { kSetresgid, kSetresuid, kMalloc, kGetpwnam, kGetpwuid };

// The next `request` fails with `error` without reaching the system. The
// password lookups return `error` and find nothing, leaving errno at EACCES,
// so that a caller that reads errno instead of the result shows it.
void FailNext(Request request, int error);

// The next `request` (a password lookup) finds its entry as usual but returns
// `number`, as a lookup may when it also hands back an entry.
void ReturnNumberWithEntry(Request request, int number);

// The next sysconf(_SC_GETPW_R_SIZE_MAX) answers `answer`.
void AnswerPasswdBufferSize(long answer);

// Recording is off until a sandboxed child turns it on.
void SetRecording(bool on);

}  // namespace credtest
