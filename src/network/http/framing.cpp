// Request framing over httplib's own header parser, so the server reads ahead exactly the
// bytes the worker's parser then consumes.
#include "network/http/framing.h"

#include <httplib.h>

#include <cstdint>
#include <string>

#include "base/strings.h"

// Debian's cpp-httplib is a compiled library whose header leaves out the request header
// parser that the library exports and uses itself; declared here as it is defined there.
namespace httplib::detail {
bool read_headers(Stream& strm, Headers& headers);
}  // namespace httplib::detail

namespace kestrel {

size_t headerEnd(std::string_view bytes) {
  size_t at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

const char* framingProblem(const httplib::Request& req, int* status) {
  *status = 400;
  const size_t lengths = req.get_header_value_count("Content-Length");
  const bool encoded = req.has_header("Transfer-Encoding");
  if (encoded) {
    if (lengths > 0) return "http: both Content-Length and Transfer-Encoding";
    if (req.get_header_value_count("Transfer-Encoding") != 1 ||
        asciiLower(trimAsciiSpace(req.get_header_value("Transfer-Encoding"))) != "chunked") {
      *status = 501;
      return "http: unsupported transfer encoding";
    }
    return nullptr;
  }
  std::string first;
  for (size_t i = 0; i < lengths; ++i) {
    const std::string value(trimAsciiSpace(req.get_header_value("Content-Length", i)));
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
      return "http: invalid Content-Length";
    }
    if (i == 0) first = value;
    if (value != first) return "http: conflicting Content-Length";
  }
  return nullptr;
}

const char* headProblem(std::string_view bytes, size_t headerEnd) {
  // httplib skips a header line that ends in a bare LF and would end the header at the
  // first empty CRLF line after it, before the end found here: the bytes between would be
  // taken for a request of their own. Every line ends in CRLF, and no CR stands alone.
  const std::string_view whole = bytes.substr(0, headerEnd);
  for (size_t i = 0; i < whole.size(); ++i) {
    if ((whole[i] == '\n' && (i == 0 || whole[i - 1] != '\r')) ||
        (whole[i] == '\r' && (i + 1 == whole.size() || whole[i + 1] != '\n'))) {
      return "http: header line not ended by CRLF";
    }
  }
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  // Words as httplib splits them: runs of spaces separate, and none is empty.
  std::string_view words[3];
  size_t count = 0;
  for (size_t at = 0; at < line.size();) {
    const size_t space = line.find(' ', at);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    if (end > at) {
      if (count == 3) return "http: malformed request line";
      words[count++] = line.substr(at, end - at);
    }
    at = end + 1;
  }
  if (count != 3) return "http: malformed request line";
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  bool known = false;
  for (std::string_view m : kMethods) known = known || words[0] == m;
  if (!known) return "http: unknown method";
  if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return "http: unsupported protocol version";
  httplib::detail::BufferStream in;
  in.write(bytes.data(), headerEnd);
  char buf[2048];
  httplib::detail::stream_line_reader requestLine(in, buf, sizeof buf);
  httplib::Headers headers;
  if (!requestLine.getline() || !httplib::detail::read_headers(in, headers)) return "http: malformed header";
  return nullptr;
}

size_t requestSize(std::string_view bytes, size_t headerEnd, size_t bodyLimit) {
  httplib::detail::BufferStream in;
  in.write(bytes.data(), headerEnd);
  char line[2048];
  httplib::detail::stream_line_reader requestLine(in, line, sizeof line);
  httplib::Request req;
  if (!requestLine.getline() || !httplib::detail::read_headers(in, req.headers)) return headerEnd;
  int status = 0;
  if (framingProblem(req, &status) || req.has_header("Transfer-Encoding") || !req.has_header("Content-Length") ||
      req.get_header_value("Expect") == "100-continue") {
    return headerEnd;
  }
  const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
  return length > bodyLimit ? headerEnd : headerEnd + static_cast<size_t>(length);
}

size_t requestNeeds(std::string_view bytes, size_t bodyLimit) {
  const size_t end = headerEnd(bytes);
  if (end == 0 || end > kMaxHeaderBytes + 4) return 0;
  return requestSize(bytes, end, bodyLimit);
}

}  // namespace kestrel
