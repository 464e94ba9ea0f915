#pragma once

#include "core/JsonIo.h"
#include "sandbox/ApiError.h"

#include <httplib.h>

#include <string>

namespace sandbox {

// Small pieces every route file shares: JSON answers, Graph-shaped errors, raw target parts.

void send_json(httplib::Response& res, int status, const core::Json& body);
core::Json graph_error_body(const std::string& code, const std::string& message);
void send_api_error(httplib::Response& res, const ApiError& error);

// The request target's path and query exactly as sent (not decoded).
std::string raw_path(const httplib::Request& req);
std::string raw_query(const httplib::Request& req);

// The body as a JSON object; ApiError 415 without a JSON content type, 400 when malformed.
core::Json read_json_body(const httplib::Request& req);
// application/x-www-form-urlencoded fields of the body.
std::multimap<std::string, std::string> read_form(const httplib::Request& req);
// Fields of a query string or form body ("+" is a blank); broken escapes are skipped.
std::multimap<std::string, std::string> parse_query(const std::string& text);

std::string html_escape(const std::string& text);

} // namespace sandbox
