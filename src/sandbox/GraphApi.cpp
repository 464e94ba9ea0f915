/*
 * Serves an in-process imitation of the Microsoft Graph v1.0 mail API over httplib. handle drops
 * the leading "v1.0" segment, checks the bearer token, finds the caller's mailbox and passes a
 * Call to Router, which walks the path segments and picks a handler by HTTP method. Handlers read
 * the JSON body, validate it, change state through MailboxModel, then either write a JSON answer
 * carrying "@odata.context" or set a bare status such as 202 or 204; every failure is thrown as an
 * ApiError holding a status, a code and a message. Large attachments take two steps:
 * createUploadSession stores an UploadSession in SandboxState::uploads under a random token, and
 * handle_upload appends PUT fragments in strict order until the size is reached, then attaches the
 * file.
 */
#include "sandbox/GraphApi.h"

#include "core/Config.h"
#include "sandbox/Encoding.h"
#include "sandbox/HttpHelpers.h"
#include "sandbox/ODataQuery.h"

#include <algorithm>

namespace sandbox {

namespace {

// Used as the page size of every ODataQuery built here; send_page takes query.top() as the page
// length.
constexpr std::size_t DEFAULT_PAGE = 10;

// The one 404 used for a missing folder, message, attachment, or the message behind a finished
// upload.
ApiError not_found()
{
    return ApiError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
}

// Used for a path that no route knows; callers pass either the unknown head segment or the last
// segment.
ApiError bad_segment(const std::string& segment)
{
    return ApiError(400, "BadRequest", "Resource not found for the segment '" + segment + "'.");
}

// Used when the path is known but the verb is not accepted there.
ApiError method_not_allowed()
{
    return ApiError(405, "Request_BadRequest", "The HTTP method is not allowed on this resource.");
}

// One request's view: who is calling and which mailbox it addresses.
struct Call
{
    // req and res are references, so a Call must not outlive the handle call that builds it.
    const httplib::Request& req;
    httplib::Response& res;
    // handle has already removed "v1.0", so segments[0] is the "me" or "users" selector.
    std::vector<std::string> segments; // after "v1.0"
    std::string user;                  // the token's user, lower case
    // Null when the token's user has no mailbox. Routes under "me" then fail with 404, and under
    // /users/{x} the check target != me always holds, so only shared mailboxes can be reached.
    Mailbox* me = nullptr;
};

// Binds the state, its model and one Call; route() picks a handler, and each handler either fills
// c_.res or throws ApiError.
class Router
{
public:
    Router(SandboxState& state, Call& call)
        : s_(state)
        , m_(state.model)
        , c_(call)
    {
    }

    // For example, /v1.0/users/bob/messages gives segments [users, bob, messages], so
    // mailbox_routes(bob, 2) runs with "messages" as the head.
    void route()
    {
        const auto& seg = c_.segments;
        if (seg.empty()) {
            throw ApiError(400, "BadRequest", "Invalid request.");
        }
        if (seg[0] == "me") {
            if (c_.me == nullptr) {
                throw ApiError(404, "ErrorInvalidUser", "The requested user '" + c_.user + "' is invalid.");
            }
            if (seg.size() == 1) {
                return user_entity(*c_.me);
            }
            return mailbox_routes(*c_.me, 1);
        }
        // A bare /users/{id} answers with the user entity without the shared check below, so any
        // existing user can be read this way.
        if (seg[0] == "users" && seg.size() >= 2) {
            Mailbox* target = m_.find_mailbox(seg[1]);
            if (seg.size() == 2) {
                if (target == nullptr) {
                    throw ApiError(404, "Request_ResourceNotFound",
                                   "Resource '" + seg[1] +
                                       "' does not exist or one of its queried reference-property objects are not present.");
                }
                return user_entity(*target);
            }
            if (target == nullptr) {
                throw ApiError(404, "ErrorInvalidUser", "The requested user '" + seg[1] + "' is invalid.");
            }
            // A mailbox other than the caller's own is reachable only when it is marked shared;
            // else 403.
            if (target != c_.me && !target->shared) {
                throw ApiError(403, "ErrorAccessDenied", "Access is denied. Check credentials and try again.");
            }
            return mailbox_routes(*target, 2);
        }
        throw bad_segment(seg[0]);
    }

private:
    const std::string& method() const { return c_.req.method; }

