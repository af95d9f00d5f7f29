// What both forms of the child-process facility share: the line splitter, the bounded event
// stream and the threads that read the two output pipes and wait for the process.
#include "platform/child.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/child_os.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace platform {

namespace detail {

// One slot between the producers (two readers, one waiter) and the one receiver. A reader waits
// while the slot is full; once the stream is sealed (the waiter's last event is on its way) or
// the receiver has gone, lines are dropped at once.
class ChildChannel {
 public:
  // A reader's line; dropped when the stream is sealed or the receiver gone.
  void push(ChildEvent event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_ || sealed_ || receiver_gone_; });
    if (sealed_ || receiver_gone_) {
      return;
    }
    slot_ = std::move(event);
    changed_.notify_all();
  }

  // A reader has reached the end of its pipe and pushed its last line.
  void reader_done() {
    std::lock_guard lock(mutex_);
    ++readers_done_;
    changed_.notify_all();
  }

  // Waits until both readers are done, or until `deadline` when one is given.
  void wait_for_readers(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto done = [&] { return readers_done_ == 2; };
    if (deadline) {
      changed_.wait_until(lock, *deadline, done);
    } else {
      changed_.wait(lock, done);
    }
  }

  // The waiter's last event (none: the stream just ends): no line is taken from here on, and
  // the stream ends once the receiver has taken it.
  void seal(std::optional<ChildEvent> last) {
    std::unique_lock lock(mutex_);
    sealed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !slot_ || receiver_gone_; });
    if (last && !receiver_gone_) {
      slot_ = std::move(last);
    }
    ended_ = true;
    changed_.notify_all();
  }

  std::optional<ChildEvent> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value() || ended_; });
    if (!slot_) {
      return std::nullopt;
    }
    std::optional<ChildEvent> event = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return event;
  }

  void receiver_gone() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    slot_.reset();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ChildEvent> slot_;
  int readers_done_ = 0;
  bool sealed_ = false;
  bool ended_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

namespace {

using detail::ChildChannel;

// The waiter: the run ends when the process does. What the pipes still hold then is delivered
// until both reach their end, for CHILD_OUTPUT_GRACE at most, since a process the child started
// may hold them open for as long as it likes.
void wait_for_end(const std::shared_ptr<ChildChannel>& channel,
                  const std::shared_ptr<os::ChildProcess>& process) {
  auto ended = os::wait_process(*process);
  if (!ended) {
    // Not knowing whether the process ended, the stream waits for the pipes alone.
    channel->wait_for_readers(std::nullopt);
    channel->seal(
        ChildEvent{ChildEvent::Kind::error, "waiting for the process: " + ended.error(), {}, {}});
    return;
  }
  channel->wait_for_readers(std::chrono::steady_clock::now() + CHILD_OUTPUT_GRACE);
  channel->seal(ChildEvent{ChildEvent::Kind::terminated, {}, ended->code, ended->signal});
}

void read_lines(const std::shared_ptr<ChildChannel>& channel, os::PipeHandle pipe,
                ChildEvent::Kind kind) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  char buffer[8192];
  for (;;) {
    auto got = os::read_pipe(pipe, buffer, sizeof buffer);
    if (!got) {
      channel->push({ChildEvent::Kind::error, "reading the output: " + got.error(), {}, {}});
      break;
    }
    if (*got == 0) {
      break;
    }
    splitter.feed(std::string_view(buffer, *got), lines);
    for (std::string& line : lines) {
      channel->push({kind, std::move(line), {}, {}});
    }
    lines.clear();
  }
  if (auto last = splitter.finish()) {
    channel->push({kind, std::move(*last), {}, {}});
  }
  os::close_pipe(pipe);
  channel->reader_done();
}

