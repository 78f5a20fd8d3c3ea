#pragma once
// The one-pass reading of a request line: the request object's members are taken as the parser
// meets them, and only id and params become JSON values.
#include <optional>
#include <string_view>

namespace vaxo {

struct JsonRpcRequest;

// The request of `text` when the text is a plain one: one JSON object of jsonrpc (string), id,
// method (string) and optionally params, each once, nested at most kMaxJsonDepth levels, with no
// number beyond the double range, no NUL byte and no leading byte-order mark. Anything else answers none, and the full reader decides: what
// this answers, that reader answers too.
std::optional<JsonRpcRequest> read_plain_request(std::string_view text);

}  // namespace vaxo