    // Builds, for example, base_url + "/v1.0/$metadata#users/$entity".
    std::string context(const std::string& tail) const { return s_.base_url + "/v1.0/$metadata#" + tail; }

    // An entity with its "@odata.context" first, as Graph writes it.
    core::Json entity(const std::string& tail, const core::Json& item) const
    {
        core::Json out = core::Json::object();
        out["@odata.context"] = context(tail);
        // The item's keys are copied after the context, so an item key named "@odata.context"
        // would replace it.
        for (const auto& [k, v] : item.items()) {
            out[k] = v;
        }
        return out;
    }

    void user_entity(Mailbox& mailbox)
    {
        if (method() != "GET") {
            throw method_not_allowed();
        }
        send_json(c_.res, 200, entity("users/$entity", mailbox.user));
    }

    // The caller's own mailbox always passes. Another mailbox has already passed the shared check
    // in route, and here it also needs send_as.
    void require_send_right(const Mailbox& mailbox) const
    {
        if (&mailbox != c_.me && !mailbox.send_as) {
            throw ApiError(403, "ErrorSendAsDenied",
                           "The user account which was used to submit this request does not have the right to send "
                           "mail on behalf of the specified sending account., Cannot submit message.");
        }
    }

    Folder& folder(Mailbox& mailbox, const std::string& key)
    {
        Folder* f = m_.find_folder(mailbox, key);
        // The root folder is treated as missing, so its id cannot be read, listed under or moved
        // into. create_draft passes the key "drafts" here.
        if (f == nullptr || f->id == mailbox.root_id) {
            throw not_found();
        }
        return *f;
    }

    StoredMessage& message(Mailbox& mailbox, const std::string& id)
    {
        StoredMessage* m = m_.find_message(mailbox, id);
        if (m == nullptr) {
            throw not_found();
        }
        return *m;
    }

    // A page of a collection: at most $top items after $skip, with a link to the next page.
    void send_page(const std::vector<core::Json>& items, const ODataQuery& query, const std::string& context_tail)
    {
        core::Json out = core::Json::object();
        out["@odata.context"] = context(context_tail);
        out["value"] = core::Json::array();
        // Example: 25 items with skip 10 and top 10 give end 20, so items 10 to 19 are sent, and a
        // nextLink follows because 20 < 25. A skip past the end gives end = size, no items and no
        // link.
        const std::size_t end = std::min(items.size(), query.skip() + query.top());
        for (std::size_t i = query.skip(); i < end; ++i) {
            out["value"].push_back(query.project(items[i]));
        }
        if (end < items.size()) {
            // The link repeats the raw request path, with a query string that next_page_query
            // builds from end.
            out["@odata.nextLink"] = s_.base_url + raw_path(c_.req) + "?" + query.next_page_query(end);
        }
        send_json(c_.res, 200, out);
    }

