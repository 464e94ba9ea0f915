/*
 * Seeds and drives the sandbox tenant: seed resets the mailbox model, identity settings and upload
 * sessions, then builds mailboxes, nested folders and messages from a JSON document. add_message,
 * forward_as_member and mailbox_dump then act on that model. Bad input is reported by throwing
 * ApiError with an HTTP status and an error code. No method here takes the mutex itself; main
 * holds state().mutex around seed. forward_body builds the HTML body of a forward, and the
 * constructor lets the identity service look users up in the mailbox model.
 */
#include "sandbox/SandboxState.h"

#include "core/Config.h"
#include "sandbox/ApiError.h"
#include "sandbox/Encoding.h"
#include "sandbox/HttpHelpers.h"

namespace sandbox {

namespace {

// Formats one recipient's emailAddress as display text. The result is the bare address when the
// name is empty or equal to it, otherwise "name <address>"; for example, name "Sam" with address
// "sam@x" gives "Sam <sam@x>". A value that is not an object, or that has no emailAddress, gives
// an empty string.
std::string address_line(const core::Json* recipient)
{
    if (recipient == nullptr || !recipient->is_object()) {
        return {};
    }
    const core::Json* email = core::find_key(*recipient, "emailAddress");
    if (email == nullptr) {
        return {};
    }
    const std::string name = core::read_text(*email, "name");
    const std::string address = core::read_text(*email, "address");
    return name.empty() || name == address ? address : name + " <" + address + ">";
}

// Joins the formatted recipients with "; ", so two entries give "Sam <sam@x>; b@y". A missing or
// non-array value gives an empty string.
std::string address_list(const core::Json* list)
{
    std::string out;
    if (list == nullptr || !list->is_array()) {
        return out;
    }
    for (const auto& r : *list) {
        out += (out.empty() ? "" : "; ") + address_line(&r);
    }
    return out;
}

} // namespace

// Returns a body object with contentType html. It holds the escaped comment, a horizontal rule,
// and a header block of From, Sent, To, optional Cc and Subject read from the original, followed
// by the original content.
core::Json forward_body(const core::Json& original, const std::string& comment)
{
    const core::Json* body = core::find_key(original, "body");
    const std::string content = body != nullptr ? core::read_text(*body, "content") : std::string();
    // The content type is compared after lower-casing, so "HTML" counts as html. Anything else,
    // including a missing body, is treated as plain text.
    const bool html = body != nullptr && lower_ascii(core::read_text(*body, "contentType")) == "html";
    // HTML content is embedded unchanged, hidden parts included. Plain text is escaped and each
    // newline becomes <br> so that line breaks survive; for example, "one\ntwo" becomes
    // "one<br>two".
    std::string original_html = content;
    if (!html) {
        original_html.clear();
        for (const char c : html_escape(content)) {
            if (c == '\n') {
                original_html += "<br>";
            } else {
                original_html.push_back(c);
            }
        }
    }
    std::string out = "<html><body><div>" + html_escape(comment) + "</div><hr style=\"display:inline-block;width:98%\">"
                      "<div id=\"divRplyFwdMsg\"><b>From:</b> " + html_escape(address_line(core::find_key(original, "from"))) +
                      "<br><b>Sent:</b> " + html_escape(core::read_text(original, "sentDateTime")) +
                      "<br><b>To:</b> " + html_escape(address_list(core::find_key(original, "toRecipients")));
    // The Cc line is left out entirely when the original has no Cc recipients. From, Sent and To
    // always appear, even when empty.
    const std::string cc = address_list(core::find_key(original, "ccRecipients"));
    if (!cc.empty()) {
        out += "<br><b>Cc:</b> " + html_escape(cc);
    }
    out += "<br><b>Subject:</b> " + html_escape(core::read_text(original, "subject")) + "</div><br>" + original_html +
           "</body></html>";
    core::Json result = core::Json::object();
    result["contentType"] = "html";
    result["content"] = out;
    return result;
}

// Lets the identity service resolve a sign-in address to that mailbox's user object, or nullptr
// when no mailbox matches. The lambda captures this, so each lookup reads whatever the model holds
// at that moment, including after a reseed.
SandboxState::SandboxState()
{
    identity.set_user_lookup([this](const std::string& address) -> const core::Json* {
        Mailbox* mailbox = model.find_mailbox(address);
        return mailbox != nullptr ? &mailbox->user : nullptr;
    });
}

// Builds the default document in memory and passes it through seed, so the default tenant gets the
// same reset and checks as a seed file. With no rng_seed key, the model is reset with the rng_seed
// member.
void SandboxState::seed_default()
{
    core::Json doc = core::Json::object();
    doc["signed_in_user"] = "alex@sandbox.test";
    doc["mailboxes"] = core::Json::array();
    core::Json alex = core::Json::object();
    alex["address"] = "alex@sandbox.test";
    alex["display_name"] = "Alex Admin";
    core::Json support = core::Json::object();
    support["address"] = "support@sandbox.test";
    support["display_name"] = "Support";
    support["shared"] = true;
    doc["mailboxes"].push_back(alex);
    doc["mailboxes"].push_back(support);
    seed(doc);
}

// Order matters here. Mailboxes are created before signed_in_user is checked and before messages
// are added, because both of those steps look mailboxes up in the model.
void SandboxState::seed(const core::Json& doc)
{
    if (!doc.is_object()) {
        throw ApiError(400, "BadRequest", "The seed must be a JSON object.");
    }
    // A document without rng_seed reuses the member value. A negative or non-whole value is
    // refused with 400 before anything is reset.
    std::uint64_t seed_value = rng_seed;
    if (const core::Json* s = core::find_key(doc, "rng_seed")) {
        const auto n = core::as_whole_number(*s);
        if (!n || *n < 0) {
            throw ApiError(400, "BadRequest", "rng_seed must be a whole number.");
        }
        seed_value = static_cast<std::uint64_t>(*n);
    }
    // Model, identity and uploads are all cleared, so a seed replaces the previous state rather
    // than adding to it.
    model.reset(seed_value);
    identity.reset();
    uploads.clear();
    auto& settings = identity.settings();
    // Automatic approval is a property of the run (--auto-approve), kept across seeds.
    const bool auto_approve = settings.auto_approve;
    // Settings return to their defaults except auto_approve, which is carried over and can then be
    // overridden by identity.auto_approve in the document.
    settings = IdentityService::Settings{};
    settings.auto_approve = auto_approve;
    if (const core::Json* id = core::find_key(doc, "identity"); id != nullptr && id->is_object()) {
        settings.tenant_id = core::read_text(*id, "tenant_id");
        settings.client_id = core::read_text(*id, "client_id");
        settings.auto_approve = core::read_flag(*id, "auto_approve", auto_approve);
        // Each timing value must be a whole number from 0 to 864000 seconds (ten days). Keys that
        // are absent keep the default from Settings{}.
        for (auto [key, target] : {std::pair{"device_code_interval", &settings.device_code_interval},
                                   std::pair{"device_code_lifetime", &settings.device_code_lifetime},
                                   std::pair{"access_token_lifetime", &settings.access_token_lifetime}}) {
            if (const core::Json* v = core::find_key(*id, key)) {
                const auto n = core::as_whole_number(*v);
                if (!n || *n < 0 || *n > 864000) {
                    throw ApiError(400, "BadRequest", std::string(key) + " must be a whole number of seconds.");
                }
                *target = static_cast<int>(*n);
            }
        }
    }
    const core::Json* mailboxes = core::find_key(doc, "mailboxes");
    if (mailboxes != nullptr && mailboxes->is_array()) {
        for (const auto& spec : *mailboxes) {
            Mailbox& mailbox = model.add_mailbox(spec);
            for (const auto& path : core::read_string_list(spec, "folders")) {
                // Create each missing folder along the path, e.g. "inbox/Allocated".
                std::string walked;
                std::size_t start = 0;
                // Walks the path one segment at a time. For "inbox/Allocated/Done" it checks
                // "inbox", then "inbox/Allocated", then the full path. A missing first segment is
                // created under the mailbox root; each later one goes under the folder for the
                // path before it, which the previous pass made sure exists.
                while (start <= path.size()) {
                    std::size_t end = path.find('/', start);
                    if (end == std::string::npos) {
                        end = path.size();
                    }
                    const std::string part = path.substr(start, end - start);
                    const std::string parent_path = walked;
                    walked += (walked.empty() ? "" : "/") + part;
                    if (model.find_folder_by_path(mailbox, walked) == nullptr) {
                        const Folder* parent =
                            parent_path.empty() ? nullptr : model.find_folder_by_path(mailbox, parent_path);
                        model.create_folder(mailbox, parent != nullptr ? parent->id : mailbox.root_id, part);
                    }
                    start = end + 1;
                }
            }
        }
    }
    // The signed-in user is stored lower-cased. When the document names none, the first non-shared
    // mailbox the model lists is chosen; a tenant with only shared mailboxes ends up with no
    // signed-in user.
    settings.signed_in_user = lower_ascii(core::read_text(doc, "signed_in_user"));
    if (settings.signed_in_user.empty()) {
        for (Mailbox* mailbox : model.mailboxes()) {
            if (!mailbox->shared) {
                settings.signed_in_user = mailbox->address;
                break;
            }
        }
    }
    // A named user must own a mailbox, while an empty user is accepted.
    if (!settings.signed_in_user.empty() && model.find_mailbox(settings.signed_in_user) == nullptr) {
        throw ApiError(400, "BadRequest", "signed_in_user must be one of the mailboxes.");
    }
    // Messages are added last because add_message looks up both the mailbox and the folder, which
    // must exist by now.
    if (const core::Json* messages = core::find_key(doc, "messages"); messages != nullptr && messages->is_array()) {
        for (const auto& spec : *messages) {
            add_message(spec);
        }
    }
}

// Resolves the target mailbox and folder and fills in defaults. It then normalises the message and
// its attachments through the model, stores them, and returns the summary without content.
core::Json SandboxState::add_message(const core::Json& spec)
{
    if (!spec.is_object()) {
        throw ApiError(400, "BadRequest", "A message must be a JSON object.");
    }
    // Without a mailbox key, the first shared mailbox the model lists is used.
    std::string address = core::read_text(spec, "mailbox");
    if (address.empty()) {
        for (Mailbox* mailbox : model.mailboxes()) {
            if (mailbox->shared) {
                address = mailbox->address;
                break;
            }
        }
    }
    Mailbox* mailbox = model.find_mailbox(address);
    if (mailbox == nullptr) {
        throw ApiError(404, "ErrorInvalidUser", "The requested user '" + address + "' is invalid.");
    }
    // The folder is found by path, so nested folders are named like "inbox/Allocated". A missing
    // folder gives 404 ErrorItemNotFound; it is not created.
    const std::string folder_path = core::read_text(spec, "folder", "inbox");
    Folder* folder = model.find_folder_by_path(*mailbox, folder_path);
    if (folder == nullptr) {
        throw ApiError(404, "ErrorItemNotFound", "No folder " + folder_path + " in " + address + ".");
    }
    // The placement keys and the attachments are removed from the copy given to normalise_message.
    // Attachments are normalised separately, from the untouched spec.
    core::Json input = spec;
    input.erase("mailbox");
    input.erase("folder");
    input.erase("attachments");
    // When neither toRecipients nor to is given, the message is addressed to the mailbox it lands
    // in. A missing from gets a fixed external sender. This way a spec holding only a subject
    // still yields a complete message.
    if (core::find_key(input, "toRecipients") == nullptr && core::find_key(input, "to") == nullptr) {
        input["to"] = core::Json::array({mailbox->address});
    }
    if (core::find_key(input, "from") == nullptr) {
        input["from"] = "customer@example.com";
    }
    core::Json message = model.normalise_message(input);
    core::Json attachments = core::Json::array();
    if (const core::Json* list = core::find_key(spec, "attachments"); list != nullptr && list->is_array()) {
        for (const auto& a : *list) {
            attachments.push_back(model.normalise_attachment(a));
        }
    }
    StoredMessage& stored = model.insert_message(*mailbox, folder->id, message, attachments);
    return model.message_summary(stored, false);
}

// Builds the forward a team member would send and delivers it through model.deliver. It returns
// the new subject and the delivery report.
core::Json SandboxState::forward_as_member(const core::Json& spec)
{
    const std::string from = core::read_text(spec, "from");
    Mailbox* member = model.find_mailbox(from);
    if (member == nullptr) {
        throw ApiError(404, "ErrorInvalidUser", "The requested user '" + from + "' is invalid.");
    }
    // An empty to falls back to the first shared mailbox, as in add_message.
    std::string to = core::read_text(spec, "to");
    if (to.empty()) {
        for (Mailbox* mailbox : model.mailboxes()) {
            if (mailbox->shared) {
                to = mailbox->address;
                break;
            }
        }
    }
    const StoredMessage* original = nullptr;
    // An explicit message_id is looked up directly in the member's mailbox; only without one is
    // the inbox searched by subject.
    const std::string id = core::read_text(spec, "message_id");
    if (!id.empty()) {
        original = model.find_message(*member, id);
    } else {
        // The newest message of the member's inbox whose subject contains the text (any message without one).
        const std::string wanted = lower_ascii(core::read_text(spec, "subject_contains"));
        const Folder* inbox = model.find_folder(*member, "inbox");
        // The loop does not stop at the first match. Each later match replaces original, so the
        // last match in messages_in order wins, and an empty subject_contains matches every
        // message. Matching ignores ASCII case because both sides are lower-cased.
        for (const StoredMessage* m : model.messages_in(*member, inbox->id)) {
            if (wanted.empty() || lower_ascii(core::read_text(m->data, "subject")).find(wanted) != std::string::npos) {
                original = m;
            }
        }
    }
    if (original == nullptr) {
        throw ApiError(404, "ErrorItemNotFound", "No such message in the mailbox of " + from + ".");
    }
    core::Json message = core::Json::object();
    // "FW: " is always prepended, even when the subject already starts with it. The conversationId
    // is copied from the original.
    message["subject"] = "FW: " + core::read_text(original->data, "subject");
    message["body"] = forward_body(original->data, core::read_text(spec, "comment", "Handing this back, thanks."));
    message["toRecipients"] = core::Json::array({MailboxModel::recipient(to)});
    message["conversationId"] = core::read_text(original->data, "conversationId");
    core::Json normalised = model.normalise_message(message);
    // The original's attachments are copied and sent along with the forward.
    const core::Json attachments = original->attachments;
    core::Json report = model.deliver(*member, normalised, attachments, true);
    core::Json out = core::Json::object();
    // The subject is read back from the normalised message, so the caller sees any change
    // normalise_message made.
    out["subject"] = normalised["subject"];
    out["delivered"] = report;
    return out;
}

// Lists every folder of the mailbox except the root, with its path and a summary of each of its
// messages; with_content is passed on to message_summary. A non-empty folder_path keeps only the
// folder whose path matches ignoring ASCII case, so "Inbox/allocated" selects "inbox/Allocated".
// An unknown path gives an empty folders array, not an error.
core::Json SandboxState::mailbox_dump(const std::string& address, const std::string& folder_path, bool with_content)
{
    Mailbox* mailbox = model.find_mailbox(address);
    if (mailbox == nullptr) {
        throw ApiError(404, "ErrorInvalidUser", "The requested user '" + address + "' is invalid.");
    }
    core::Json out = core::Json::object();
    out["address"] = mailbox->address;
    out["user"] = mailbox->user;
    out["shared"] = mailbox->shared;
    out["send_as"] = mailbox->send_as;
    out["folders"] = core::Json::array();
    for (const auto& folder : mailbox->folders) {
        if (folder.id == mailbox->root_id) {
            continue;
        }
        const std::string path = model.folder_path(*mailbox, folder);
        if (!folder_path.empty() && lower_ascii(path) != lower_ascii(folder_path)) {
            continue;
        }
        core::Json f = model.folder_json(*mailbox, folder);
        f["path"] = path;
        f["messages"] = core::Json::array();
        for (const StoredMessage* m : model.messages_in(*mailbox, folder.id)) {
            f["messages"].push_back(model.message_summary(*m, with_content));
        }
        out["folders"].push_back(f);
    }
    return out;
}

} // namespace sandbox
