#pragma once

// A bounded in-memory byte pipe between an asio task that writes and a reader that must
// never block (libcurl's read callback on the async client's thread).
//
// The writer waits while the pipe is full, and is woken once a quarter of it is free again
// (not for every read); the reader takes what is there, or learns that the pipe is empty,
// ended or aborted. A reader that found it empty is woken through the callback it
// registered once bytes, the end or an abort arrive. Closing ends the stream after the
// bytes already written; aborting ends it at once and drops what is still held, so a body
// read from the pipe is cut off rather than completed.

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovi::net {

class BytePipe : public std::enable_shared_from_this<BytePipe> {
 public:
  static constexpr std::size_t default_capacity = 65536;

  static std::shared_ptr<BytePipe> create(std::size_t capacity = default_capacity);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // --- writer (one asio task) ---

  // Waits until there is room (a quarter of the pipe, once it was full), then takes as many
  // bytes as fit (at least one of a non-empty `bytes`). Fails with broken_pipe once the
  // pipe was closed, aborted or its reader has gone; a cancelled wait fails with
  // operation_aborted.
  asio::awaitable<tl::expected<std::size_t, std::error_code>> write_some(std::string_view bytes);
  // Every byte, waiting as often as needed.
  asio::awaitable<tl::expected<void, std::error_code>> write_all(std::string_view bytes);
  // End of the stream after the bytes already written.
  void close();
  // The stream is cut off: the reader sees `aborted` at once.
  void abort();

  // --- reader (any thread, never blocks) ---

  enum class State { bytes, empty, ended, aborted };
  struct Read {
    std::size_t size = 0;
    State state = State::empty;
  };
  Read read_some(char* out, std::size_t max);
  // Called, without the pipe's lock, each time the pipe becomes readable (bytes, end or
  // abort) after a read found it empty.
  void on_readable(std::function<void()> wake);
  // The reader will read no more: a waiting writer fails with broken_pipe.
  void close_reader();

  std::size_t capacity() const { return buffer_.size(); }
  // The free room that resumes a waiting writer.
  std::size_t resume_room() const { return std::max<std::size_t>(1, buffer_.size() / 4); }

 private:
  explicit BytePipe(std::size_t capacity);

  struct Waiter;
  void wake_reader(std::unique_lock<std::mutex>& lock);
  void wake_writer(std::unique_lock<std::mutex>& lock, std::error_code ec);
  asio::awaitable<std::error_code> wait_for_room();

  std::mutex mutex_;
  std::vector<char> buffer_;
  std::size_t head_ = 0;  // index of the first byte held
  std::size_t held_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  bool reader_gone_ = false;
  bool reader_waiting_ = false;
  std::function<void()> wake_;
  std::shared_ptr<Waiter> waiter_;  // the writer waiting for room, if any
  std::uint64_t next_waiter_ = 0;
};

}  // namespace tovi::net
