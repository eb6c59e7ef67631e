// Credential switching: make the calling process take on the supplementary
// groups, group ids and user ids of a password entry, wholly (real, effective
// and saved ids) or for the effective ids only.
//
// Every function answers 1 on success and 0 on failure. A failure the library
// finds itself (allocation, file status, password lookup, initgroups, regaining
// root) leaves one line in the system log at LOG_AUTH | LOG_ERR; a change of ids
// that the kernel refuses leaves none and reaches the caller as 0 with errno
// set. Nothing is undone when a later step fails. Meant to run in a freshly
// forked, single-threaded child just before it starts another program.
//
// Two arguments are refused with 0 and errno EINVAL, before any request and
// without a log line: a null user name (callers must not pass one), and an
// entry whose user id has all bits set ((uid_t)-1), which setresuid would read
// as "no change", leaving root in place behind a reported success.
#ifndef UPDSYS_CREDENTIALS_H
#define UPDSYS_CREDENTIALS_H

#include <pwd.h>
#include <sys/types.h>

#include <string>

// Replaces the supplementary groups with those of `name` plus `gid`.
int CredInitGroups(const char *name, gid_t gid);

// Sets the effective group id, then the effective user id, requesting a change
// only for an id that differs from the wanted one. Real and saved ids stay.
// An id with all bits set asks for no change of that id and answers 1.
int CredSetEffective(uid_t uid, gid_t gid);

// The mode rule for a file's owner: 1 (effective-only) when the file's group id
// is 1, else 0 (full switch). The user id takes no part; no side effects.
int CredIsEffectiveOnly(uid_t uid, gid_t gid);

// Applies an entry: supplementary groups, then group ids, then user ids.
// `effectiveOnly` 0 sets real, effective and saved ids; any other value the
// effective ids alone, so that a root process can regain root later. An entry
// whose user id has all bits set is refused (see above); a group id with all
// bits set is left to initgroups, which refuses it with its log line.
int ResetCredentialsFromPasswd(struct passwd pw, int effectiveOnly);

// Looks up the named user and applies the entry. Does not regain root first.
int ResetCredentialsByNameUnchecked(const char *name, int effectiveOnly);
int ResetCredentialsByNameUnchecked(const std::string &name, int effectiveOnly);

// Looks up the owner of `path` (the link itself when `followLinks` is 0) and
// applies the owner's entry; the mode comes from CredIsEffectiveOnly on the
// file's owner and group. Does not regain root first. This is what a program
// runner calls in its forked child before execv(path, ...).
int ResetCredentialsByExecutableUnchecked(const char *path, int followLinks);
int ResetCredentialsByExecutableUnchecked(const std::string &path, int followLinks);

// Guarded forms: regain effective root first (refusing, with a log line, when
// that is no longer possible), then do the same as above. Regained root is
// kept even when the switch that follows fails.
int ResetCredentials(const struct passwd &pw, int effectiveOnly);
int ResetCredentialsByName(const char *name, int effectiveOnly);
int ResetCredentialsByName(const std::string &name, int effectiveOnly);
int ResetCredentialsByExecutable(const char *path, int followLinks);
int ResetCredentialsByExecutable(const std::string &path, int followLinks);

#endif
