#include "os/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>

namespace tovi::os {
namespace {

using namespace std::chrono_literals;

ChildOptions sh(std::string script) {
  ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

std::string read_all(ChildProcess& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = child.read_stdout(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

bool reaped(pid_t pid) {
  // A zombie still has /proc/<pid>; a reaped process does not.
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(ChildProcess, PipesStdinToStdoutAndReportsTheExitCode) {
  auto child = ChildProcess::spawn(sh("cat; exit 3"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->id());
  ASSERT_TRUE(child->write_stdin(std::string("line one\nline \0two\n", 19)));
  child->close_stdin();
  EXPECT_EQ(read_all(*child), std::string("line one\nline \0two\n", 19));
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(child->id());  // reaped: no pid any more
  EXPECT_EQ(child->wait(), 3);
}

TEST(ChildProcess, GetsExactlyTheGivenEnvironmentWorkingFolderAndArguments) {
  ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "pwd; /usr/bin/env; printf '<%s>' \"$@\"", "argv0", "a b", "", "$(x)"};
  o.env = {"ONLY=this", "SystemRoot=C:\\Windows"};
  o.cwd = "/tmp";
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  std::istringstream out(read_all(*child));
  EXPECT_EQ(child->wait(), 0);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "/tmp");
  EXPECT_EQ(lines[4], "<a b><><$(x)>");
  // sh adds PWD itself; nothing of ours leaks (no HOME, no PATH).
  std::sort(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(std::vector(lines.begin() + 1, lines.end() - 1),
            (std::vector<std::string>{"ONLY=this", "PWD=/tmp", "SystemRoot=C:\\Windows"}));
}

TEST(ChildProcess, StderrGoesToNullOrToItsPipe) {
  auto quiet = ChildProcess::spawn(sh("echo out; echo err >&2"));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->stderr_pipe());
  EXPECT_EQ(read_all(*quiet), "out\n");
  EXPECT_EQ(quiet->wait(), 0);

  auto o = sh("echo err >&2");
  o.pipe_stderr = true;
  o.pipe_stdin = false;
  auto loud = ChildProcess::spawn(o);
  ASSERT_TRUE(loud);
  EXPECT_FALSE(loud->stdin_pipe());
  char buf[16];
  auto n = read_some(loud->stderr_pipe().get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "err\n");
  EXPECT_EQ(loud->wait(), 0);
}

TEST(ChildProcess, InheritsNoOtherDescriptorAndNoIgnoredSignal) {
  // A descriptor opened without O_CLOEXEC, as a careless library would.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto child = ChildProcess::spawn(sh("ls /proc/$$/fd; grep SigIgn /proc/$$/status"));
  std::signal(SIGPIPE, old);
  ::close(leaky);
  ASSERT_TRUE(child);
  std::string out = read_all(*child);
  EXPECT_EQ(child->wait(), 0);
  // The shell's own descriptors only (ls's directory descriptor is in its own process).
  auto sig = out.find("SigIgn:\t");
  ASSERT_NE(sig, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, sig), "0\n1\n2\n");
  // No standard signal ignored (glibc keeps its two internal real-time signals, 32
  // and 33, ignored across posix_spawn; they are not ours to hand on).
  auto ignored = std::stoull(out.substr(sig + 8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << out;
}

TEST(ChildProcess, SpawnErrorsCarryTheSystemError) {
  ChildOptions missing;
  missing.program = "/nonexistent/tovi-model-worker";
  auto a = ChildProcess::spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), std::errc::no_such_file_or_directory);

  ChildOptions relative;
  relative.program = "sh";  // never looked up in PATH
  auto b = ChildProcess::spawn(relative);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), std::errc::invalid_argument);

  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent-folder";
  auto c = ChildProcess::spawn(bad_cwd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, KillGivesSignalExitCodeAndWaitForTimesOut) {
  auto child = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  ASSERT_TRUE(child->kill());
  auto done = child->wait_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 128 + SIGKILL);

  auto term = ChildProcess::spawn(sh("kill -TERM $$"));
  ASSERT_TRUE(term);
  EXPECT_EQ(term->wait(), 128 + SIGTERM);
}

TEST(ChildProcess, DropKillsAndReapsOnlyItsOwnProcess) {
  // `other` ends by itself and must still be there for its own wait: dropping
  // `victim` may not reap it.
  auto other = ChildProcess::spawn(sh("exit 5"));
  ASSERT_TRUE(other);
  pid_t victim_pid;
  {
    auto victim = ChildProcess::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(victim);
    victim_pid = *victim->id();
    std::this_thread::sleep_for(100ms);  // `other` has ended by now
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!reaped(victim_pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reaped(victim_pid));
  EXPECT_EQ(other->wait(), 5);

  // Moving hands the process over; the moved-from object owns nothing.
  auto first = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(first);
  pid_t pid = *first->id();
  ChildProcess second = std::move(*first);
  EXPECT_FALSE(first->id());
  EXPECT_EQ(second.id(), pid);
  ASSERT_TRUE(second.kill());
  EXPECT_EQ(second.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, WritingToAnEndedChildFailsWithBrokenPipe) {
  auto old = std::signal(SIGPIPE, SIG_IGN);  // as the program does
  auto child = ChildProcess::spawn(sh("exit 0"));
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(), 0);
  auto written = child->write_stdin(std::string(1 << 20, 'x'));
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace tovi::os