// Where a piece of a long line that may reach `limit` ends: before a character whose lead byte
// is in the piece and whose last byte would not be (complete or still to come), else at
// `limit`; never at `start`. So the pieces of valid text are valid text, at most three bytes
// shorter than the bound.
std::size_t piece_end(std::string_view bytes, std::size_t start, std::size_t limit) {
  for (std::size_t back = 1; back <= 3 && limit - back > start; ++back) {
    const char byte = bytes[limit - back];
    if (!text::is_utf8_continuation(byte)) {
      return text::utf8_lead_length(byte) > back ? limit - back : limit;
    }
  }
  return limit;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  // What was pending holds no line end (every one found was cut at): only the new bytes are
  // searched, so a long line costs its length once, not once per read.
  const std::size_t clean = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find_first_of("\r\n", std::max(start, clean));
    std::size_t cut = std::string::npos;
    if (end != std::string::npos) {
      cut = end + 1;
      if (pending_[end] == '\r' && end + 1 < pending_.size() && pending_[end + 1] == '\n') {
        cut = end + 2;
      }
    }
    if (cut == std::string::npos || cut - start > max_line_) {
      if (pending_.size() - start >= max_line_) {
        const std::size_t end = piece_end(pending_, start, start + max_line_);
        out.push_back(pending_.substr(start, end - start));
        start = end;
        continue;
      }
      break;
    }
    out.push_back(pending_.substr(start, cut - start));
    start = cut;
  }
  pending_.erase(0, start);
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) {
    return std::nullopt;
  }
  return std::exchange(pending_, {});
}

ChildEvents::ChildEvents(std::shared_ptr<detail::ChildChannel> channel)
    : channel_(std::move(channel)) {}

ChildEvents& ChildEvents::operator=(ChildEvents&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChildEvents::~ChildEvents() {
  release();
}

void ChildEvents::release() noexcept {
  if (channel_) {
    channel_->receiver_gone();
    channel_.reset();
  }
}

std::optional<ChildEvent> ChildEvents::next() {
  if (!channel_) {
    return std::nullopt;
  }
  return channel_->pop();
}

Child::Child(std::shared_ptr<os::ChildProcess> process, std::intptr_t stdin_write)
    : process_(std::move(process)), stdin_write_(stdin_write) {}

Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)),
      stdin_write_(std::exchange(other.stdin_write_, os::NO_PIPE)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (stdin_write_ != os::NO_PIPE) {
      os::close_pipe(stdin_write_);
    }
    process_ = std::move(other.process_);
    stdin_write_ = std::exchange(other.stdin_write_, os::NO_PIPE);
  }
  return *this;
}

Child::~Child() {
  if (stdin_write_ != os::NO_PIPE) {
    os::close_pipe(stdin_write_);
  }
}

std::uint64_t Child::id() const noexcept {
  return process_ ? os::process_id(*process_) : 0;
}

std::expected<void, std::string> Child::kill() {
  if (!process_) {
    return std::unexpected(std::string("no process"));
  }
  return os::kill_process(*process_);
}

std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments) {
  auto started = os::start_process(program, arguments);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  auto channel = std::make_shared<ChildChannel>();
  const std::shared_ptr<os::ChildProcess> process = started->process;
  const os::PipeHandle out = started->stdout_read;
  const os::PipeHandle err = started->stderr_read;
  StartedChild result{Child(process, started->stdin_write), ChildEvents(channel)};

  // The waiter first, so that a process started is always waited for (on POSIX, reaped). A
  // thread that cannot start ends the run: the child is killed, and what was started of the
  // run ends with it, towards a receiver that is gone.
  auto waiting = start_thread("child-wait", [channel, process] { wait_for_end(channel, process); });
  if (!waiting) {
    (void)os::kill_process(*process);
    (void)os::wait_process(*process);
    os::close_pipe(out);
    os::close_pipe(err);
    return std::unexpected("could not start a waiter thread: " + waiting.error());
  }
  auto reading = start_thread(
      "child-stdout", [channel, out] { read_lines(channel, out, ChildEvent::Kind::stdout_line); });
  if (!reading) {
    (void)os::kill_process(*process);
    os::close_pipe(out);
    os::close_pipe(err);
    channel->reader_done();
    channel->reader_done();
    return std::unexpected("could not start a reader thread: " + reading.error());
  }
  reading = start_thread(
      "child-stderr", [channel, err] { read_lines(channel, err, ChildEvent::Kind::stderr_line); });
  if (!reading) {
    (void)os::kill_process(*process);
    os::close_pipe(err);
    channel->reader_done();
    return std::unexpected("could not start a reader thread: " + reading.error());
  }
  return result;
}

}  // namespace platform