    void mailbox_routes(Mailbox& mailbox, std::size_t i)
    {
        const auto& seg = c_.segments;
        // Keeps seg[i] in range; the error then names the last segment.
        if (i >= seg.size()) {
            throw bad_segment(seg.back());
        }
        const std::string& head = seg[i];
        // Segments after head: for [me, mailFolders, inbox, messages] with i = 1, head is
        // mailFolders and rest is 2.
        const std::size_t rest = seg.size() - i - 1;
        if (head == "mailFolders") {
            if (rest == 0) {
                if (method() != "GET") {
                    throw method_not_allowed();
                }
                return list_folders(mailbox, mailbox.root_id);
            }
            // The folder is resolved before the tail is checked, so an unknown folder gives 404
            // even when the tail is invalid too.
            Folder& f = folder(mailbox, seg[i + 1]);
            if (rest == 1) {
                if (method() != "GET") {
                    throw method_not_allowed();
                }
                return send_json(c_.res, 200,
                                 entity("users('" + mailbox.address + "')/mailFolders/$entity", m_.folder_json(mailbox, f)));
            }
            if (rest == 2 && seg[i + 2] == "childFolders") {
                if (method() == "GET") {
                    return list_folders(mailbox, f.id);
                }
                if (method() == "POST") {
                    const core::Json body = read_json_body(c_.req);
                    const std::string tail = "users('" + mailbox.address + "')/mailFolders('" + f.id +
                                             "')/childFolders/$entity";
                    // The new folder gets the body's displayName and f as its parent; the answer
                    // is 201 with the folder's JSON.
                    Folder& created = m_.create_folder(mailbox, f.id, core::read_text(body, "displayName"));
                    return send_json(c_.res, 201, entity(tail, m_.folder_json(mailbox, created)));
                }
                throw method_not_allowed();
            }
            if (rest == 2 && seg[i + 2] == "messages") {
                if (method() == "GET") {
                    return list_messages(mailbox, &f);
                }
                if (method() == "POST") {
                    return create_draft(mailbox, f);
                }
                throw method_not_allowed();
            }
            throw bad_segment(seg.back());
        }
        if (head == "messages") {
            if (rest == 0) {
                if (method() == "GET") {
                    return list_messages(mailbox, nullptr);
                }
                if (method() == "POST") {
                    // POST to the messages collection always creates the draft in the folder that
                    // the key "drafts" resolves to.
                    return create_draft(mailbox, folder(mailbox, "drafts"));
                }
                throw method_not_allowed();
            }
            // The id is not looked up here. GET, PATCH and the actions check it through message(),
            // while DELETE hands it straight to the model.
            const std::string& id = seg[i + 1];
            if (rest == 1) {
                if (method() == "GET") {
                    return get_message(mailbox, message(mailbox, id));
                }
                if (method() == "PATCH") {
                    return patch_message(mailbox, message(mailbox, id));
                }
                if (method() == "DELETE") {
                    m_.delete_message(mailbox, id);
                    c_.res.status = 204;
                    return;
                }
                throw method_not_allowed();
            }
            // Safe to index, since rest is neither 0 nor 1 here, so rest >= 2.
            const std::string& action = seg[i + 2];
            if (rest == 2 && action == "move" && method() == "POST") {
                return move(mailbox, id);
            }
            if (rest == 2 && action == "forward" && method() == "POST") {
                return forward(mailbox, message(mailbox, id));
            }
            if (rest == 2 && action == "send" && method() == "POST") {
                return send_draft(mailbox, id);
            }
            if (action == "attachments") {
                // The message is looked up before the verb and count checks, so a missing message
                // gives 404 on every attachments path.
                StoredMessage& m = message(mailbox, id);
                if (rest == 2 && method() == "GET") {
                    return list_attachments(mailbox, m);
                }
                if (rest == 2 && method() == "POST") {
                    return add_attachment(m);
                }
                if (rest == 3 && seg[i + 3] == "createUploadSession" && method() == "POST") {
                    return create_upload_session(mailbox, m);
                }
                if (rest == 3) {
                    // Any verb reaches attachment_entity, which itself accepts only GET and
                    // DELETE.
                    return attachment_entity(m, seg[i + 3]);
                }
            }
            // A known action with the wrong verb gives 405 rather than the 400 for an unknown
            // segment.
            if (rest == 2 && (action == "move" || action == "forward" || action == "send")) {
                throw method_not_allowed();
            }
            throw bad_segment(seg.back());
        }
        if (head == "sendMail" && rest == 0) {
            if (method() != "POST") {
                throw method_not_allowed();
            }
            return send_mail(mailbox);
        }
        throw bad_segment(head);
    }

