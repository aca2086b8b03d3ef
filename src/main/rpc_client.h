// The control API client of the send and status commands: one HTTP exchange with an
// optional JSON body, its JSON answer read into a destination the caller supplies.
// Thread-safe; every call uses its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/json.h"
#include "consensus/records.h"

namespace kestrel {

inline constexpr std::chrono::milliseconds kRPCClientTimeout{8000};
inline constexpr size_t kRPCReplyLimit = 12582912;  // success bodies
inline constexpr size_t kRPCErrorTextLimit = 8192;  // error texts

// Fills the caller's record from the first JSON value of a success answer.
using JSONDestination = std::function<Error(const json::Value&)>;

// Sends `method` to `url` with the canonical JSON `body` when given (as
// "Content-Type: application/json"), all within `timeout` (connecting, sending, waiting
// and reading). A 2xx answer: its first JSON value (read through 12 MiB) goes to `into`.
// Any other status: "RPC rejected (%s): %s" with the status line's code and reason and
// at most 8,192 bytes of the body, trimmed. Transport failures as the client reports them,
// followed by what to try where the failure suggests it (no node at the endpoint, a P2P
// port instead of the control API, an endpoint that is not HOST:PORT, no answer in time).
//
// Kinds: kUnsupported when the server lacks what was asked - status 404, 405 or 501, or a
// 2xx answer that is not JSON or not what `into` reads (the reader's or into's text);
// kTimeout when no answer came in time; kUnknown for other transport failures and every
// other refusal, such as 400 for a request the node turned down.
Error httpJSON(std::string_view method, const std::string& url, const std::optional<std::string>& body,
               const JSONDestination& into, std::chrono::milliseconds timeout = kRPCClientTimeout);

// The base URL of a node's control API from an --rpc value: "http://" and the HOST:PORT
// given, which may itself be written as http://HOST:PORT (with or without a final "/").
// Another scheme, or a path, fails with a text that says to give HOST:PORT.
Result<std::string> rpcBaseURL(std::string_view endpoint);

// Destinations: any value as it arrived; a list of spendable outputs; a text-to-text map.
// Each keeps what it filled before a type error.
JSONDestination intoValue(json::Value& out);
JSONDestination intoUTXOs(std::vector<AvailableUTXO>& out);
JSONDestination intoTextMap(std::map<std::string, std::string>& out);

// Removes leading and trailing white space (ASCII and Unicode White_Space) from UTF-8 text.
std::string_view trimSpace(std::string_view text);

}  // namespace kestrel
