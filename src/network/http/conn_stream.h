// One accepted HTTP connection as httplib's request parser reads and writes it, with a
// read deadline (idle, header or whole request) and a write deadline that every call
// honours, and the bytes already read ahead (a request header at least, and its body when
// the poller read that too) served before the socket.
//
//   ConnStream stream(fd, std::move(buffered));
//   stream.setReadDeadline(start + headerTimeout);
//   stream.setWriteDeadline(deadlineAfter(writeTimeout));
//   server.process_request(stream, ...);
//   if (!stream.writeError().empty()) logf("%s", stream.writeError().c_str());
//
// Ownership and lifetime: the stream borrows the descriptor; its owner closes it after the
// stream is gone. Used only inside the HTTP server (it includes httplib.h).
//
// Thread safety: a stream belongs to one thread.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/deadline.h"

namespace kestrel {

// Waits for `events` on fd until the deadline; true when ready (or hung up).
bool waitForEvents(int fd, short events, SteadyTime deadline);

class ConnStream : public httplib::Stream {
 public:
  // `buffered`: bytes of the connection already read (a request header at least, and its
  // body when the poller read that too).
  ConnStream(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {}

  void setReadDeadline(SteadyTime d) { readDeadline_ = d; }
  void setWriteDeadline(SteadyTime d) { writeDeadline_ = d; }
  bool buffered() const { return pos_ < buf_.size(); }
  // The bytes read from the socket and not yet consumed.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Replaces the buffer with bytes read from the socket meanwhile (none left unconsumed).
  void refill(std::string bytes) {
    buf_ = std::move(bytes);
    pos_ = 0;
  }
  // The bytes read from the socket and not yet consumed (the start of the next request).
  std::string takeBuffered();
  // Consumes up to n of the pending bytes (a body nobody reads).
  void skip(size_t n) { pos_ += std::min(n, buf_.size() - pos_); }
  const std::string& writeError() const { return writeError_; }
  void clearWriteError() { writeError_.clear(); }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  void noteWriteError(const char* what) {
    if (writeError_.empty()) writeError_ = std::string("write: ") + what;
  }

  static constexpr size_t kChunk = 8192;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  SteadyTime readDeadline_ = SteadyClock::now(), writeDeadline_ = SteadyClock::now();
  std::string writeError_;
};

}  // namespace kestrel