    void list_folders(Mailbox& mailbox, const std::string& parent_id)
    {
        // Folders are neither filtered nor sorted here; only paging and projection apply, in the
        // order that child_folders returns them.
        const ODataQuery query(c_.req.params, DEFAULT_PAGE, false);
        std::vector<core::Json> items;
        for (const Folder* f : m_.child_folders(mailbox, parent_id)) {
            items.push_back(m_.folder_json(mailbox, *f));
        }
        send_page(items, query, "users('" + mailbox.address + "')/mailFolders");
    }

    void list_messages(Mailbox& mailbox, const Folder* f)
    {
        const ODataQuery query(c_.req.params, DEFAULT_PAGE, true);
        // Pointers into mailbox.messages stay valid because nothing changes the map during this
        // call; each message's seq is passed to query.sort together with its data.
        std::vector<std::pair<const core::Json*, std::uint64_t>> selected;
        for (auto& [id, m] : mailbox.messages) {
            // A null folder lists the messages of every folder in the mailbox.
            if ((f == nullptr || m.folder_id == f->id) && query.matches(m.data)) {
                selected.emplace_back(&m.data, m.seq);
            }
        }
        query.sort(selected);
        std::vector<core::Json> items;
        items.reserve(selected.size());
        for (const auto& [data, seq] : selected) {
            items.push_back(*data);
        }
        send_page(items, query, "users('" + mailbox.address + "')/messages");
    }

    void get_message(Mailbox& mailbox, StoredMessage& m)
    {
        // A single message still goes through query.project, so query options on the request apply
        // to it.
        const ODataQuery query(c_.req.params, DEFAULT_PAGE, true);
        send_json(c_.res, 200, entity("users('" + mailbox.address + "')/messages/$entity", query.project(m.data)));
    }

    void check_if_match(const StoredMessage& m) const
    {
        const std::string wanted = c_.req.get_header_value("If-Match");
        // No header, or "*", skips the check; any other value must equal the stored "@odata.etag"
        // exactly, and a stale value gives 412.
        if (!wanted.empty() && wanted != "*" && wanted != core::read_text(m.data, "@odata.etag")) {
            throw ApiError(412, "ErrorIrresolvableConflict",
                           "The send or update operation could not be performed because the change key passed in the "
                           "request does not match the current change key for the item.");
        }
    }

    void patch_message(Mailbox& mailbox, StoredMessage& m)
    {
        // The body is parsed before If-Match is checked, so a bad body gives its own error before
        // any 412.
        const core::Json body = read_json_body(c_.req);
        check_if_match(m);
        const bool draft = core::read_flag(m.data, "isDraft", false);
        // Every key is validated into updates before any is written, so one bad key leaves the
        // message unchanged.
        core::Json updates = core::Json::object();
        for (const auto& [key, value] : body.items()) {
            if (key == "subject" && (value.is_string() || value.is_null())) {
                // A null subject is stored as an empty string.
                updates[key] = value.is_null() ? core::Json("") : value;
            } else if (key == "isRead" && value.is_boolean()) {
                updates[key] = value;
            } else if ((key == "importance" || key == "inferenceClassification") && value.is_string()) {
                updates[key] = value;
            } else if ((key == "categories" && value.is_array()) || (key == "flag" && value.is_object())) {
                updates[key] = value;
            } else if (key == "body" && value.is_object()) {
                core::Json b = core::Json::object();
                // contentType is compared in any case, so "HTML" becomes "html". Any other value,
                // or none, becomes "text".
                b["contentType"] = lower_ascii(core::read_text(value, "contentType", "text")) == "html" ? "html" : "text";
                b["content"] = core::read_text(value, "content");
                updates[key] = b;
            } else if (draft && (key == "toRecipients" || key == "ccRecipients" || key == "bccRecipients" ||
                                 key == "replyTo")) {
                core::Json probe = core::Json::object();
                probe[key] = value;
                // Runs the single value through normalise_message inside a one-key probe and keeps
                // only that key, so the list is stored in the model's normal form.
                updates[key] = m_.normalise_message(probe)[key];
            } else {
                throw ApiError(400, "ErrorInvalidPropertyRequest",
                               "The property '" + key + "' cannot be updated or has a value of the wrong type.");
            }
        }
        for (const auto& [key, value] : updates.items()) {
            m.data[key] = value;
        }
        // touch follows the writes; the answer re-reads the message through get_message, so the
        // query options of the PATCH request apply.
        m_.touch(m);
        get_message(mailbox, m);
    }

