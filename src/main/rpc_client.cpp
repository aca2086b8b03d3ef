/*
 * Sends one HTTP request to a node's control API through libcurl and turns the answer into a JSON
 * value or an error. httpJSON drives it: libcurl calls onHeader and onBody during the transfer,
 * both fill one Exchange on the caller's stack, and the outcome is then sorted into transport
 * failure, unreadable success or refusal. A success value is handed to a destination function,
 * which the into... helpers build around a caller's variable. The error kind tells callers which
 * case they met, so it matters as much as the text.
 */
#include "main/rpc_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "consensus/codec.h"

namespace kestrel {

namespace {

// Length of a Unicode White_Space character at the start of s, or 0.
size_t leadingSpace(std::string_view s) {
  // Matches raw UTF-8 bytes and checks the size before each longer form, so a character cut off at
  // the end of the text counts as no space. The bytes E2 80 89 (U+2009) give 3.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                           // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of a Unicode White_Space character at the end of s, or 0.
size_t trailingSpace(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes and accepts only a match that fills the whole suffix. For "a"
  // followed by C2 A0, n = 1 sees A0 alone and fails, then n = 2 matches. Without the comparison
  // with n, the suffix " x" would pass on its leading space.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// State of one transfer, shared by the two callbacks and httpJSON. The handle must be set before
// the transfer starts, as onBody asks it for the status code.
struct Exchange {
  CURL* handle = nullptr;
  std::string statusLine;  // the last "HTTP/..." line, e.g. "400 Bad Request"
  std::string body;
  bool success = false;  // status 2xx, known once the body starts
  bool statusKnown = false;
  bool cutShort = false;  // the body went past what is read of it
};

// Called once per header line, with data that has no terminating zero. A later status line
// replaces an earlier one, so an interim 100 answer does not hide the final status. Returning less
// than the full size would make libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->statusLine.assign(rest);
  }
  return size * n;
}

// Collects the body up to a limit that depends on the status, which is read at the first chunk
// because the headers are complete by then.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->statusKnown) {
    long code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
    ex->success = code >= 200 && code <= 299;
    ex->statusKnown = true;
  }
  const size_t limit = ex->success ? kRPCReplyLimit : kRPCErrorTextLimit;
  const size_t total = size * n;
  // Cannot wrap around, since no append takes the body past the limit. With a limit of 10 and 8
  // bytes held, a chunk of 5 adds 2, sets cutShort and stops; a chunk of exactly 2 fits and is
  // accepted.
  const size_t room = limit - ex->body.size();
  ex->body.append(data, std::min(total, room));
  if (total > room) {
    ex->cutShort = true;
    return 0;  // stop reading: nothing past the limit is needed
  }
  return total;
}

// "GET" becomes "Get" for the start of an error text. The casts to unsigned char are needed
// because toupper and tolower are undefined for negative values.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i)
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Used only when no status text was captured; an empty result leaves the bare number.
std::string reasonPhrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// The host:port part of an http URL ("http://127.0.0.1:18445/status" -> "127.0.0.1:18445").
std::string endpointOf(const std::string& url) {
  size_t from = url.find("://");
  from = from == std::string::npos ? 0 : from + 3;
  size_t to = url.find('/', from);
  return url.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// What to try after a transport failure, by the client's failure code; empty when there is
// nothing better to say than the client's own text.
std::string transportHint(CURLcode rc, const std::string& url) {
  const std::string endpoint = endpointOf(url);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "is the node running at " + endpoint +
             "? Start it with 'Kestrel-Core start', or give --rpc the HOST:PORT of its control API";
    case CURLE_GOT_NOTHING:
      return endpoint +
             " closed the connection without an HTTP answer: it looks like a node's P2P port "
             "(--listen), not its control API; give --rpc the node's --rpc endpoint (default 127.0.0.1:18445)";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "--rpc takes HOST:PORT (such as 127.0.0.1:18445) or http://HOST:PORT, not \"" + endpoint + "\"";
    case CURLE_OPERATION_TIMEDOUT:
      return "nothing answered at " + endpoint + " within " + std::to_string(kRPCClientTimeout.count() / 1000) +
             " s: is that a node's control API (--rpc), and is the node busy?";
    default: return "";
  }
}

}  // namespace

Result<std::string> rpcBaseURL(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  std::string_view hostPort = endpoint;
  if (hostPort.substr(0, scheme.size()) == scheme) {
    hostPort.remove_prefix(scheme.size());
    if (!hostPort.empty() && hostPort.back() == '/') hostPort.remove_suffix(1);
  }
  if (hostPort.find("://") != std::string_view::npos || hostPort.find('/') != std::string_view::npos) {
    return Error(ErrorCode::kInvalid, "--rpc " + quote(endpoint) +
                                          ": the control API is plain HTTP at HOST:PORT; give --rpc HOST:PORT "
                                          "(such as 127.0.0.1:18445) or http://HOST:PORT, not another URL");
  }
  return std::string(scheme) + std::string(hostPort);
}

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  // The result is a view into the caller's text, which must outlive it.
  return text;
}

