/*
 * Answers the sandbox's control requests, which set up and inspect the simulated service instead
 * of acting as Graph. handle splits the path, drops its first segment and dispatches on the next
 * segment together with the HTTP method. The handlers work on the shared state: identity settings
 * and tokens, the mailbox model, fault and chaos injection, and the request log. Every answer is
 * JSON with status 200, and every refusal is thrown as an ApiError for the dispatcher to answer.
 * Nothing is cached here, so each request reads and changes state_ directly.
 */
#include "sandbox/ControlApi.h"
#include "sandbox/GraphApi.h"

#include "core/Config.h"
#include "sandbox/Encoding.h"
#include "sandbox/HttpHelpers.h"

namespace sandbox {

namespace {

// An empty body counts as an empty object, so a POST without parameters works; any other body must
// parse as a JSON object.
core::Json body_or_empty(const httplib::Request& req)
{
    if (req.body.empty()) {
        return core::Json::object();
    }
    auto parsed = core::parse_json(req.body);
    if (!parsed.value || !parsed.value->is_object()) {
        throw ApiError(400, "BadRequest", "The body must be a JSON object.");
    }
    return std::move(*parsed.value);
}

// Builds the JSON shape of the identity settings; the settings route adds max_request_bytes to it.
core::Json settings_json(IdentityService::Settings& s)
{
    core::Json out = core::Json::object();
    out["signed_in_user"] = s.signed_in_user;
    out["tenant_id"] = s.tenant_id;
    out["client_id"] = s.client_id;
    out["device_code_interval"] = s.device_code_interval;
    out["device_code_lifetime"] = s.device_code_lifetime;
    out["access_token_lifetime"] = s.access_token_lifetime;
    out["auto_approve"] = s.auto_approve;
    return out;
}

} // namespace

void ControlApi::handle(const httplib::Request& req, httplib::Response& res)
{
    const auto parsed = split_path(raw_path(req));
    // The path needs at least two segments: the first one, which is dropped, and the control name.
    if (!parsed || parsed->size() < 2) {
        throw ApiError(404, "NotFound", "Unknown control path.");
    }
    const std::vector<std::string> seg(parsed->begin() + 1, parsed->end());
    const std::string& method = req.method;
    const std::string& what = seg[0];
    // The body is parsed before dispatch, so even a GET whose body is not a JSON object gets a
    // 400.
    const core::Json body = body_or_empty(req);
    auto ok = [&](const core::Json& out) { send_json(res, 200, out); };

    if (what == "health" && method == "GET") {
        core::Json out = core::Json::object();
        out["ok"] = true;
        out["base_url"] = state_.base_url;
        out["graph_url"] = state_.base_url + "/v1.0";
        out["login_url"] = state_.base_url;
        return ok(out);
    }
    if (what == "seed" && method == "POST") {
        state_.seed(body);
        return ok(settings_json(state_.identity.settings()));
    }
    if (what == "reset" && method == "POST") {
        // Restores the default seed, clears the faults and the log, turns chaos off with a rate of
        // 0 and restores the Graph request size limit.
        state_.seed_default();
        state_.faults.clear();
        state_.faults.set_chaos(core::Json{{"rate", 0}});
        state_.log.clear();
        state_.max_request_bytes.store(GraphApi::MAX_REQUEST_BYTES);
        return ok(settings_json(state_.identity.settings()));
    }
    if (what == "settings") {
        auto& s = state_.identity.settings();
        if (method == "POST") {
            if (const core::Json* user = core::find_key(body, "signed_in_user")) {
                const std::string address = user->is_string() ? user->get<std::string>() : std::string();
                // The address is looked up as given, and the lower-case form is stored.
                if (state_.model.find_mailbox(address) == nullptr) {
                    throw ApiError(400, "BadRequest", "signed_in_user must be one of the mailboxes.");
                }
                s.signed_in_user = lower_ascii(address);
            }
            if (const core::Json* v = core::find_key(body, "auto_approve")) {
                s.auto_approve = core::truthy(*v);
            }
            // A value that is not a string is ignored rather than refused, unlike the numeric
            // settings below; the key's name selects which field is written.
            for (const char* key : {"tenant_id", "client_id"}) {
                if (const core::Json* v = core::find_key(body, key); v != nullptr && v->is_string()) {
                    (std::string(key) == "tenant_id" ? s.tenant_id : s.client_id) = v->get<std::string>();
                }
            }
            // Each pair binds a body key to the field it sets, so one range check serves all
            // three.
            for (auto [key, target] : {std::pair{"device_code_interval", &s.device_code_interval},
                                       std::pair{"device_code_lifetime", &s.device_code_lifetime},
                                       std::pair{"access_token_lifetime", &s.access_token_lifetime}}) {
                if (const core::Json* v = core::find_key(body, key)) {
                    const auto n = core::as_whole_number(*v);
                    // The accepted range is 0 to 864000 seconds, that is, up to ten days; 900 sets
                    // a 15-minute value, while -1 is refused.
                    if (!n || *n < 0 || *n > 864000) {
                        throw ApiError(400, "BadRequest", std::string(key) + " must be a whole number of seconds.");
                    }
                    *target = static_cast<int>(*n);
                }
            }
            if (const core::Json* v = core::find_key(body, "max_request_bytes")) {
                const auto n = core::as_whole_number(*v);
                // The minimum is 1024 with no upper bound; reset restores
                // GraphApi::MAX_REQUEST_BYTES.
                if (!n || *n < 1024) {
                    throw ApiError(400, "BadRequest", "max_request_bytes must be a whole number of at least 1024.");
                }
                state_.max_request_bytes.store(static_cast<std::size_t>(*n));
            }
        } else if (method != "GET") {
            // Any method other than GET or POST is refused; a POST falls through and reports the
            // updated values.
            throw ApiError(405, "MethodNotAllowed", "GET or POST.");
        }
        core::Json out = settings_json(s);
        out["max_request_bytes"] = state_.max_request_bytes.load();
        return ok(out);
    }
    if (what == "mailboxes") {
        // GET without an address lists every mailbox as a short summary; with an address, the
        // branch below returns a full dump.
        if (seg.size() == 1 && method == "GET") {
            core::Json out = core::Json::array();
            for (Mailbox* m : state_.model.mailboxes()) {
                core::Json item = core::Json::object();
                item["address"] = m->address;
                item["display_name"] = m->user["displayName"];
                item["shared"] = m->shared;
                item["send_as"] = m->send_as;
                out.push_back(item);
            }
            return ok(out);
        }
        if (seg.size() == 1 && method == "POST") {
            Mailbox& m = state_.model.add_mailbox(body);
            // The new mailbox's dump comes back with no folder filter and without message content.
            return ok(state_.mailbox_dump(m.address, "", false));
        }
        if (seg.size() == 2 && method == "GET") {
            // content is on for any value except "0".
            const bool content = req.has_param("content") && req.get_param_value("content") != "0";
            const std::string folder = req.has_param("folder") ? req.get_param_value("folder") : std::string();
            return ok(state_.mailbox_dump(seg[1], folder, content));
        }
    }
    if (what == "folders" && method == "POST" && seg.size() == 1) {
        Mailbox* mailbox = state_.model.find_mailbox(core::read_text(body, "mailbox"));
        if (mailbox == nullptr) {
            throw ApiError(404, "ErrorInvalidUser", "Unknown mailbox.");
        }
        const std::string parent_path = core::read_text(body, "parent");
        // The parent is found by its folder path; with no parent given, the folder goes under the
        // mailbox root.
        const Folder* parent = parent_path.empty() ? nullptr : state_.model.find_folder_by_path(*mailbox, parent_path);
        if (!parent_path.empty() && parent == nullptr) {
            throw ApiError(404, "ErrorItemNotFound", "No folder " + parent_path + ".");
        }
        Folder& f = state_.model.create_folder(*mailbox, parent != nullptr ? parent->id : mailbox->root_id,
                                               core::read_text(body, "display_name"));
        core::Json out = state_.model.folder_json(*mailbox, f);
        out["path"] = state_.model.folder_path(*mailbox, f);
        return ok(out);
    }
    if (what == "messages" && method == "POST" && seg.size() == 1) {
        return ok(state_.add_message(body));
    }
    if (what == "forward" && method == "POST" && seg.size() == 1) {
        return ok(state_.forward_as_member(body));
    }
    if (what == "outbound" && method == "GET") {
        core::Json out = core::Json::array();
        for (const auto& m : state_.model.outbound()) {
            out.push_back(m);
        }
        return ok(out);
    }
    if (what == "tokens" && method == "POST") {
        if (seg.size() == 1) {
            // The user defaults to the signed-in user and is lower-cased before the lookup.
            const std::string user = lower_ascii(core::read_text(body, "user", state_.identity.settings().signed_in_user));
            if (state_.model.find_mailbox(user) == nullptr) {
                throw ApiError(400, "BadRequest", "Unknown user " + user + ".");
            }
            std::optional<int> lifetime;
            if (const core::Json* v = core::find_key(body, "lifetime")) {
                const auto n = core::as_whole_number(*v);
                // The range runs from -86400 to 864000 seconds, minus one day to ten days; without
                // the key, the lifetime is left to issue.
                if (!n || *n < -86400 || *n > 864000) {
                    throw ApiError(400, "BadRequest", "lifetime must be a whole number of seconds.");
                }
                lifetime = static_cast<int>(*n);
            }
            // Client id from the body, else the configured one, else a fixed default id.
            const std::string client_id =
                core::read_text(body, "client_id",
                                state_.identity.settings().client_id.empty() ? "00000000-0000-0000-0000-000000000000"
                                                                              : state_.identity.settings().client_id);
            const std::string scope =
                core::read_text(body, "scope", "https://graph.microsoft.com/.default openid profile offline_access");
            return ok(state_.identity.issue(user, client_id, core::read_text(body, "tenant", "organizations"), scope,
                                            state_.base_url, lifetime));
        }
        if (seg.size() == 2 && seg[1] == "revoke") {
            core::Json out = core::Json::object();
            // access_tokens defaults to false when the body leaves it out.
            out["revoked"] = state_.identity.revoke(core::read_text(body, "user"), core::read_flag(body, "access_tokens", false));
            return ok(out);
        }
        if (seg.size() == 2 && seg[1] == "expire") {
            core::Json out = core::Json::object();
            out["expired"] = state_.identity.expire_access_tokens(core::read_text(body, "user"));
            return ok(out);
        }
    }
    if (what == "device-codes") {
        if (seg.size() == 1 && method == "GET") {
            return ok(state_.identity.device_codes());
        }
        if (seg.size() == 2 && method == "POST" && (seg[1] == "approve" || seg[1] == "decline" || seg[1] == "expire")) {
            const std::string user = core::read_text(body, "user");
            // user may be left out; when it is given, it must be a known mailbox.
            if (!user.empty() && state_.model.find_mailbox(user) == nullptr) {
                throw ApiError(400, "BadRequest", "Unknown user " + user + ".");
            }
            // seg[1] names the action, one of the three checked above.
            const auto result = state_.identity.resolve_device_code(seg[1], core::read_text(body, "user_code"), user);
            if (!result) {
                throw ApiError(404, "NotFound", "No pending device code matches.");
            }
            return ok(*result);
        }
    }
    if (what == "failures") {
        if (method == "POST") {
            return ok(state_.faults.add(body));
        }
        if (method == "GET") {
            return ok(state_.faults.list());
        }
        if (method == "DELETE") {
            state_.faults.clear();
            return ok(core::Json::object());
        }
    }
    if (what == "chaos") {
        if (method == "POST") {
            return ok(state_.faults.set_chaos(body));
        }
        if (method == "GET") {
            return ok(state_.faults.chaos_report());
        }
        if (method == "DELETE") {
            return ok(state_.faults.set_chaos(core::Json{{"rate", 0}}));
        }
    }
    if (what == "requests") {
        if (method == "GET") {
            // Defaults to 0 when the parameter is absent; a value that stoull cannot parse is
            // answered with 400.
            std::uint64_t since = 0;
            if (req.has_param("since")) {
                try {
                    since = std::stoull(req.get_param_value("since"));
                } catch (const std::exception&) {
                    throw ApiError(400, "BadRequest", "since must be a number.");
                }
            }
            return ok(state_.log.since(since));
        }
        if (method == "DELETE") {
            state_.log.clear();
            return ok(core::Json::object());
        }
    }
    // Also reached for known names with an unsupported method or segment count, such as PUT on
    // mailboxes.
    throw ApiError(404, "NotFound", "Unknown control request " + method + " " + raw_path(req) + ".");
}

} // namespace sandbox