    void move(Mailbox& mailbox, const std::string& id)
    {
        const core::Json body = read_json_body(c_.req);
        // Looks the message up only to give 404 for a missing id before the body's destination is
        // checked.
        message(mailbox, id);
        const std::string destination = core::read_text(body, "destinationId");
        if (destination.empty()) {
            throw ApiError(400, "ErrorInvalidRequest", "The destinationId is missing.");
        }
        // Goes through folder(), so a missing destination or the root gives 404.
        Folder& target = folder(mailbox, destination);
        StoredMessage& moved = m_.move_message(mailbox, id, target.id);
        send_json(c_.res, 201, entity("users('" + mailbox.address + "')/messages/$entity", moved.data));
    }

    static bool has_recipients(const core::Json& message)
    {
        for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients"}) {
            const core::Json* list = core::find_key(message, key);
            // True as soon as any of the three lists is a non-empty array.
            if (list != nullptr && list->is_array() && !list->empty()) {
                return true;
            }
        }
        return false;
    }

    core::Json attachments_of(const core::Json& message)
    {
        core::Json out = core::Json::array();
        // No "attachments" key gives an empty array; a non-array gives 400; each entry is
        // normalised by the model.
        if (const core::Json* list = core::find_key(message, "attachments")) {
            if (!list->is_array()) {
                throw ApiError(400, "RequestBodyRead", "attachments must be an array.");
            }
            for (const auto& a : *list) {
                out.push_back(m_.normalise_attachment(a));
            }
        }
        return out;
    }

    void send_mail(Mailbox& mailbox)
    {
        const core::Json body = read_json_body(c_.req);
        const core::Json* message = core::find_key(body, "message");
        if (message == nullptr || !message->is_object()) {
            throw ApiError(400, "ErrorInvalidRequest", "The message parameter is missing.");
        }
        // The send right is checked after the message parameter and before the recipients, which
        // fixes which error comes first.
        require_send_right(mailbox);
        core::Json input = *message;
        // Any from or sender supplied by the client is dropped before normalising.
        input.erase("from");
        input.erase("sender");
        const core::Json attachments = attachments_of(input);
        input.erase("attachments");
        core::Json normalised = m_.normalise_message(input);
        if (!has_recipients(normalised)) {
            throw ApiError(400, "ErrorInvalidRecipients", "At least one recipient is not valid., A message can't be "
                                                          "sent because it contains no recipients.");
        }
        // saveToSentItems defaults to true when the body does not give it.
        m_.deliver(mailbox, normalised, attachments, core::read_flag(body, "saveToSentItems", true));
        c_.res.status = 202;
    }

    void forward(Mailbox& mailbox, StoredMessage& original)
    {
        const core::Json body = read_json_body(c_.req);
        require_send_right(mailbox);
        core::Json input = core::Json::object();
        // Starts from the top-level toRecipients; lists inside "message" below replace it and may
        // add cc and bcc.
        input["toRecipients"] = core::find_key(body, "toRecipients") != nullptr ? body["toRecipients"] : core::Json::array();
        if (const core::Json* msg = core::find_key(body, "message"); msg != nullptr && msg->is_object()) {
            for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients"}) {
                if (const core::Json* list = core::find_key(*msg, key)) {
                    input[key] = *list;
                }
            }
        }
        // Example: an original subject "Hi" gives "FW: Hi".
        input["subject"] = "FW: " + core::read_text(original.data, "subject");
        input["body"] = forward_body(original.data, core::read_text(body, "comment"));
        // Copying conversationId keeps the forward in the original's conversation.
        input["conversationId"] = core::read_text(original.data, "conversationId");
        core::Json normalised = m_.normalise_message(input);
        if (!has_recipients(normalised)) {
            throw ApiError(400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
        }
        const core::Json attachments = original.attachments;
        // The original's attachments travel with the forward, which is always saved to sent items.
        m_.deliver(mailbox, normalised, attachments, true);
        c_.res.status = 202;
    }

