/*
 * Checks the single-instance guard across real processes: the tests start a probe program, read
 * the role and hand-over lines it prints, and compare them with the launches they made. A Probe
 * owns one child and reads its output within a time bound, so a silent child shows up as a marker
 * text and not as a hung test. The fixture gives every test a fresh folder for the lock and socket
 * files. Where a state would pass too quickly in a real instance, the test plays that side itself
 * with flock and a raw Unix socket.
 */
#include "framework/gtk/instance_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "os/child_process.h"
#include "support/hex_text.h"
#include "support/temp_dir.h"

namespace tovi::framework {
namespace {

namespace fs = std::filesystem;
using os::ChildOptions;
using os::ChildProcess;
using test::hex_text;
using namespace std::chrono_literals;

// Also the stem of the lock and socket file names, which the tests build themselves and which must
// match the guard's.
constexpr const char* id = "com.example.tovi.desktop.client.app";

// One probe process and its output, read line by line with a bound.
class Probe {
 public:
  // The folder and identifier become the probe's first two arguments and extra follows them. A
  // probe that cannot start throws, which fails the test at once.
  Probe(const fs::path& folder, const std::string& identifier, std::vector<std::string> extra = {},
        fs::path cwd = "/", int handovers = 1) {
    ChildOptions o;
    o.program = SINGLE_INSTANCE_PROBE;
    o.args = {folder.string(), identifier};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"PROBE_HANDOVERS=" + std::to_string(handovers)};
    o.cwd = cwd;
    o.pipe_stdin = false;
    auto child = ChildProcess::spawn(o);
    if (!child) throw std::runtime_error("cannot start the probe: " + child.error().message());
    child_.emplace(std::move(*child));
  }

  // Returns the next line without its newline. Bytes after it stay in buffer_, so two lines that
  // arrive in one read come out in two calls. "<timed out>" and "<eof>" stand in for a line, and
  // comparisons with an expected line then fail with a readable text.
  std::string line(std::chrono::milliseconds bound = 5s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      // Recomputed on every pass, so a line arriving in pieces shares one bound and does not
      // restart it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timed out>";
      pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto n = child_->read_stdout(buf, sizeof buf);
      if (!n || *n == 0) return "<eof>";
      buffer_.append(buf, *n);
    }
  }

  // An error from the wait gives an empty optional, which equals none of the expected codes.
  std::optional<int> exit_code(std::chrono::milliseconds bound = 5s) {
    auto code = child_->wait_for(bound);
    return code ? *code : std::nullopt;
  }
  ChildProcess& process() { return *child_; }

 private:
  std::optional<ChildProcess> child_;
  std::string buffer_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  test::TempDir temp_{"single-instance"};
  // Initialized from temp_, so it has to stay declared after it.
  const fs::path dir_ = temp_.path();
  // Not created here: the guard makes it, and tests that place files in it beforehand create it
  // themselves.
  const fs::path runtime_ = dir_ / "runtime";
};

TEST_F(SingleInstanceTest, SecondLaunchesHandOverTheirCommandLineAndEndWithZero) {
  // Two hand-overs, because both the second and the third launch below must reach this same
  // process before it ends.
  Probe primary(runtime_, id, {}, "/", /*handovers=*/2);
  ASSERT_EQ(primary.line(), "role=primary");
  // The folder is made private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path cwd = dir_ / "somewhere else";
  fs::create_directories(cwd);
  // An empty argument, bytes that are not UTF-8 and a newline must all arrive unchanged. The probe
  // prints them in hex, so the newline cannot split its output line.
  std::vector<std::string> args = {"--flag", "a b", "", "\xff\xfe not utf-8", "line\nbreak", "tovi://deep/link?x=1"};
  Probe second(runtime_, id, args, cwd);
  EXPECT_EQ(second.line(), "role=handed_over");
  EXPECT_EQ(second.exit_code(), 0);

  // The whole command line is handed over, so the program, folder and identifier come before the
  // extra arguments.
  std::string expected_args = hex_text(SINGLE_INSTANCE_PROBE) + "," + hex_text(runtime_.string()) + "," + hex_text(id) + ",";
  for (const auto& a : args) expected_args += hex_text(a) + ",";
  EXPECT_EQ(primary.line(), "handover main_thread=1 cwd=" + hex_text(cwd.string()) + " args=" + expected_args);

  // The instance keeps serving.
  Probe third(runtime_, id);
  EXPECT_EQ(third.line(), "role=handed_over");
  EXPECT_EQ(third.exit_code(), 0);
  // The third probe starts in "/", which is 2f in hex. rfind with position 0 tests for a prefix.
  EXPECT_EQ(primary.line().rfind("handover main_thread=1 cwd=2f args=", 0), 0u);
  EXPECT_EQ(primary.exit_code(), 0);
}

