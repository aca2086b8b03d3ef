// libFuzzer target: the canonical JSON reader and writer.
//
// The first input byte picks what the rest is read as: one of the six ledger records
// (decodeJSON, then encode / decode again: the second encoding equals the first, the
// records are equal, and the canonical bytes read back to themselves, indented too), or
// a free-form value (json::parse, encodeFreeForm, indent), a stream prefix
// (json::parseFirst), or raw bytes for indent. Any violated property aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/records.h"
#include "fuzz_support.h"

using namespace kestrel;
using kestrel::fuzz::require;

namespace {

template <class T>
void recordRoundTrip(std::string_view bytes) {
  T first;
  if (decodeJSON(bytes, first)) return;
  const std::string canonical = encode(first);

  T second;
  Error err = decodeJSON(canonical, second);
  require(!err, "record: its own encoding does not decode", canonical);
  require(second == first, "record: decode(encode(r)) != r", canonical);
  // Canonical bytes read back to themselves: encode(decode(x)) == x.
  require(encode(second) == canonical, "record: encode(decode(canonical)) != canonical", canonical);

  // Files hold the indented form: it reads as the same record.
  T third;
  const std::string pretty = json::indent(canonical);
  require(!decodeJSON(pretty, third), "record: indented encoding does not decode", pretty);
  require(third == first, "record: indented encoding decodes to another record", pretty);
}

void freeForm(std::string_view bytes) {
  Result<json::Value> v = json::parse(bytes);
  if (v.err) return;
  const std::string canonical = json::encodeFreeForm(v.value);
  Result<json::Value> again = json::parse(canonical);
  require(!again.err, "free form: its encoding does not parse", canonical);
  require(json::encodeFreeForm(again.value) == canonical, "free form: encoding is not stable", canonical);

  const std::string pretty = json::indent(canonical);
  Result<json::Value> fromPretty = json::parse(pretty);
  require(!fromPretty.err, "free form: indented encoding does not parse", pretty);
  require(json::encodeFreeForm(fromPretty.value) == canonical, "free form: indented encoding reads differently",
          pretty);
}

void streamPrefix(std::string_view bytes) {
  size_t consumed = 0;
  Result<json::Value> v = json::parseFirst(bytes, &consumed);
  if (v.err) {
    // A whole-buffer read of the same bytes cannot succeed where the stream read failed.
    require(!json::parse(bytes).ok(), "parseFirst failed where parse succeeds", bytes);
    return;
  }
  require(consumed <= bytes.size(), "parseFirst consumed more than it was given");
  Result<json::Value> whole = json::parse(bytes.substr(0, consumed));
  require(!whole.err, "the prefix parseFirst consumed does not parse whole", bytes.substr(0, consumed));
  require(json::encodeFreeForm(whole.value) == json::encodeFreeForm(v.value),
          "parseFirst and parse read the prefix differently", bytes.substr(0, consumed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view bytes = in.rest();
  switch (mode % 9) {
    case 0: recordRoundTrip<Output>(bytes); break;
    case 1: recordRoundTrip<Input>(bytes); break;
    case 2: recordRoundTrip<Transaction>(bytes); break;
    case 3: recordRoundTrip<Block>(bytes); break;
    case 4: recordRoundTrip<UTXO>(bytes); break;
    case 5: recordRoundTrip<AvailableUTXO>(bytes); break;
    case 6: freeForm(bytes); break;
    case 7: streamPrefix(bytes); break;
    case 8: {
      // indent() is meant for canonical bytes (checked above); on any other bytes it
      // must still stay within its buffers.
      (void)json::indent(bytes);
      break;
    }
  }
  return 0;
}
