/*
 * Serves the sandbox identity platform's sign-in endpoints and the browser page where a person
 * confirms a device code. handle_oauth checks the path shape, the method and the form content
 * type. It then passes the parsed form to IdentityService::device_code or token and sends back
 * their status and JSON body unchanged. handle_device_login draws the same fixed HTML form on
 * every request. On POST it resolves the entered code through resolve_device_code and shows the
 * outcome as a note under the form.
 */
#include "sandbox/IdentityApi.h"

#include "core/Text.h"
#include "sandbox/Encoding.h"
#include "sandbox/HttpHelpers.h"

#include <cctype>

namespace sandbox {

void IdentityApi::handle_oauth(const httplib::Request& req, httplib::Response& res)
{
    // Segments come from the raw, undecoded path. If split_path cannot split the path, or the
    // result is not four segments shaped as below, the answer is 404 before the method is checked.
    const auto segments = split_path(raw_path(req));
    // {tenant}/oauth2/v2.0/{devicecode|token}
    if (!segments || segments->size() != 4 || (*segments)[1] != "oauth2" || (*segments)[2] != "v2.0") {
        throw ApiError(404, "NotFound", "Unknown sign-in endpoint.");
    }
    if (req.method != "POST") {
        throw ApiError(405, "MethodNotAllowed", "The sign-in endpoints accept POST only.");
    }
    const std::string& tenant = (*segments)[0];
    const std::string& endpoint = (*segments)[3];
    IdentityService::Reply reply;
    // The content type is checked before the endpoint name, so a POST to
    // {tenant}/oauth2/v2.0/other without a form content type gets this 400 rather than 404. This
    // reply copies the service's missing client_id error but has no trace or timestamp fields.
    if (lower_ascii(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0) {
        reply.status = 400;
        reply.body = core::Json::object();
        reply.body["error"] = "invalid_request";
        reply.body["error_description"] = "AADSTS900144: The request body must contain the following parameter: "
                                          "'client_id'.";
        reply.body["error_codes"] = core::Json::array({900144});
    } else if (endpoint == "devicecode") {
        reply = state_.identity.device_code(tenant, read_form(req), state_.base_url);
    } else if (endpoint == "token") {
        reply = state_.identity.token(tenant, read_form(req), state_.base_url);
    } else {
        throw ApiError(404, "NotFound", "Unknown sign-in endpoint.");
    }
    // Every reply from these endpoints, errors included, is marked as not cacheable.
    res.set_header("Cache-Control", "no-store, no-cache");
    send_json(res, reply.status, reply.body);
}

void IdentityApi::handle_device_login(const httplib::Request& req, httplib::Response& res)
{
    std::string note;
    if (req.method == "POST") {
        const auto form = read_form(req);
        const auto code = form.find("user_code");
        const auto decline = form.find("decline");
        // The Decline button posts decline=1, and any non-empty value counts as declining; the
        // Sign in button sends no decline field.
        const bool declining = decline != form.end() && !decline->second.empty();
        std::string user_code = code == form.end() ? std::string() : code->second;
        // Upper-casing does not change matching, because resolve_device_code compares codes
        // lower-cased.
        user_code = core::ascii_upper(user_code);
        // An empty code never reaches the service. The empty user argument makes an approval use
        // the settings' signed_in_user, the same name the success note shows.
        const auto result = user_code.empty()
                                ? std::nullopt
                                : state_.identity.resolve_device_code(declining ? "decline" : "approve", user_code, "");
        // nullopt covers an unknown code as well as a code that is no longer pending or has passed
        // its deadline.
        if (!result) {
            note = "That code is not valid or has expired.";
        } else if (declining) {
            note = "Sign-in declined. You can close this page.";
        } else {
            note = "Signed in as " + state_.identity.settings().signed_in_user + ". You can close this page.";
        }
    }
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sandbox sign-in</title></head>"
                       "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">"
                       "<h1>Sandbox sign-in</h1><p>Enter the code shown by the application.</p>"
                       "<form method=\"post\"><input name=\"user_code\" autofocus autocomplete=\"off\"> "
                       "<button type=\"submit\">Sign in</button> "
                       "<button type=\"submit\" name=\"decline\" value=\"1\">Decline</button></form>";
    if (!note.empty()) {
        // The note is escaped before it goes into the page; the rest of the page is fixed text.
        page += "<p><b>" + html_escape(note) + "</b></p>";
    }
    page += "</body></html>";
    res.status = 200;
    res.set_content(page, "text/html; charset=utf-8");
}

} // namespace sandbox
