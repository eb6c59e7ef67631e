/*
 * Builds and runs the sandboxed child that identity tests use. RunSandboxed forks, and the child
 * runs MakeSandbox: a private mount namespace, a tmpfs over /dev holding the fixture passwd, group
 * and nsswitch files bind-mounted over /etc, and a datagram socket bound at /dev/log. The body
 * then notes events through Child, whose methods append to the file-scope transcript through
 * Transcribe, which first drains queued log datagrams so log lines keep their order. Report pipes
 * the joined transcript to the parent and exits. Set-up failures go through Check and SetupFailed,
 * which keep the lines noted so far and exit with status 3.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/seams.h"

namespace credtest {
namespace {

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
    "bob:x:1002:100:Bob:/home/bob:/bin/sh\n"
    "huge:x:3000000000:3000000001:Huge:/:/bin/sh\n"
    "allbits:x:4294967295:100:All bits:/:/bin/sh\n";

const char kGroup[] =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "users:x:100:\n"
    "alice:x:1001:\n"
    "long:x:1004:\n"
    "staff:x:2001:alice,bob\n"
    "media:x:2002:alice\n"
    "huge:x:3000000001:\n";

// Files-only lookups make the C library read just the bind-mounted fixture files.
const char kNsswitch[] =
    "passwd: files\n"
    "group: files\n"
    "shadow: files\n";

// State of the running sandboxed child.
std::vector<std::string> *transcript = nullptr;
// Stays -1 until MakeSandbox binds it, so DrainLog does nothing before then.
int logSocket = -1;
// Write end of the pipe to the parent, set only in the sandboxed child.
int reportFd = -1;

std::string Join(const Transcript &lines) {
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

// Hands the transcript to the parent and ends the child.
[[noreturn]] void Report(const Transcript &lines, int status) {
  const std::string text = Join(lines);
  size_t done = 0;
  // Loops over partial writes; a failed write exits with 4, which the parent reports as an
  // abnormal status after whatever lines arrived.
  while (done < text.size()) {
    const ssize_t n = write(reportFd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(4);
    done += static_cast<size_t>(n);
  }
  // _exit skips exit handlers, so the forked copy of the test process does not run test-framework
  // teardown.
  _exit(status);
}

[[noreturn]] void SetupFailed(const std::string &what, int error) {
  // Copies what was already noted, so a failure mid-body still shows the events before it.
  Transcript lines = transcript != nullptr ? *transcript : Transcript();
  lines.push_back("sandbox set-up failed: " + what + ": " + strerror(error));
  Report(lines, 3);
}

void Check(bool ok, const std::string &what) {
  if (!ok) SetupFailed(what, errno);
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // Closing flushes first, so a failed buffered write shows in the stream state checked next.
  out.close();
  Check(static_cast<bool>(out), "write " + path);
  Check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void BindOver(const std::string &source, const char *target) {
  Check(mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0,
        std::string("bind-mount over ") + target);
}

// "<35>Dec 14 18:22:28 tag: text" -> "log 35 text"
std::string LogLine(const std::string &datagram) {
  const size_t close = datagram.find('>');
  // Searching from the '>' onward lets the timestamp's colons pass; for "<35>Dec 14 18:22:28 tag:
  // text" close is 3, the priority is "35" and the text after ": " is "text".
  const size_t colon = datagram.find(": ", close == std::string::npos ? 0 : close);
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos ||
      colon == std::string::npos) {
    return "log unparsed " + datagram;
  }
  return "log " + datagram.substr(1, close - 1) + " " + datagram.substr(colon + 2);
}

void DrainLog() {
  if (logSocket < 0 || transcript == nullptr) return;
  // A datagram longer than this buffer is truncated by recv.
  std::vector<char> buffer(65536);
  for (;;) {
    // Non-blocking, so the loop ends as soon as no datagram is queued.
    const ssize_t n = recv(logSocket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    transcript->push_back(LogLine(std::string(buffer.data(), static_cast<size_t>(n))));
  }
}

void MakeSandbox() {
  Check(unshare(CLONE_NEWNS) == 0, "unshare a mount namespace");
  // Private propagation keeps the tmpfs and bind mounts below from reaching the host's namespace.
  Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");
  Check(mount("fixture", "/dev", "tmpfs", 0, "mode=0755") == 0, "mount tmpfs over /dev");
  // The tmpfs hides the host's /dev, so the null device (character 1,3) is made again.
  Check(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod /dev/null");
  // mknod's mode is reduced by the umask, hence the explicit chmod.
  Check(chmod("/dev/null", 0666) == 0, "chmod /dev/null");
  Check(mkdir("/dev/fixture", 0755) == 0, "mkdir /dev/fixture");
  // The scratch directory lies under /dev/fixture, so it must come after it.
  Check(mkdir(kScratch, 0755) == 0, "mkdir scratch");

  WriteFile("/dev/fixture/passwd", kPasswd, 0644);
  WriteFile("/dev/fixture/group", kGroup, 0644);
  WriteFile("/dev/fixture/nsswitch.conf", kNsswitch, 0644);
  BindOver("/dev/fixture/passwd", "/etc/passwd");
  BindOver("/dev/fixture/group", "/etc/group");
  BindOver("/dev/fixture/nsswitch.conf", "/etc/nsswitch.conf");

  // Close-on-exec keeps programs started by Spawn from inheriting the socket.
  logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Check(logSocket >= 0, "make the log socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-filled and one byte is held back, so the path stays terminated.
  strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  Check(bind(logSocket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0,
        "bind /dev/log");
  // Children that have given up root still log.
  Check(chmod("/dev/log", 0666) == 0, "chmod /dev/log");
}

// Reads `fd` to its end and closes it.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // Reaches end of file only once every write end of the pipe is closed.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The wait status of `pid`, -1 when it cannot be had.
int WaitFor(pid_t pid) {
  int status = 0;
  // Retries after signals; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Transcript Split(const std::string &text) {
  Transcript lines;
  std::istringstream in(text);
  // getline drops each newline, undoing Join; a last line without one is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// The entry points at the caller's name and at string literals, so the name must outlive it.
passwd Entry(const char *name, uid_t uid, gid_t gid) {
  passwd entry{};
  entry.pw_name = const_cast<char *>(name);
  entry.pw_passwd = const_cast<char *>("x");
  entry.pw_uid = uid;
  entry.pw_gid = gid;
  entry.pw_gecos = const_cast<char *>("");
  entry.pw_dir = const_cast<char *>("/");
  entry.pw_shell = const_cast<char *>("/bin/sh");
  return entry;
}

std::string ErrnoName(int error) {
  // Returns null for an unknown value, which falls back to the number.
  const char *name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

void Transcribe(const std::string &line) {
  // Outside a running sandboxed child, such as in a process started by Spawn, notes go nowhere.
  if (transcript == nullptr) return;
  DrainLog();
  transcript->push_back(line);
}

void Child::Result(int result) {
  // errno is saved before Transcribe, whose work can change it.
  savedErrno_ = errno;
  Transcribe("result " + std::to_string(result));
}

void Child::Errno() { Transcribe("errno " + ErrnoName(savedErrno_)); }

void Child::Note(const std::string &line) { Transcribe(line); }

void Child::Ids() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  Check(getresuid(&ruid, &euid, &suid) == 0, "getresuid");
  Check(getresgid(&rgid, &egid, &sgid) == 0, "getresgid");
  Transcribe("uids " + std::to_string(ruid) + " " + std::to_string(euid) + " " + std::to_string(suid));
  Transcribe("gids " + std::to_string(rgid) + " " + std::to_string(egid) + " " + std::to_string(sgid));
}

void Child::Groups() {
  const int count = getgroups(0, nullptr);
  Check(count >= 0, "getgroups");
  std::vector<gid_t> groups(static_cast<size_t>(count));
  Check(getgroups(count, groups.data()) == count, "getgroups");
  std::sort(groups.begin(), groups.end());
  std::string line = "groups";
  for (gid_t group : groups) line += " " + std::to_string(group);
  Transcribe(line);
}

void Child::BecomeEffective(uid_t uid, gid_t gid) {
  // Group first while the effective uid is still root; the __real_ calls skip the seams' recording
  // and armed failures, so set-up stays out of the transcript.
  Check(__real_setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0, "setresgid");
  Check(__real_setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0, "setresuid");
}

void Child::AddLongUser() {
  std::ofstream out("/dev/fixture/passwd", std::ios::app);
  // Makes the line far longer than the default lookup buffer; the group file already has group
  // 1004.
  out << "long:x:1004:1004:" << std::string(20000, 'g') << ":/home/long:/bin/sh\n";
  out.close();
  Check(static_cast<bool>(out), "add the long entry");
}

void Child::SetGroups(const std::vector<gid_t> &groups) {
  Check(setgroups(groups.size(), groups.data()) == 0, "setgroups");
}

void Child::Become(uid_t uid, gid_t rgid, gid_t egid, gid_t sgid, const std::vector<gid_t> &groups) {
  // Groups, then gids, then uids: each later step gives up privilege the earlier ones need.
  SetGroups(groups);
  Check(__real_setresgid(rgid, egid, sgid) == 0, "setresgid");
  Check(__real_setresuid(uid, uid, uid) == 0, "setresuid");
}

void Child::DropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  Check(syscall(SYS_capget, &header, data) == 0, "capget");
  // For capability 33 this is word 1, bit 1 << 1; clearing permitted too keeps it from being
  // raised again.
  const unsigned bit = 1u << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  Check(syscall(SYS_capset, &header, data) == 0, "capset");
}

void Child::MakeFile(const std::string &path, uid_t uid, gid_t gid, const std::string &source) {
  std::string content;
  // With no source the file is empty.
  if (!source.empty()) {
    std::ifstream in(source, std::ios::binary);
    Check(static_cast<bool>(in), "read " + source);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  WriteFile(path, content, 0755);
  Check(chown(path.c_str(), uid, gid) == 0, "chown " + path);
  Check(chmod(path.c_str(), 0755) == 0, "chmod " + path);
}

void Child::MakeSymlink(const std::string &path, const std::string &target, uid_t uid, gid_t gid) {
  Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
  // lchown changes the link itself, not its target.
  Check(lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
}

void Child::CheckLeaks() {
#if defined(__SANITIZE_ADDRESS__)
  // The leak check stops the process's threads with ptrace, which the kernel
  // allows only a process whose ids all agree (or root) and that is dumpable,
  // which an id change undoes. Take effective root back where the real ids
  // allow it, then make the process dumpable again.
  (void)__real_setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
  (void)__real_setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  Check(prctl(PR_SET_DUMPABLE, 1) == 0, "make the process dumpable");
  // A nonzero return means unreachable blocks were found.
  if (__lsan_do_recoverable_leak_check() != 0) Transcribe("leak");
#endif
}

void Child::Spawn(const std::function<void()> &start) {
  int output[2];
  // Close-on-exec leaves the started program only the copy that dup2 places on standard output.
  Check(pipe2(output, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    // Leave the log socket and the transcript to the sandboxed child.
    SetRecording(false);
    transcript = nullptr;
    if (dup2(output[1], STDOUT_FILENO) < 0) _exit(125);
    start();
    // Status 126 marks a start that returned without exec or _exit; 125 marks a failed dup2.
    _exit(126);
  }
  // Closing the parent's write end lets ReadAll see end of file once the process ends.
  close(output[1]);
  // Reading before waiting keeps a process that fills the pipe from blocking forever.
  const std::string text = ReadAll(output[0]);
  const int status = WaitFor(pid);
  for (const std::string &line : Split(text)) Transcribe("out " + line);
  Transcribe(WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit " + std::to_string(WEXITSTATUS(status)));
}

Transcript RunSandboxed(const std::function<void(Child &)> &body) {
  int channel[2];
  // Failures before the fork come back as a one-line transcript.
  if (pipe2(channel, O_CLOEXEC) != 0) return {std::string("pipe: ") + strerror(errno)};
  const pid_t pid = fork();
  if (pid < 0) return {std::string("fork: ") + strerror(errno)};

  if (pid == 0) {
    close(channel[0]);
    reportFd = channel[1];
    MakeSandbox();
    Transcript lines;
    transcript = &lines;
    Child child;
    // Requests are recorded only while the body runs, not during sandbox set-up.
    SetRecording(true);
    body(child);
    SetRecording(false);
    // Collects log datagrams sent after the body's last note.
    DrainLog();
    Report(lines, 0);
  }

  close(channel[1]);
  const std::string text = ReadAll(channel[0]);
  const int status = WaitFor(pid);
  Transcript lines = Split(text);
  if (WIFSIGNALED(status)) {
    lines.push_back("child killed by signal " + std::to_string(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    lines.push_back("child exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return lines;
}

const std::string &SandboxUnavailableReason() {
  // Computed once per process; an empty body gives an empty transcript, so any first line
  // describes why the sandbox failed.
  static const std::string reason = [] {
    const Transcript probe = RunSandboxed([](Child &) {});
    return probe.empty() ? std::string() : "cannot make a sandbox here: " + probe.front();
  }();
  return reason;
}

}  // namespace credtest
