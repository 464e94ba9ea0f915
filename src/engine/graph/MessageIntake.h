#pragma once

#include "core/JsonIo.h"

#include <string>

namespace graph {

// The flat `RoutedMessage` record of one Graph message of the listing. Never fails on
// missing or oddly typed fields.
core::Json graph_to_sorvanta(const core::Json& msg, const std::string& mailbox);

// Plain text of an HTML body: tags replaced by a blank, white space collapsed, trimmed.
std::string html_to_text(const std::string& html);

} // namespace graph