    void create_draft(Mailbox& mailbox, Folder& f)
    {
        core::Json input = read_json_body(c_.req);
        const core::Json attachments = attachments_of(input);
        input.erase("attachments");
        // A client-given id is dropped; the model gives the draft its own id when it is inserted.
        input.erase("id");
        // Forced regardless of the body: a new draft is always a draft and counts as read.
        input["isDraft"] = true;
        input["isRead"] = true;
        core::Json normalised = m_.normalise_message(input);
        StoredMessage& stored = m_.insert_message(mailbox, f.id, normalised, attachments);
        send_json(c_.res, 201, entity("users('" + mailbox.address + "')/messages/$entity", stored.data));
    }

    void send_draft(Mailbox& mailbox, const std::string& id)
    {
        StoredMessage& draft = message(mailbox, id);
        if (!core::read_flag(draft.data, "isDraft", false)) {
            throw ApiError(400, "ErrorInvalidOperation", "Only a draft can be sent.");
        }
        require_send_right(mailbox);
        // Recipients are checked on the stored draft data as it is, without normalising it again.
        if (!has_recipients(draft.data)) {
            throw ApiError(400, "ErrorInvalidRecipients", "At least one recipient is not valid., A message can't be "
                                                          "sent because it contains no recipients.");
        }
        // data and attachments are copied before delete_message, because the draft reference is
        // not valid after the deletion.
        core::Json data = draft.data;
        const core::Json attachments = draft.attachments;
        // id and parentFolderId are dropped, so the delivered copy does not carry the draft's
        // identity or folder.
        data.erase("id");
        data.erase("parentFolderId");
        m_.delete_message(mailbox, id);
        m_.deliver(mailbox, data, attachments, true);
        c_.res.status = 202;
    }

    void list_attachments(Mailbox& mailbox, StoredMessage& m)
    {
        const ODataQuery query(c_.req.params, DEFAULT_PAGE, false);
        std::vector<core::Json> items(m.attachments.begin(), m.attachments.end());
        send_page(items, query, "users('" + mailbox.address + "')/messages('" + core::read_text(m.data, "id") +
                                    "')/attachments");
    }

    void attachment_entity(StoredMessage& m, const std::string& attachment_id)
    {
        // A linear search; the first attachment with a matching id is used, and none gives 404
        // whatever the verb.
        for (std::size_t k = 0; k < m.attachments.size(); ++k) {
            if (core::read_text(m.attachments[k], "id") != attachment_id) {
                continue;
            }
            if (method() == "GET") {
                return send_json(c_.res, 200, m.attachments[k]);
            }
            if (method() == "DELETE") {
                // Removes the entry by index from the JSON array; touch then marks the message as
                // changed.
                m.attachments.erase(k);
                m_.touch(m);
                c_.res.status = 204;
                return;
            }
            throw method_not_allowed();
        }
        throw not_found();
    }

    void add_attachment(StoredMessage& m)
    {
        const core::Json body = read_json_body(c_.req);
        core::Json attachment = m_.normalise_attachment(body);
        // Larger files go through an upload session.
        if (core::as_whole_number(attachment["size"]).value_or(0) > 3 * 1024 * 1024) {
            throw ApiError(413, "ErrorAttachmentSizeLimitExceeded",
                           "The attachment is too large for one request; use an upload session.");
        }
        m.attachments.push_back(attachment);
        m_.touch(m);
        send_json(c_.res, 201, attachment);
    }

