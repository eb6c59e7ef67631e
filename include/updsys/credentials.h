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
#ifndef UPDSYS_CREDENTIALS_H
#define UPDSYS_CREDENTIALS_H

#include <pwd.h>
#include <sys/types.h>

// Replaces the supplementary groups with those of `name` plus `gid`.
int CredInitGroups(const char *name, gid_t gid);

// Sets the effective group id, then the effective user id, requesting a change
// only for an id that differs from the wanted one. Real and saved ids stay.
int CredSetEffective(uid_t uid, gid_t gid);

// The mode rule for a file's owner: 1 (effective-only) when the file's group id
// is 1, else 0 (full switch). The user id takes no part; no side effects.
int CredIsEffectiveOnly(uid_t uid, gid_t gid);

// Applies an entry: supplementary groups, then group ids, then user ids.
// `effectiveOnly` 0 sets real, effective and saved ids; any other value the
// effective ids alone, so that a root process can regain root later.
int ResetCredentialsFromPasswd(struct passwd pw, int effectiveOnly);

#endif
