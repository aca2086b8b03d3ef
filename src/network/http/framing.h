// How the HTTP server finds where a request ends before a worker takes it: the header
// limit, the end of a header, whether a body can be delimited safely, and how many bytes a
// request takes when its body is read ahead.
//
//   const size_t end = headerEnd(bytes);                 // 0 while the header is incomplete
//   const size_t need = requestNeeds(bytes, bodyLimit);  // 0 while it cannot be told
//   if (need != 0 && bytes.size() >= need) { /* whole: serve it from `bytes` */ }
//
// Ownership and lifetime: plain functions over the caller's bytes; nothing is kept.
//
// Thread safety: every function may run on many threads at once.
#pragma once

#include <cstddef>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace kestrel {

// The most header bytes (request line included) a request may carry.
constexpr size_t kMaxHeaderBytes = 65536;

// Where a complete request header ends within `bytes` (just past its blank line), or 0.
size_t headerEnd(std::string_view bytes);

// Why the body of a request cannot be found safely, or null when it can: the body is
// framed by nothing, by Content-Length (every copy the same decimal number of at most 18
// digits) or by Transfer-Encoding "chunked" alone. *status is 501 for a transfer coding
// other than chunked, 400 otherwise.
const char* framingProblem(const httplib::Request& req, int* status);

// Why the whole request header at the start of `bytes` (ending at `headerEnd`) is not a
// request: a line ends otherwise than in CRLF (or holds a lone CR), its first line is not
// "METHOD TARGET HTTP/1.0|1.1" with a method the server parses, or a header line does not
// read; null when it is one. The server answers such a
// header with one 400 and closes: what follows it cannot be trusted to begin a request.
const char* headProblem(std::string_view bytes, size_t headerEnd);

// How many bytes of `bytes`, which begin with a whole request header ending at
// `headerEnd`, are read before a worker takes the request: the header and its body when
// a Content-Length within `bodyLimit` frames it; the header alone when there is no body
// or one that the worker refuses or reads itself (longer than the limit, chunked,
// unframeable, or sent only after "100 Continue"). The header is read with httplib's
// own parser, as the worker reads it.
size_t requestSize(std::string_view bytes, size_t headerEnd, size_t bodyLimit);

// How many bytes the request at the start of `bytes` takes before a worker takes it
// (requestSize), or 0 while its header is incomplete or over the limit.
size_t requestNeeds(std::string_view bytes, size_t bodyLimit);

}  // namespace kestrel