TEST_F(SingleInstanceTest, AnInstanceThatHoldsTheLockButCannotBeReachedIsLeftAlone) {
  fs::create_directories(runtime_);
  // A holder of the lock with no listener, as an instance still starting would be; and
  // a socket file nobody listens on.
  int lock = ::open((runtime_ / (std::string(id) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // The lock belongs to this open file description, so another process that opens the file finds
  // it taken until the descriptor is closed.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // The round without a socket file has to come first, since the second round leaves one behind.
  for (bool stale_socket : {false, true}) {
    SCOPED_TRACE(stale_socket ? "stale socket file" : "no socket file");
    if (stale_socket) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = (runtime_ / (std::string(id) + ".sock")).string();
      std::strcpy(addr.sun_path, path.c_str());
      // Binding creates the file and closing the socket does not remove it, so connecting to it is
      // refused.
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
    }
    Probe probe(runtime_, id);
    EXPECT_EQ(probe.line(), "role=unguarded");
    EXPECT_EQ(probe.exit_code(), 0);
  }
  ::close(lock);
}

// The first instance takes the lock before its socket listens: a second launch in that
// window keeps trying for a moment instead of starting a second instance at once.
TEST_F(SingleInstanceTest, ALaunchWhileTheInstanceIsStillStartingHandsOverOnceItListens) {
  fs::create_directories(runtime_);
  int lock = ::open((runtime_ / (std::string(id) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  Probe second(runtime_, id, {"late"});
  std::this_thread::sleep_for(600ms);  // its first attempts find nobody listening
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (runtime_ / (std::string(id) + ".sock")).string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections are refused until this call, even though bind has already created the file.
  ASSERT_EQ(::listen(s, 4), 0);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  std::string message;
  char buf[4096];
  // Reads until the sender shuts down its writing side, which marks the end of the message.
  for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(message.find("late"), std::string::npos);
  // The launch is still waiting for this reply, and reports handed_over once it has it.
  ASSERT_EQ(::send(c, "ok", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(second.line(), "role=handed_over");
  EXPECT_EQ(second.exit_code(), 0);
  ::close(c);
  ::close(s);
  ::close(lock);
}

TEST_F(SingleInstanceTest, ACrashedInstanceLeavesNothingThatBlocksTheNext) {
  {
    Probe crashed(runtime_, id);
    ASSERT_EQ(crashed.line(), "role=primary");
    ASSERT_TRUE(crashed.process().kill());
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(crashed.exit_code(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(runtime_ / (std::string(id) + ".sock")));  // left behind
  Probe next(runtime_, id);
  // The kernel drops a dead process's lock, so the leftover socket file alone must not keep this
  // launch from becoming the primary.
  ASSERT_EQ(next.line(), "role=primary");
  Probe second(runtime_, id);
  EXPECT_EQ(second.line(), "role=handed_over");
  EXPECT_EQ(next.line().rfind("handover ", 0), 0u);
  EXPECT_EQ(next.exit_code(), 0);
  // A primary that ends normally removes its socket.
  EXPECT_FALSE(fs::exists(runtime_ / (std::string(id) + ".sock")));
}

TEST_F(SingleInstanceTest, IdentifiersAreSeparateScopes) {
  Probe a(runtime_, id);
  ASSERT_EQ(a.line(), "role=primary");
  // The first identifier is a prefix of this one, so only a comparison of the whole name keeps
  // them apart.
  Probe b(runtime_, std::string(id) + "2");
  EXPECT_EQ(b.line(), "role=primary");
  // Neither gets a hand-over, so both would otherwise run on until the probe's own time limit.
  a.process().kill();
  b.process().kill();
}

TEST_F(SingleInstanceTest, StrangersAndStalledPeersDoNotBlockAHandOver) {
  Probe primary(runtime_, id);
  ASSERT_EQ(primary.line(), "role=primary");
  std::string path = (runtime_ / (std::string(id) + ".sock")).string();
  // Opens a plain connection to the primary and hands the descriptor to the caller, who closes it
  // at the end of the test.
  auto connect_raw = [&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  };
  // Junk, and a message of the right shape with the wrong magic: both dropped.
  int junk = connect_raw();
  ASSERT_EQ(::send(junk, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  ::shutdown(junk, SHUT_WR);
  int wrong = connect_raw();
  // The length is given because the text contains zero bytes; without it the string would stop
  // after its first 15 characters.
  std::string forged("tovi-handover-0\0/\0x\0", 20);
  ASSERT_EQ(::send(wrong, forged.data(), forged.size(), MSG_NOSIGNAL), ssize_t(forged.size()));
  ::shutdown(wrong, SHUT_WR);
  // A peer that connects and never sends.
  int stalled = connect_raw();

  Probe second(runtime_, id, {"real"});
  EXPECT_EQ(second.line(), "role=handed_over");
  // The primary prints a line for each hand-over, so the real one coming first shows that the junk
  // and the forged message produced none.
  std::string got = primary.line();
  EXPECT_NE(got.find(hex_text("real")), std::string::npos) << got;
  EXPECT_EQ(primary.exit_code(), 0);
  // Closed only now, so that the stalled peer stays connected throughout the hand-over.
  for (int s : {junk, wrong, stalled}) ::close(s);
}

TEST_F(SingleInstanceTest, WorksInAFolderWhosePathIsTooLongForASocketAddress) {
  // A Unix socket address on Linux holds 108 bytes of path, so a folder of at least 200 cannot fit
  // even before the file name is added.
  fs::path deep = runtime_;
  while (deep.string().size() < 200) deep /= "a-long-folder-name";
  Probe primary(deep, id);
  ASSERT_EQ(primary.line(), "role=primary");
  Probe second(deep, id);
  EXPECT_EQ(second.line(), "role=handed_over");
  EXPECT_EQ(primary.line().rfind("handover ", 0), 0u);
  EXPECT_EQ(primary.exit_code(), 0);
}

TEST(SingleInstance, RefusesAnIdentifierThatIsNotAFileName) {
  // The identifier becomes part of file names, so an empty one, the parent folder and one with a
  // separator are refused.
  for (const char* bad : {"", "..", "a/b"}) {
    auto guard = gtk::SingleInstance::acquire("/tmp", bad, {}, "", {});
    EXPECT_FALSE(guard) << bad;
  }
}

}  // namespace
}  // namespace tovi::framework