    void create_upload_session(Mailbox& mailbox, StoredMessage& m)
    {
        const core::Json body = read_json_body(c_.req);
        const core::Json* item = core::find_key(body, "AttachmentItem");
        if (item == nullptr || !item->is_object()) {
            throw ApiError(400, "ErrorInvalidRequest", "The AttachmentItem parameter is missing.");
        }
        if (lower_ascii(core::read_text(*item, "attachmentType")) != "file") {
            throw ApiError(400, "ErrorInvalidRequest", "attachmentType must be 'file'.");
        }
        // A missing size becomes a null Json, so as_whole_number yields nothing and the check
        // below gives 400.
        const auto size = core::as_whole_number(core::find_key(*item, "size") != nullptr ? (*item)["size"] : core::Json());
        // Size must be at least 1 byte and at most GraphApi::MAX_UPLOAD_BYTES.
        if (!size || *size <= 0 || static_cast<std::size_t>(*size) > GraphApi::MAX_UPLOAD_BYTES) {
            throw ApiError(400, "ErrorAttachmentSizeShouldNotBeLessThanMinimumSize",
                           "The attachment size must be between 1 byte and 150 MB.");
        }
        if (core::read_text(*item, "name").empty()) {
            throw ApiError(400, "ErrorInvalidRequest", "The attachment needs a name.");
        }
        UploadSession session;
        // The mailbox address and message id are stored, not pointers, so the message is found
        // again when the upload completes.
        session.mailbox = mailbox.address;
        session.message_id = core::read_text(m.data, "id");
        session.attachment = *item;
        session.size = static_cast<std::size_t>(*size);
        // The session expires 15 * 60 = 900 seconds after creation; each accepted fragment pushes
        // this out again.
        session.expires = now_seconds() + 15 * 60;
        // The token is both the key in s_.uploads and the last segment of the upload URL.
        const std::string token = core::random_hex(48);
        s_.uploads[token] = session;
        core::Json out = core::Json::object();
        out["@odata.context"] = context("microsoft.graph.uploadSession");
        out["uploadUrl"] = s_.base_url + "/upload/attachments/" + token;
        out["expirationDateTime"] = iso_time(session.expires);
        // "0-" tells the client that the first fragment must start at byte 0.
        out["nextExpectedRanges"] = core::Json::array({"0-"});
        send_json(c_.res, 201, out);
    }

    SandboxState& s_;
    MailboxModel& m_;
    Call& c_;
};

std::string bearer_token(const httplib::Request& req)
{
    const std::string header = req.get_header_value("Authorization");
    // The scheme is compared in any case; a header of 7 or fewer characters, or with another
    // scheme, yields an empty token.
    if (header.size() > 7 && lower_ascii(header.substr(0, 7)) == "bearer ") {
        return header.substr(7);
    }
    return {};
}

} // namespace

void GraphApi::handle(const httplib::Request& req, httplib::Response& res)
{
    auto segments = split_path(raw_path(req));
    // The path is split and checked before the token, so a bad path gives 400 even without a
    // token.
    if (!segments || segments->empty() || (*segments)[0] != "v1.0") {
        throw ApiError(400, "BadRequest", "Invalid request path.");
    }
    segments->erase(segments->begin());

    std::string user;
    // Each failure kind sets WWW-Authenticate and answers 401 with its own message; only Valid
    // goes on to routing.
    switch (state_.identity.check_access_token(bearer_token(req), &user)) {
    case IdentityService::TokenCheck::Missing:
        res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
        throw ApiError(401, "InvalidAuthenticationToken", "Access token is empty.");
    case IdentityService::TokenCheck::Unknown:
        res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
        throw ApiError(401, "InvalidAuthenticationToken", "Access token validation failure. Invalid audience.");
    case IdentityService::TokenCheck::Expired:
        res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
        throw ApiError(401, "InvalidAuthenticationToken", "Lifetime validation failed, the token is expired.");
    case IdentityService::TokenCheck::Valid:
        break;
    }
    // find_mailbox may return null for a user without a mailbox; route reports that only when "me"
    // is used.
    Call call{req, res, std::move(*segments), user, state_.model.find_mailbox(user)};
    Router(state_, call).route();
}

