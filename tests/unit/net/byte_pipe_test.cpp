/*
 * Tests BytePipe, a bounded byte channel with asio coroutines on the writing side and plain calls
 * that do not wait on the reading side. A writer is suspended while the pipe is full and continues
 * on its io_context after a read has made room, so the tests take turns between reading and
 * running the context. The state that comes with a read tells the reader whether to try again
 * later, to stop after a normal end, or to give up after an abort.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/byte_pipe.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tovi::net::BytePipe;

namespace {

// Returns what was read before the first state other than bytes and leaves that state in last. An
// empty pipe ends the loop too, so this never waits for a writer.
std::string drain(BytePipe& pipe, BytePipe::State& last) {
  std::string out;
  char buffer[1000];
  for (;;) {
    auto read = pipe.read_some(buffer, sizeof buffer);
    last = read.state;
    if (read.state != BytePipe::State::bytes) return out;
    out.append(buffer, read.size);
  }
}

TEST(BytePipeTest, WriterWaitsWhileFullAndGoesOnWhenTheReaderTakesBytes) {
  asio::io_context io;
  auto pipe = BytePipe::create(8);
  std::atomic<int> wakes = 0;
  pipe->on_readable([&] { ++wakes; });
  BytePipe::State last{};
  EXPECT_EQ(drain(*pipe, last), "");
  EXPECT_EQ(last, BytePipe::State::empty);

  bool done = false;
  auto writer = [&]() -> asio::awaitable<void> {
    // Eight of the ten bytes fit, "01234567", so the next write starts at "89" to complete the
    // sequence.
    auto first = co_await pipe->write_some("0123456789");
    EXPECT_EQ(first.value_or(0), 8u);  // no more than the pipe holds
    auto rest = co_await pipe->write_all("89abc");
    EXPECT_TRUE(rest);
    done = true;
  };
  asio::co_spawn(io, writer(), asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(done);  // full: the writer waits
  // The first write into the empty pipe wakes the reader once; the writer waiting on a full pipe
  // adds no further call.
  EXPECT_EQ(wakes, 1);

  std::thread reader([&] {
    std::string got;
    char buffer[3];
    // 13 is the 8 bytes of the first write plus the 5 of the second. A read of size 0 means that
    // the writer has not had its turn yet, hence the short sleep.
    while (got.size() < 13) {
      auto read = pipe->read_some(buffer, sizeof buffer);
      EXPECT_LE(read.size, 3u);
      got.append(buffer, read.size);
      if (read.size == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, "0123456789abc");
  });
  io.restart();
  io.run_for(2s);
  reader.join();
  EXPECT_TRUE(done);
}

TEST(BytePipeTest, CloseEndsAfterTheBytesHeldAbortEndsAtOnce) {
  auto pipe = BytePipe::create();
  asio::io_context io;
  auto write = [&](std::string bytes) -> asio::awaitable<void> { co_await pipe->write_all(bytes); };
  asio::co_spawn(io, write("line\n"), asio::detached);
  io.run();
  pipe->close();
  BytePipe::State last{};
  EXPECT_EQ(drain(*pipe, last), "line\n");
  EXPECT_EQ(last, BytePipe::State::ended);

  auto cut = BytePipe::create();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await cut->write_all("held\n"); }, asio::detached);
  // run() came back because it had no work left, which leaves the context stopped; without
  // restart() the next run() would return without running the writer.
  io.restart();
  io.run();
  cut->abort();
  EXPECT_EQ(drain(*cut, last), "");
  EXPECT_EQ(last, BytePipe::State::aborted);
  cut->close();  // an abort stays an abort
  EXPECT_EQ(drain(*cut, last), "");
  EXPECT_EQ(last, BytePipe::State::aborted);
}

TEST(BytePipeTest, AWaitingWriterFailsWhenAbortedReaderGoneOrCancelled) {
  // 0 aborts the pipe, 1 closes the reader, 2 cancels the writer from outside.
  for (int how = 0; how < 3; ++how) {
    asio::io_context io;
    auto pipe = BytePipe::create(4);
    // Empty while the writer still waits, so "not finished" differs from "finished without an
    // error".
    std::optional<std::error_code> outcome;
    auto writer = [&]() -> asio::awaitable<void> {
      auto written = co_await pipe->write_all("12345678");
      outcome = written ? std::error_code{} : written.error();
    };
    auto timer = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    if (how == 2) {
      // The || operator cancels the side that loses. The timer fires at 50 ms, after the 20 ms run
      // below, so the writer is first seen waiting and then cancelled.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await (writer() || timer()); }, asio::detached);
    } else {
      asio::co_spawn(io, writer(), asio::detached);
    }
    io.run_for(20ms);
    EXPECT_FALSE(outcome);
    if (how == 0) pipe->abort();
    if (how == 1) pipe->close_reader();
    io.restart();
    io.run_for(1s);
    ASSERT_TRUE(outcome) << how;
    EXPECT_TRUE(*outcome) << how;
  }
}


// A writer that found the pipe full is resumed only once a quarter of it is free: a pipe of
// 16 lets it go on after 4 bytes were taken, not after 3.
TEST(BytePipeTest, AWaitingWriterResumesOnlyOnceAQuarterOfThePipeIsFree) {
  struct Case {
    std::size_t first_take;
    std::string then_held;  // what the reader finds once the writer has had its turn
  };
  // The full pipe holds a to p. Taking 3 leaves the 13 bytes d to p; taking 4 leaves e to p, and
  // the writer adds q to t.
  const std::vector<Case> cases = {
      {3, "defghijklmnop"},     // 3 free: the writer still waits
      {4, "efghijklmnopqrst"},  // 4 free: it has written 4 more
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto pipe = BytePipe::create(16);
    ASSERT_EQ(pipe->resume_room(), 4u);
    bool done = false;
    auto writer = [&]() -> asio::awaitable<void> {
      auto written = co_await pipe->write_all("abcdefghijklmnopqrstuvwxyz");
      EXPECT_TRUE(written);
      done = true;
    };
    asio::co_spawn(io, writer(), asio::detached);
    // poll() runs what is ready and returns without waiting, so on this one thread the writer
    // moves exactly at these points.
    io.poll();
    char buffer[32];
    EXPECT_EQ(pipe->read_some(buffer, c.first_take).size, c.first_take);
    io.poll();
    // Empties the pipe. The 10 or 6 letters still to come then fit in one go, so the writer
    // finishes in the next poll.
    auto held = pipe->read_some(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, held.size), c.then_held) << c.first_take;
    io.poll();
    EXPECT_TRUE(done) << c.first_take;
  }
}

}  // namespace
