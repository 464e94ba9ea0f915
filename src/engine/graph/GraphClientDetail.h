#pragma once

// Pieces of the Graph client's files that only they share: reading an answer and naming its
// failure.

#include "core/JsonIo.h"
#include "engine/graph/Expected.h"
#include "engine/graph/HttpTransport.h"

#include <string>

namespace graph::detail {

// "scheme://host[:port]/" of an address: continuation links are followed only to it, so that
// the token goes only to the service it was issued for.
std::string origin_of(const std::string& url);

// The failure of an answer that was not the accepted one: prefix + status + body, Graph's
// error code and Retry-After; without an answer, the transport's own text (UNANSWERED when the
// request went out).
GraphError status_error(const std::string& prefix, const HttpResponse& res);

// The JSON body of an accepted answer, or the JSON reader's error.
Expected<core::Json> parse_body(const HttpResponse& res);

} // namespace graph::detail
