#include "support/seams.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/sandbox.h"

extern "C" {
int __real_initgroups(const char *user, gid_t group);
int __real_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t buflen,
                      struct passwd **result);
int __real_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t buflen,
                      struct passwd **result);
int __real_stat64(const char *path, struct stat64 *st);
int __real_lstat64(const char *path, struct stat64 *st);
long __real_sysconf(int name);
void *__real_malloc(size_t size);
}

namespace credtest {
namespace {

bool recording = false;
// One slot per request; kGetpwuid is the last of them.
constexpr int kRequests = static_cast<int>(Request::kGetpwuid) + 1;
int failNext[kRequests] = {};
int numberNext[kRequests] = {};
bool passwdBufferAnswerSet = false;
long passwdBufferAnswer = 0;

// Ids print as the unsigned numbers the kernel holds; all bits set, which a
// setres*id request reads as "leave unchanged", prints as -1.
std::string Id(unsigned int id) { return id == ~0u ? "-1" : std::to_string(id); }

// Appends one request to the child's transcript without disturbing errno,
// which the library reads after the real request.
void Record(const std::string &line) {
  if (!recording) return;
  const int saved = errno;
  Transcribe(line);
  errno = saved;
}

int Take(int (&armed)[kRequests], Request request) {
  int &slot = armed[static_cast<int>(request)];
  const int value = slot;
  slot = 0;
  return value;
}

// Takes an injected failure for `request`, if one is armed.
int TakeFailure(Request request) { return Take(failNext, request); }

// A password lookup as armed: an injected failure finds nothing and returns
// its number, leaving errno at EACCES; otherwise the real lookup runs, and an
// armed number replaces what it returned.
template <typename RealLookup>
int Lookup(Request request, struct passwd **result, const RealLookup &real) {
  if (const int error = TakeFailure(request)) {
    *result = nullptr;
    errno = EACCES;
    return error;
  }
  const int returned = real();
  if (const int number = Take(numberNext, request)) return number;
  return returned;
}

}  // namespace

void FailNext(Request request, int error) { failNext[static_cast<int>(request)] = error; }

void ReturnNumberWithEntry(Request request, int number) {
  numberNext[static_cast<int>(request)] = number;
}

void AnswerPasswdBufferSize(long answer) {
  passwdBufferAnswerSet = true;
  passwdBufferAnswer = answer;
}

void SetRecording(bool on) { recording = on; }

}  // namespace credtest

using credtest::Id;
using credtest::Record;
using credtest::Request;
using credtest::TakeFailure;

extern "C" {

int __wrap_setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
  Record("setresgid " + Id(rgid) + " " + Id(egid) + " " + Id(sgid));
  if (const int error = TakeFailure(Request::kSetresgid)) {
    errno = error;
    return -1;
  }
  return __real_setresgid(rgid, egid, sgid);
}

int __wrap_setresuid(uid_t ruid, uid_t euid, uid_t suid) {
  Record("setresuid " + Id(ruid) + " " + Id(euid) + " " + Id(suid));
  if (const int error = TakeFailure(Request::kSetresuid)) {
    errno = error;
    return -1;
  }
  return __real_setresuid(ruid, euid, suid);
}

int __wrap_initgroups(const char *user, gid_t group) {
  Record(std::string("initgroups ") + (user ? user : "(null)") + " " + Id(group));
  return __real_initgroups(user, group);
}

int __wrap_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t buflen,
                      struct passwd **result) {
  Record(std::string("getpwnam_r ") + (name ? name : "(null)") + " " + std::to_string(buflen));
  return credtest::Lookup(Request::kGetpwnam, result,
                          [&] { return __real_getpwnam_r(name, pwd, buf, buflen, result); });
}

int __wrap_getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t buflen,
                      struct passwd **result) {
  Record("getpwuid_r " + Id(uid) + " " + std::to_string(buflen));
  return credtest::Lookup(Request::kGetpwuid, result,
                          [&] { return __real_getpwuid_r(uid, pwd, buf, buflen, result); });
}

int __wrap_stat64(const char *path, struct stat64 *st) {
  Record(std::string("stat64 ") + (path ? path : "(null)"));
  return __real_stat64(path, st);
}

int __wrap_lstat64(const char *path, struct stat64 *st) {
  Record(std::string("lstat64 ") + (path ? path : "(null)"));
  return __real_lstat64(path, st);
}

long __wrap_sysconf(int name) {
  if (name == _SC_GETPW_R_SIZE_MAX && credtest::passwdBufferAnswerSet) {
    credtest::passwdBufferAnswerSet = false;
    return credtest::passwdBufferAnswer;
  }
  return __real_sysconf(name);
}

void *__wrap_malloc(size_t size) {
  if (const int error = TakeFailure(Request::kMalloc)) {
    errno = error;
    return nullptr;
  }
  return __real_malloc(size);
}

}  // extern "C"