// The destination runs only for a 2xx answer whose body parses, so a transport failure or a
// refusal leaves the caller's variable as it was.
Error httpJSON(std::string_view method, const std::string& url, const std::optional<std::string>& body,
               const JSONDestination& into, std::chrono::milliseconds timeout) {
  static std::once_flag globalInit;
  // libcurl's global setup must come before the first handle; call_once makes threads that arrive
  // together wait until it is done.
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Error("http client: cannot create a request");
  CURL* h = handle.get();
  Exchange ex;
  ex.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string methodText(method);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps the pointers to errbuf, ex, the header list and the body bytes instead of
  // copying them, so all of these must stay valid until the transfer ends.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, connecting included. Zero would mean no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the node is local; never through a proxy
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept:");  // curl's default header, not ours
  // An empty value removes the header; with it, libcurl could hold back a larger body while
  // waiting for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Setting the post fields already makes the request a POST. The explicit size lets the body
    // contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // A POST with a body needs nothing more. Other combinations, such as DELETE or a POST without a
  // body, have their method word set by hand.
  if (methodText == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (methodText != "POST" || !body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const bool success = code >= 200 && code <= 299;
  // A write error with cutShort set is onBody's own stop at the limit, not a failure; the answer
  // is then judged by the bytes kept.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.cutShort)) {
    // After an answer arrived, a failed body read still leaves what did arrive: an error
    // text as it is, a success value if it came whole (stream rule).
    const bool usable = code != 0 && (!success || !json::parseFirst(ex.body).err);
    if (!usable) {
      // The error buffer is usually more specific than the general text for the code, but may be
      // empty.
      std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      const std::string hint = transportHint(rc, url);
      if (!hint.empty()) detail += ": " + hint;
      return Error(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kUnknown,
                   operationName(method) + " " + quote(url) + ": " + detail);
    }
  }

  if (success) {
    // A success answer that is not the value asked for: the reader's or the destination's
    // text, of the kind that tells it apart from a transport failure or a refusal.
    Result<json::Value> v = json::parseFirst(ex.body);
    if (v.err) return Error::wrap(ErrorCode::kUnsupported, v.err.message(), v.err);
    if (Error err = into(v.value)) return Error::wrap(ErrorCode::kUnsupported, err.message(), err);
    return Error();
  }
  std::string status = ex.statusLine;
  if (status.empty()) {
    // Without a status line, 404 gives "404 Not Found" and 501 gives just "501".
    status = std::to_string(code);
    std::string reason = reasonPhrase(code);
    if (!reason.empty()) status += " " + reason;
  }
  // No such route (or not for this method) is told apart from the node's refusal of the request.
  const bool noRoute = code == 404 || code == 405 || code == 501;
  // The trimmed view is copied into a string because %s needs a terminating zero, which a view
  // does not promise.
  return Error(noRoute ? ErrorCode::kUnsupported : ErrorCode::kUnknown,
               strprintf("RPC rejected (%s): %s", status.c_str(), std::string(trimSpace(ex.body)).c_str()));
}

// The function returned holds a reference, so the variable must live until it has been called. The
// same goes for the two below.
JSONDestination intoValue(json::Value& out) {
  return [&out](const json::Value& v) {
    out = v;
    return Error();
  };
}

JSONDestination intoUTXOs(std::vector<AvailableUTXO>& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.type == json::Type::Null) {
      out.clear();
      return Error();
    }
    if (v.type != json::Type::Array)
      return Error(strprintf("json: cannot read %s into a list", json::typeName(v.type)));
    out.clear();
    // A bad item does not stop the loop: it is still appended as far as it was decoded, and the
    // first error is returned at the end. Three items with a bad second one give three entries and
    // that error.
    Error first;
    for (const json::Value& item : v.items) {
      AvailableUTXO u;
      Error err = decodeValue(item, u);
      if (err && !first) first = err;
      out.push_back(std::move(u));
    }
    return first;
  };
}

// Merges into the map: keys missing from the object keep their old text, and a null object changes
// nothing, whereas intoUTXOs empties its list on null.
JSONDestination intoTextMap(std::map<std::string, std::string>& out) {
  return [&out](const json::Value& v) -> Error {
    if (v.type == json::Type::Null) return Error();
    if (v.type != json::Type::Object)
      return Error(strprintf("json: cannot read %s into a map", json::typeName(v.type)));
    json::Decoder d;
    for (const auto& [key, member] : v.members) {
      std::string& slot = out[key];
      // A null member leaves its key present with empty text.
      if (member.type == json::Type::Null) {
        slot.clear();
        continue;
      }
      d.readText(member, slot);
    }
    // One decoder serves all members, so a member that is not text is reported only after the rest
    // have been read.
    return d.error();
  };
}

}  // namespace kestrel