void GraphApi::handle_upload(const httplib::Request& req, httplib::Response& res)
{
    auto segments = split_path(raw_path(req));
    // Expects exactly three segments, the third being the session token from uploadUrl.
    if (!segments || segments->size() != 3) {
        throw not_found();
    }
    const auto it = state_.uploads.find((*segments)[2]);
    // Existence and expiry are checked before the verb, so a wrong verb on a dead session gives
    // 404; an expired session is not removed here.
    if (it == state_.uploads.end() || it->second.expires < now_seconds()) {
        throw ApiError(404, "ErrorItemNotFound", "The upload session was not found or has expired.");
    }
    if (req.method != "PUT") {
        throw method_not_allowed();
    }
    UploadSession& session = it->second;
    // Content-Range: bytes {first}-{last}/{total}
    const std::string range = req.get_header_value("Content-Range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    unsigned long long total = 0;
    // Example: for a 1000-byte session, a first fragment "bytes 0-399/1000" carrying a 400-byte
    // body is accepted.
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 || last < first) {
        throw ApiError(400, "InvalidContentRange", "The Content-Range header is missing or malformed.");
    }
    if (total != session.size) {
        throw ApiError(400, "InvalidContentRange", "The total size does not match the upload session.");
    }
    // Fragments must arrive in order: first must equal the bytes already received, or the answer
    // is 416 naming the expected offset.
    if (first != session.data.size()) {
        throw ApiError(416, "InvalidRange", "The uploaded fragment does not start at the next expected byte " +
                                                std::to_string(session.data.size()) + ".");
    }
    // The body length must equal last - first + 1, and last >= total is rejected, so data can
    // never grow past session.size.
    if (last - first + 1 != req.body.size() || last >= total) {
        throw ApiError(400, "InvalidContentRange", "The fragment length does not match its Content-Range.");
    }
    session.data += req.body;
    if (session.data.size() < session.size) {
        core::Json out = core::Json::object();
        out["@odata.context"] = state_.base_url + "/v1.0/$metadata#microsoft.graph.uploadSession";
        session.expires = now_seconds() + 15 * 60;
        out["expirationDateTime"] = iso_time(session.expires);
        // After the 400-byte example fragment this is ["400"], the next byte the session expects.
        out["nextExpectedRanges"] = core::Json::array({std::to_string(session.data.size())});
        send_json(res, 200, out);
        return;
    }
    Mailbox* mailbox = state_.model.find_mailbox(session.mailbox);
    StoredMessage* message = mailbox != nullptr ? state_.model.find_message(*mailbox, session.message_id) : nullptr;
    // The session is copied before erase because both it and the iterator become invalid. It is
    // removed even when the message has gone, which then gives 404.
    const UploadSession done = session;
    state_.uploads.erase(it);
    if (message == nullptr) {
        throw not_found();
    }
    core::Json input = core::Json::object();
    input["name"] = core::read_text(done.attachment, "name");
    input["contentType"] = core::read_text(done.attachment, "contentType", "application/octet-stream");
    input["isInline"] = core::read_flag(done.attachment, "isInline", false);
    if (!core::read_text(done.attachment, "contentId").empty()) {
        input["contentId"] = core::read_text(done.attachment, "contentId");
    }
    // The assembled bytes are base64 encoded and normalised like an attachment posted directly;
    // the 3 MiB limit of add_attachment does not apply here.
    input["contentBytes"] = base64_encode(done.data);
    core::Json attachment = state_.model.normalise_attachment(input);
    message->attachments.push_back(attachment);
    state_.model.touch(*message);
    res.status = 201;
    // The answer is 201 with no body; Location points at the new attachment, built from
    // percent-encoded mailbox, message and attachment ids.
    res.set_header("Location", state_.base_url + "/v1.0/users/" + percent_encode(done.mailbox) + "/messages/" +
                                   percent_encode(done.message_id) + "/attachments/" +
                                   percent_encode(core::read_text(attachment, "id")));
}

} // namespace sandbox
