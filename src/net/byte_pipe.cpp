#include "net/byte_pipe.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tovi::net {

// The writer's pending wait: resumes it once, on its own executor.
struct BytePipe::Waiter {
  std::uint64_t id = 0;
  std::function<void(std::error_code)> resume;
};

std::shared_ptr<BytePipe> BytePipe::create(std::size_t capacity) {
  // A capacity of 0 becomes 1, since the index arithmetic divides by the buffer size and a writer
  // could never find room.
  return std::shared_ptr<BytePipe>(new BytePipe(capacity == 0 ? 1 : capacity));
}

BytePipe::BytePipe(std::size_t capacity) : buffer_(capacity) {}

void BytePipe::wake_reader(std::unique_lock<std::mutex>& lock) {
  if (!reader_waiting_ || !wake_) return;
  // Cleared before the call, so one empty read leads to at most one wake. The callback is copied
  // and runs unlocked because it may call read_some, which takes this non-recursive mutex.
  reader_waiting_ = false;
  auto wake = wake_;
  lock.unlock();
  wake();
  lock.lock();
}

void BytePipe::wake_writer(std::unique_lock<std::mutex>& lock, std::error_code ec) {
  // Whoever takes the waiter out first resumes it; a read, an abort and a cancellation can
  // therefore never complete the same wait twice.
  auto waiter = std::exchange(waiter_, nullptr);
  if (!waiter) return;
  lock.unlock();
  waiter->resume(ec);
  lock.lock();
}

asio::awaitable<std::error_code> BytePipe::wait_for_room() {
  auto self = shared_from_this();
  auto initiate = [self](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
    auto waiter = std::make_shared<Waiter>();
    waiter->resume = [shared, work](std::error_code ec) {
      asio::post(work->get_executor(), [shared, work, ec]() mutable { (*shared)(ec); });
    };

    std::unique_lock lock(self->mutex_);
    bool ready = self->buffer_.size() - self->held_ >= self->resume_room() || self->closed_ || self->aborted_ ||
                 self->reader_gone_;
    if (ready) {
      lock.unlock();
      waiter->resume({});
      return;
    }
    waiter->id = ++self->next_waiter_;
    self->waiter_ = waiter;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<BytePipe>(self), id = waiter->id](asio::cancellation_type) {
        auto pipe = weak.lock();
        if (!pipe) return;
        std::unique_lock lock(pipe->mutex_);
        if (pipe->waiter_ && pipe->waiter_->id == id) pipe->wake_writer(lock, asio::error::operation_aborted);
      });
    }
  };
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiate), token);
  co_return ec;
}

asio::awaitable<tl::expected<std::size_t, std::error_code>> BytePipe::write_some(std::string_view bytes) {
  const std::error_code broken = std::make_error_code(std::errc::broken_pipe);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (closed_ || aborted_ || reader_gone_) co_return tl::unexpected(broken);
      if (bytes.empty()) co_return std::size_t{0};
      const std::size_t room = buffer_.size() - held_;
      if (room > 0) {
        const std::size_t take = std::min(room, bytes.size());
        // With 8 slots, head_ 6 and held_ 1, writing 4 bytes puts 1 at index 7 and the other 3 at
        // index 0.
        std::size_t tail = (head_ + held_) % buffer_.size();
        std::size_t first = std::min(take, buffer_.size() - tail);
        std::memcpy(buffer_.data() + tail, bytes.data(), first);
        std::memcpy(buffer_.data(), bytes.data() + first, take - first);
        held_ += take;
        wake_reader(lock);
        co_return take;
      }
    }
    // Reached only after the block released the mutex, as suspending with it held would block the
    // reader. The caller's bytes must stay valid across this wait.
    std::error_code waited = co_await wait_for_room();
    if (waited) co_return tl::unexpected(waited);
  }
}

asio::awaitable<tl::expected<void, std::error_code>> BytePipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = co_await write_some(bytes);
    if (!written) co_return tl::unexpected(written.error());
    if (*written == 0) co_return tl::unexpected(std::make_error_code(std::errc::broken_pipe));
    bytes.remove_prefix(*written);
  }
  co_return tl::expected<void, std::error_code>{};
}

void BytePipe::close() {
  std::unique_lock lock(mutex_);
  if (closed_ || aborted_) return;
  closed_ = true;
  wake_reader(lock);
}

void BytePipe::abort() {
  std::unique_lock lock(mutex_);
  if (aborted_) return;
  aborted_ = true;
  // Emptied even after close(), so unread bytes are lost and the reader sees the abort instead of
  // a normal end.
  held_ = 0;
  wake_reader(lock);
  wake_writer(lock, std::make_error_code(std::errc::broken_pipe));
}

BytePipe::Read BytePipe::read_some(char* out, std::size_t max) {
  std::unique_lock lock(mutex_);
  if (aborted_) return {0, State::aborted};
  if (held_ == 0) {
    if (closed_) return {0, State::ended};
    reader_waiting_ = true;
    return {0, State::empty};
  }
  const std::size_t take = std::min(max, held_);
  std::size_t first = std::min(take, buffer_.size() - head_);
  std::memcpy(out, buffer_.data() + head_, first);
  std::memcpy(out + first, buffer_.data(), take - first);
  head_ = (head_ + take) % buffer_.size();
  held_ -= take;
  // Waking the writer for every chunk would cost a switch per chunk; a quarter of the pipe
  // lets it write a few of them in one go.
  if (take > 0 && buffer_.size() - held_ >= resume_room()) wake_writer(lock, {});
  return {take, State::bytes};
}

void BytePipe::on_readable(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void BytePipe::close_reader() {
  std::unique_lock lock(mutex_);
  reader_gone_ = true;
  wake_ = nullptr;
  wake_writer(lock, std::make_error_code(std::errc::broken_pipe));
}

}  // namespace tovi::net
