/*
 * Keeps an in-memory model of a mail tenant: mailboxes with a folder tree, messages keyed by id
 * with their attachments, and a log of mail sent to addresses outside the model. Input arrives as
 * Graph-shaped or shorthand JSON. normalise_message and normalise_attachment turn it into full
 * Graph objects, insert_message stores them under a folder, and move_message, touch and
 * delete_message change them afterwards. deliver fans a message out to recipients' inboxes or the
 * outbound log, and optionally to a Sent Items copy. One seeded generator feeds every generated
 * id, change key and filler byte, so the same seed and the same call order give the same ids; a
 * shared counter orders messages by creation, and a clock guard keeps timestamps from going
 * backwards.
 */
#include "sandbox/MailboxModel.h"

#include "core/Config.h"
#include "sandbox/ApiError.h"
#include "sandbox/Encoding.h"

#include <openssl/sha.h>

#include <algorithm>
#include <regex>

namespace sandbox {

namespace {

// Pairs a well-known folder key, the lower-case name find_folder accepts, with the display name
// the folder is created under.
struct WellKnown
{
    const char* key;
    const char* name;
};

// Standard folders created under the root of each new mailbox, in this order; the order fixes
// which generator draws become which folder id.
constexpr WellKnown WELL_KNOWN_FOLDERS[] = {
    {"inbox", "Inbox"},           {"drafts", "Drafts"},         {"sentitems", "Sent Items"},
    {"deleteditems", "Deleted Items"}, {"archive", "Archive"}, {"junkemail", "Junk Email"},
    {"outbox", "Outbox"},
};

// Message properties in the order Graph returns them.
const char* const MESSAGE_KEYS[] = {
    "@odata.etag",  "id",          "createdDateTime", "lastModifiedDateTime", "changeKey",      "categories",
    "receivedDateTime", "sentDateTime", "hasAttachments", "internetMessageId", "subject",      "bodyPreview",
    "importance",   "parentFolderId", "conversationId", "isDeliveryReceiptRequested", "isReadReceiptRequested",
    "isRead",       "isDraft",     "webLink",         "inferenceClassification", "body",        "sender",
    "from",         "toRecipients", "ccRecipients",   "bccRecipients",       "replyTo",        "flag",
};

std::string strip_tags(const std::string& html)
{
    // Each tag is replaced by a space rather than removed, so words on either side of a tag such
    // as <br> stay apart; collapse_space later merges the extra spaces.
    static const std::regex TAG("<[^>]+>");
    return std::regex_replace(html, TAG, " ");
}

// Drops leading and trailing spaces, tabs and line breaks and turns each inner run of them into
// one space: "  a \n b  " becomes "a b". A pending space is written only before the next visible
// character, so trailing whitespace never reaches the output.
std::string collapse_space(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            // Stays false until something has been written, which is how leading whitespace is
            // dropped.
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out.push_back(' ');
            blank = false;
        }
        out.push_back(c);
    }
    return out;
}

// Cuts UTF-8 text to at most max_chars code points.
std::string utf8_prefix(const std::string& text, std::size_t max_chars)
{
    // Counts only lead bytes (those not of the form 10xxxxxx), so a cut always falls before a
    // whole code point and never splits a multi-byte sequence. With max_chars 2 and the bytes of
    // "aé b", the cut happens at the space, byte 3, giving "aé"; text with no more than max_chars
    // code points comes back whole.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

std::string topic_of(std::string_view subject)
{
    // Matches one leading reply or forward marker, such as "RE:" or "fwd :", in any case; a marker
    // without its colon is not removed.
    static const std::regex PREFIX(R"(^\s*(re|fw|fwd|aw|wg)\s*:\s*)", std::regex::icase);
    std::string topic(subject);
    std::string previous;
    // Strips one marker per pass until a pass changes nothing, so stacked markers all go: "RE:
    // Fwd: Budget  Q3" loses "RE: ", then "Fwd: ", then stops, and collapsing and lower-casing
    // give "budget q3".
    while (previous != topic) {
        previous = topic;
        topic = std::regex_replace(topic, PREFIX, "", std::regex_constants::format_first_only);
    }
    return lower_ascii(collapse_space(topic));
}

} // namespace

// The seed fixes every later generated id, change key and filler byte.
MailboxModel::MailboxModel(std::uint64_t rng_seed)
    : rng_(rng_seed)
{
}

void MailboxModel::reset(std::uint64_t rng_seed)
{
    // Reseeding and clearing put the model back to an empty tenant with a repeatable id sequence;
    // last_time_ is kept, so timestamps stay non-decreasing across resets. Mailbox pointers and
    // references handed out earlier dangle after this.
    rng_.seed(rng_seed);
    seq_ = 0;
    mailboxes_.clear();
    outbound_.clear();
}

// Builds the prefix, then the base64 of the given number of random bytes, then the suffix.
std::string MailboxModel::opaque_id(std::string_view prefix, std::size_t bytes, std::string_view suffix)
{
    std::string raw(bytes, '\0');
    for (char& c : raw) {
        c = static_cast<char>(rng_() & 0xFF);
    }
    std::string b64 = base64_encode(raw);
    // Exchange ids are base64 text; make every one carry "/" and "+" so that a client that
    // forgets to percent-encode ids in paths fails at once.
    const std::size_t third = b64.size() / 3;
    // With 36 bytes the base64 text is 48 characters, third is 16, and characters 16 and 32 are
    // overwritten.
    b64[third] = '/';
    b64[2 * third] = '+';
    // Padding appears only when bytes is not a multiple of three; the sizes used by the three id
    // makers (36, 27, 30) are all multiples, so for them this loop removes nothing.
    while (!b64.empty() && b64.back() == '=') {
        b64.pop_back();
    }
    return std::string(prefix) + b64 + std::string(suffix);
}

std::string MailboxModel::new_message_id()
{
    return opaque_id("AAMkADSbx", 36, "AAA=");
}

std::string MailboxModel::new_folder_id()
{
    return opaque_id("AAMkADSbxF", 27, "AAA=");
}

std::string MailboxModel::new_attachment_id()
{
    return opaque_id("AAMkADSbxA", 30, "AQ==");
}

std::string MailboxModel::new_guid()
{
    static const char* HEX = "0123456789abcdef";
    std::string out;
    // Draws 32 hex digits and inserts a dash before digits 8, 12, 16 and 20, giving the 8-4-4-4-12
    // layout of a GUID.
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out.push_back('-');
        }
        out.push_back(HEX[rng_() & 15]);
    }
    return out;
}

std::string MailboxModel::new_internet_message_id()
{
    static const char* HEX = "0123456789ABCDEF";
    std::string local;
    // Produces 24 random upper-case hex digits inside angle brackets, under a fixed sandbox
    // domain.
    for (int i = 0; i < 24; ++i) {
        local.push_back(HEX[rng_() & 15]);
    }
    return "<" + local + "@sandbox.mail.local>";
}

std::string MailboxModel::new_change_key()
{
    // 15 random bytes encode to 20 base64 characters without padding, appended to a fixed prefix.
    std::string raw(15, '\0');
    for (char& c : raw) {
        c = static_cast<char>(rng_() & 0xFF);
    }
    return "CQAAAB" + base64_encode(raw);
}

std::int64_t MailboxModel::next_time()
{
    // Never returns less than an earlier result, even if the clock steps back. Calls within the
    // same second return the same value, so ordering messages by time needs the seq tie-break.
    last_time_ = std::max(last_time_, now_seconds());
    return last_time_;
}

std::string MailboxModel::conversation_id_for(std::string_view subject)
{
    // Without thread headers Exchange groups messages by their topic: the subject without
    // reply and forward prefixes.
    const std::string topic = topic_of(subject);
    // Hashes the normalised topic, so "RE: Budget Q3" and "budget  q3" share a conversation id in
    // every mailbox. Nothing is drawn from the generator, which lets this be static. The 20-byte
    // digest encodes to 28 base64 characters ending in one '='.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(topic.data()), topic.size(), digest);
    return "AAQkADSbxC" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string MailboxModel::body_preview(const core::Json& body)
{
    const std::string content = core::read_text(body, "content");
    // The content type is compared case-insensitively; any value but html is treated as plain
    // text. The preview keeps at most 255 code points after tags are stripped and whitespace
    // collapsed.
    const bool html = lower_ascii(core::read_text(body, "contentType")) == "html";
    return utf8_prefix(collapse_space(html ? strip_tags(content) : content), 255);
}

core::Json MailboxModel::recipient(std::string_view address, std::string_view name)
{
    core::Json email = core::Json::object();
    // An empty name falls back to the address, so every recipient has a display name.
    email["name"] = name.empty() ? std::string(address) : std::string(name);
    email["address"] = std::string(address);
    core::Json out = core::Json::object();
    out["emailAddress"] = email;
    return out;
}

core::Json MailboxModel::recipient_list(const core::Json* value)
{
    core::Json out = core::Json::array();
    // Absent input gives an empty list, as does a JSON null below; a single value that is not an
    // array is taken as a list of one.
    if (value == nullptr) {
        return out;
    }
    const auto add = [&](const core::Json& item) {
        // A bare string is used as the address as it stands, without the '@' check applied to
        // object entries.
        if (item.is_string()) {
            out.push_back(recipient(item.get<std::string>()));
            return;
        }
        if (!item.is_object()) {
            throw ApiError(400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
        }
        // Accepts both the Graph shape {"emailAddress": {"address", "name"}} and a flat
        // {"address", "name"}. An object whose address lacks '@' fails the whole list with 400.
        const core::Json* email = core::find_key(item, "emailAddress");
        const core::Json& source = email != nullptr ? *email : item;
        const std::string address = core::read_text(source, "address");
        if (address.empty() || address.find('@') == std::string::npos) {
            throw ApiError(400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
        }
        out.push_back(recipient(address, core::read_text(source, "name")));
    };
    if (value->is_array()) {
        for (const auto& item : *value) {
            add(item);
        }
    } else if (!value->is_null()) {
        add(*value);
    }
    return out;
}

core::Json MailboxModel::normalise_message(const core::Json& input)
{
    if (!input.is_object()) {
        throw ApiError(400, "RequestBodyRead", "The message must be a JSON object.");
    }
    const std::int64_t now = next_time();
    core::Json m = core::Json::object();
    // Every listed property is created as null first, so properties not set below, such as id and
    // parentFolderId, exist as null until insert_message fills them.
    for (const char* key : MESSAGE_KEYS) {
        m[key] = nullptr;
    }
    // Draws happen in a fixed order per message, change key first, then the internet message id;
    // keeping that order keeps ids repeatable for a given seed.
    const std::string change_key = new_change_key();
    m["@odata.etag"] = "W/\"" + change_key + "\"";
    m["createdDateTime"] = iso_time(now);
    m["lastModifiedDateTime"] = iso_time(now);
    m["changeKey"] = change_key;
    m["categories"] = core::Json::array();
    std::string received = core::read_text(input, "receivedDateTime");
    // A supplied receivedDateTime must parse, and it is rewritten in the model's own format; an
    // unparsable value fails with 400. Without one, the message counts as received now.
    if (!received.empty()) {
        const auto parsed = parse_iso_time(received);
        if (!parsed) {
            throw ApiError(400, "BadRequest", "Invalid receivedDateTime: " + received);
        }
        received = iso_time(*parsed);
    } else {
        received = iso_time(now);
    }
    m["receivedDateTime"] = received;
    // sentDateTime is copied as given without parsing, and defaults to the received time.
    m["sentDateTime"] = core::read_text(input, "sentDateTime", received);
    m["hasAttachments"] = false;
    // The default is evaluated before the call, so an internet message id is drawn from the
    // generator even when the input brings its own.
    m["internetMessageId"] = core::read_text(input, "internetMessageId", new_internet_message_id());
    m["subject"] = core::read_text(input, "subject");
    m["importance"] = core::read_text(input, "importance", "normal");

    core::Json body = core::Json::object();
    // Accepts two body shapes: a Graph body object, or shorthand with the text in a string "body"
    // and "contentType" at the top level. Either way the stored contentType is exactly "html" or
    // "text".
    if (const core::Json* b = core::find_key(input, "body"); b != nullptr && b->is_object()) {
        body["contentType"] = lower_ascii(core::read_text(*b, "contentType", "text")) == "html" ? "html" : "text";
        body["content"] = core::read_text(*b, "content");
    } else {
        body["contentType"] = lower_ascii(core::read_text(input, "contentType", "text")) == "html" ? "html" : "text";
        body["content"] = core::read_text(input, "body");
    }
    m["bodyPreview"] = body_preview(body);
    // A supplied conversationId wins; otherwise one is derived from the subject, so replies with
    // reply prefixes land in the same conversation.
    m["conversationId"] = core::read_text(input, "conversationId", conversation_id_for(m["subject"].get<std::string>()));
    m["isDeliveryReceiptRequested"] = false;
    m["isReadReceiptRequested"] = false;
    m["isRead"] = core::read_flag(input, "isRead", false);
    m["isDraft"] = core::read_flag(input, "isDraft", false);
    m["webLink"] = "https://outlook.sandbox.local/owa/";
    m["inferenceClassification"] = "focused";
    m["body"] = body;

    // Only the first entry of from and of sender is kept, and sender falls back to from.
    core::Json from = recipient_list(core::find_key(input, "from"));
    if (!from.empty()) {
        m["from"] = from.front();
    }
    core::Json sender = recipient_list(core::find_key(input, "sender"));
    m["sender"] = sender.empty() ? m["from"] : sender.front();
    m["toRecipients"] = recipient_list(core::find_key(input, "toRecipients"));
    // Shorthand "to" and "cc" entries are appended after the Graph-form lists without removing
    // duplicates; deliver drops repeated addresses when sending.
    if (const core::Json* to = core::find_key(input, "to")) {
        for (auto& r : recipient_list(to)) {
            m["toRecipients"].push_back(r);
        }
    }
    m["ccRecipients"] = recipient_list(core::find_key(input, "ccRecipients"));
    if (const core::Json* cc = core::find_key(input, "cc")) {
        for (auto& r : recipient_list(cc)) {
            m["ccRecipients"].push_back(r);
        }
    }
    m["bccRecipients"] = recipient_list(core::find_key(input, "bccRecipients"));
    m["replyTo"] = recipient_list(core::find_key(input, "replyTo"));
    core::Json flag = core::Json::object();
    flag["flagStatus"] = "notFlagged";
    m["flag"] = flag;
    // from and sender stay absent (not null) on a message without a sender, as on a draft.
    if (m["from"].is_null()) {
        m.erase("from");
        m.erase("sender");
    }
    return m;
}

core::Json MailboxModel::normalise_attachment(const core::Json& input)
{
    if (!input.is_object()) {
        throw ApiError(400, "RequestBodyRead", "An attachment must be a JSON object.");
    }
    // The type defaults to a file attachment. It decides which branch below fills the content, and
    // any type outside the three handled ones fails with 400.
    const std::string type = core::read_text(input, "@odata.type", "#microsoft.graph.fileAttachment");
    core::Json a = core::Json::object();
    a["@odata.type"] = type;
    a["id"] = new_attachment_id();
    a["lastModifiedDateTime"] = iso_time(next_time());
    a["name"] = core::read_text(input, "name", "attachment");
    a["contentType"] = core::read_text(input, "contentType", "application/octet-stream");
    a["size"] = 0;
    a["isInline"] = core::read_flag(input, "isInline", false);
    if (type == "#microsoft.graph.fileAttachment") {
        std::string bytes;
        // contentBytes, when a string, takes precedence over content and size. It is only checked
        // to decode as base64, then stored as given with size set to the decoded length, and this
        // is the only path that keeps a caller's contentId.
        if (const core::Json* b64 = core::find_key(input, "contentBytes"); b64 != nullptr && b64->is_string()) {
            if (!base64_decode(b64->get<std::string>())) {
                throw ApiError(400, "ErrorInvalidRequest", "The contentBytes of an attachment are not valid base64.");
            }
            a["contentId"] = core::read_text(input, "contentId").empty() ? core::Json(nullptr)
                                                                           : core::Json(core::read_text(input, "contentId"));
            a["contentLocation"] = nullptr;
            a["contentBytes"] = b64->get<std::string>();
            a["size"] = base64_decoded_size(b64->get<std::string>());
            return a;
        }
        // Plain text in content is base64-encoded as is. Otherwise a size between 0 and 150 MiB
        // produces that many random lowercase letters as filler, drawing one generator value per
        // byte; a size that is not a whole number or is out of range fails with 400.
        if (const core::Json* text = core::find_key(input, "content"); text != nullptr && text->is_string()) {
            bytes = text->get<std::string>();
        } else if (const core::Json* size = core::find_key(input, "size")) {
            const auto n = core::as_whole_number(*size);
            if (!n || *n < 0 || *n > 150LL * 1024 * 1024) {
                throw ApiError(400, "ErrorInvalidRequest", "Invalid attachment size.");
            }
            bytes.resize(static_cast<std::size_t>(*n));
            for (char& c : bytes) {
                c = static_cast<char>('a' + rng_() % 26);
            }
        } else {
            throw ApiError(400, "ErrorInvalidRequest", "A file attachment needs contentBytes.");
        }
        a["contentId"] = nullptr;
        a["contentLocation"] = nullptr;
        a["contentBytes"] = base64_encode(bytes);
        a["size"] = bytes.size();
    } else if (type == "#microsoft.graph.itemAttachment") {
        a["contentType"] = nullptr;
        a["size"] = 2048;
        if (const core::Json* item = core::find_key(input, "item"); item != nullptr && item->is_object()) {
            a["item"] = *item;
        }
    } else if (type == "#microsoft.graph.referenceAttachment") {
        a["size"] = 0;
        a["sourceUrl"] = core::read_text(input, "sourceUrl", "https://files.sandbox.local/shared/document.docx");
        a["providerType"] = core::read_text(input, "providerType", "oneDriveBusiness");
        a["permission"] = core::read_text(input, "permission", "view");
    } else {
        throw ApiError(400, "ErrorInvalidRequest", "Unknown attachment type: " + type);
    }
    return a;
}

Mailbox& MailboxModel::add_mailbox(const core::Json& spec)
{
    // The address needs an '@'; the local part before it becomes the default display name.
    const std::string address = core::read_text(spec, "address");
    if (address.find('@') == std::string::npos) {
        throw ApiError(400, "BadRequest", "A mailbox needs an address.");
    }
    // find_mailbox also matches user principal names and ids, so an address equal to an existing
    // mailbox's principal name or id conflicts as well.
    if (find_mailbox(address) != nullptr) {
        throw ApiError(409, "Conflict", "The mailbox " + address + " already exists.");
    }
    auto mailbox = std::make_unique<Mailbox>();
    // Only the stored address is lower-cased; user.mail keeps the spelling given, and that is what
    // deliver puts in from.
    mailbox->address = lower_ascii(address);
    mailbox->shared = core::read_flag(spec, "shared", false);
    mailbox->send_as = core::read_flag(spec, "send_as", true);
    const std::string name = core::read_text(spec, "display_name", address.substr(0, address.find('@')));
    core::Json user = core::Json::object();
    user["businessPhones"] = core::Json::array();
    user["displayName"] = name;
    // The name splits at its first space: "Mary Ann Lee" gives given name "Mary" and surname "Ann
    // Lee", and a single word leaves surname null.
    const auto space = name.find(' ');
    user["givenName"] = space == std::string::npos ? name : name.substr(0, space);
    user["jobTitle"] = nullptr;
    user["mail"] = address;
    user["mobilePhone"] = nullptr;
    user["officeLocation"] = nullptr;
    user["preferredLanguage"] = "en-GB";
    user["surname"] = space == std::string::npos ? core::Json(nullptr) : core::Json(name.substr(space + 1));
    user["userPrincipalName"] = core::read_text(spec, "user_principal_name", address);
    // new_guid is evaluated even when an id is supplied, so the generator advances by 32 draws
    // either way.
    user["id"] = core::read_text(spec, "id", new_guid());
    mailbox->user = user;

    // The root is created first, with an empty parent id and the key msgfolderroot; the well-known
    // folders follow as its children, drawing their ids in table order.
    mailbox->root_id = new_folder_id();
    mailbox->folders.push_back(Folder{mailbox->root_id, "Top of Information Store", "", "msgfolderroot"});
    for (const auto& known : WELL_KNOWN_FOLDERS) {
        mailbox->folders.push_back(Folder{new_folder_id(), known.name, mailbox->root_id, known.key});
    }
    // Mailboxes are held by unique_ptr, so the returned reference stays valid when later mailboxes
    // are added.
    mailboxes_.push_back(std::move(mailbox));
    return *mailboxes_.back();
}

Mailbox* MailboxModel::find_mailbox(std::string_view key)
{
    // Scans linearly, comparing the lower-cased key with the stored address and with lower-cased
    // copies of the principal name and user id; the first match wins.
    const std::string wanted = lower_ascii(key);
    for (auto& mailbox : mailboxes_) {
        if (mailbox->address == wanted || lower_ascii(core::read_text(mailbox->user, "userPrincipalName")) == wanted ||
            lower_ascii(core::read_text(mailbox->user, "id")) == wanted) {
            return mailbox.get();
        }
    }
    return nullptr;
}

std::vector<Mailbox*> MailboxModel::mailboxes()
{
    // The pointers are owned by the model and stay valid until reset.
    std::vector<Mailbox*> out;
    for (auto& mailbox : mailboxes_) {
        out.push_back(mailbox.get());
    }
    return out;
}

Folder* MailboxModel::find_folder(Mailbox& mailbox, std::string_view key)
{
    // Ids match exactly, in their own case, while well-known keys match case-insensitively. The
    // empty check keeps folders without a key from matching an empty lookup.
    const std::string lowered = lower_ascii(key);
    for (auto& folder : mailbox.folders) {
        if (folder.id == key || (!folder.well_known.empty() && folder.well_known == lowered)) {
            return &folder;
        }
    }
    return nullptr;
}

Folder* MailboxModel::find_folder_by_path(Mailbox& mailbox, std::string_view path)
{
    // Only the first segment is tried as an id or well-known key. That segment and every later one
    // otherwise match a display name, case-insensitively, among the children of the folder reached
    // so far (the root for the first). "inbox/Allocated" finds Inbox by key, then its child named
    // Allocated in any case.
    Folder* current = nullptr;
    std::size_t start = 0;
    // The loop ends after the last segment, when start moves past the end. An empty segment, as
    // from an empty path or a leading, trailing or doubled slash, matches no folder because no
    // folder has an empty name, so the lookup returns nullptr.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string part(path.substr(start, end - start));
        Folder* next = nullptr;
        if (current == nullptr) {
            next = find_folder(mailbox, part);
        }
        if (next == nullptr) {
            const std::string parent = current != nullptr ? current->id : mailbox.root_id;
            for (auto& folder : mailbox.folders) {
                if (folder.parent_id == parent && lower_ascii(folder.display_name) == lower_ascii(part)) {
                    next = &folder;
                    break;
                }
            }
        }
        if (next == nullptr) {
            return nullptr;
        }
        current = next;
        start = end + 1;
    }
    return current;
}

std::vector<const Folder*> MailboxModel::child_folders(const Mailbox& mailbox, const std::string& parent_id) const
{
    std::vector<const Folder*> out;
    for (const auto& folder : mailbox.folders) {
        if (folder.parent_id == parent_id) {
            out.push_back(&folder);
        }
    }
    return out;
}

Folder& MailboxModel::create_folder(Mailbox& mailbox, const std::string& parent_id, const std::string& display_name)
{
    // Names must be non-empty and unique among siblings, compared case-insensitively. The new
    // folder has no well-known key, so find_folder reaches it only by id.
    if (display_name.empty()) {
        throw ApiError(400, "ErrorInvalidRequest", "The folder needs a displayName.");
    }
    for (const auto* sibling : child_folders(mailbox, parent_id)) {
        if (lower_ascii(sibling->display_name) == lower_ascii(display_name)) {
            throw ApiError(409, "ErrorFolderExists", "A folder with the specified name already exists.");
        }
    }
    mailbox.folders.push_back(Folder{new_folder_id(), display_name, parent_id, ""});
    return mailbox.folders.back();
}

core::Json MailboxModel::folder_json(const Mailbox& mailbox, const Folder& folder) const
{
    // Counts come from a full scan of the mailbox's messages, and a message without isRead counts
    // as unread. sizeInBytes is a flat 2048 per message, and childFolderCount counts direct
    // children only.
    std::size_t total = 0;
    std::size_t unread = 0;
    for (const auto& [id, message] : mailbox.messages) {
        if (message.folder_id == folder.id) {
            ++total;
            if (!core::read_flag(message.data, "isRead", false)) {
                ++unread;
            }
        }
    }
    core::Json out = core::Json::object();
    out["id"] = folder.id;
    out["displayName"] = folder.display_name;
    out["parentFolderId"] = folder.parent_id;
    out["childFolderCount"] = child_folders(mailbox, folder.id).size();
    out["unreadItemCount"] = unread;
    out["totalItemCount"] = total;
    out["sizeInBytes"] = total * 2048;
    out["isHidden"] = false;
    return out;
}

std::string MailboxModel::folder_path(const Mailbox& mailbox, const Folder& folder) const
{
    // Uses each folder's well-known key in place of its display name and stops below the root, so
    // Allocated under Inbox gives "inbox/Allocated", a form find_folder_by_path accepts back. The
    // root itself gives "msgfolderroot", and a parent id with no folder ends the walk early,
    // leaving the path built so far.
    std::string path = folder.well_known.empty() ? folder.display_name : folder.well_known;
    std::string parent = folder.parent_id;
    while (!parent.empty() && parent != mailbox.root_id) {
        const auto it = std::find_if(mailbox.folders.begin(), mailbox.folders.end(),
                                     [&](const Folder& f) { return f.id == parent; });
        if (it == mailbox.folders.end()) {
            break;
        }
        path = (it->well_known.empty() ? it->display_name : it->well_known) + "/" + path;
        parent = it->parent_id;
    }
    return path;
}

StoredMessage* MailboxModel::find_message(Mailbox& mailbox, std::string_view id)
{
    // Lookup is by exact id; an id from before a move no longer exists, because move_message
    // re-keys the message.
    const auto it = mailbox.messages.find(std::string(id));
    return it == mailbox.messages.end() ? nullptr : &it->second;
}

std::vector<StoredMessage*> MailboxModel::messages_in(Mailbox& mailbox, const std::string& folder_id)
{
    std::vector<StoredMessage*> out;
    for (auto& [id, message] : mailbox.messages) {
        if (message.folder_id == folder_id) {
            out.push_back(&message);
        }
    }
    // The map orders by id, which is random, so sorting by seq restores creation order; moves keep
    // seq, so a moved message keeps its place.
    std::sort(out.begin(), out.end(), [](const StoredMessage* a, const StoredMessage* b) { return a->seq < b->seq; });
    return out;
}

void MailboxModel::refresh_attachment_flag(StoredMessage& message)
{
    // Only non-inline attachments count, so a message whose attachments are all inline reports
    // hasAttachments false.
    bool any = false;
    for (const auto& a : message.attachments) {
        if (!core::read_flag(a, "isInline", false)) {
            any = true;
        }
    }
    message.data["hasAttachments"] = any;
}

StoredMessage& MailboxModel::insert_message(Mailbox& mailbox, const std::string& folder_id, const core::Json& message,
                                            const core::Json& attachments)
{
    StoredMessage stored;
    stored.data = message;
    // When the message gives no id, a fresh one is drawn. A supplied id already in the mailbox
    // fails with 409 before anything is stored.
    const std::string id = core::read_text(message, "id").empty() ? new_message_id() : core::read_text(message, "id");
    if (mailbox.messages.count(id) != 0) {
        throw ApiError(409, "Conflict", "A message with this id already exists.");
    }
    stored.data["id"] = id;
    stored.data["parentFolderId"] = folder_id;
    stored.folder_id = folder_id;
    // seq comes from one counter shared by all mailboxes, so it orders messages across the whole
    // model.
    stored.seq = ++seq_;
    if (attachments.is_array()) {
        for (const auto& a : attachments) {
            stored.attachments.push_back(a);
        }
    }
    // hasAttachments is recomputed from the attachments given here, overriding any value in the
    // message.
    refresh_attachment_flag(stored);
    auto [it, inserted] = mailbox.messages.emplace(id, std::move(stored));
    (void)inserted;
    return it->second;
}

StoredMessage& MailboxModel::move_message(Mailbox& mailbox, const std::string& id, const std::string& folder_id)
{
    const auto it = mailbox.messages.find(id);
    if (it == mailbox.messages.end()) {
        throw ApiError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    // The message is taken out and re-inserted under a new id, so references and pointers to the
    // old entry are invalid afterwards; seq and attachments carry over.
    StoredMessage moved = std::move(it->second);
    mailbox.messages.erase(it);
    const std::string new_id = new_message_id();
    moved.data["id"] = new_id;
    moved.data["parentFolderId"] = folder_id;
    moved.folder_id = folder_id;
    // The move counts as a change, so the change key, etag, modification time and preview are
    // renewed.
    touch(moved);
    auto [inserted, ok] = mailbox.messages.emplace(new_id, std::move(moved));
    (void)ok;
    return inserted->second;
}

void MailboxModel::delete_message(Mailbox& mailbox, const std::string& id)
{
    if (mailbox.messages.erase(id) == 0) {
        throw ApiError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
}

void MailboxModel::touch(StoredMessage& message)
{
    // Call this after editing the body or attachments: the preview is rebuilt from the current
    // body and hasAttachments is recomputed.
    const std::string change_key = new_change_key();
    message.data["changeKey"] = change_key;
    message.data["@odata.etag"] = "W/\"" + change_key + "\"";
    message.data["lastModifiedDateTime"] = iso_time(next_time());
    if (const core::Json* body = core::find_key(message.data, "body")) {
        message.data["bodyPreview"] = body_preview(*body);
    }
    refresh_attachment_flag(message);
}

core::Json MailboxModel::deliver(Mailbox& sender, const core::Json& message, const core::Json& attachments,
                                 bool save_to_sent)
{
    core::Json sent = message;
    // from and sender always become the sending mailbox, with its user.mail and display name,
    // whatever the message carried; sent and received times are both set to now.
    sent["from"] = recipient(core::read_text(sender.user, "mail"), core::read_text(sender.user, "displayName"));
    sent["sender"] = sent["from"];
    sent["isDraft"] = false;
    const std::string now = iso_time(next_time());
    sent["sentDateTime"] = now;
    sent["receivedDateTime"] = now;
    if (core::read_text(sent, "internetMessageId").empty()) {
        sent["internetMessageId"] = new_internet_message_id();
    }

    core::Json report = core::Json::array();
    std::vector<std::string> seen;
    // Recipients come only from the Graph-form lists of message. Addresses are lower-cased and
    // each is handled once across to, cc and bcc, with the first occurrence winning, so a person
    // in both to and cc gets one copy and one report entry. Entries with no address are skipped.
    for (const char* field : {"toRecipients", "ccRecipients", "bccRecipients"}) {
        const core::Json* list = core::find_key(message, field);
        if (list == nullptr || !list->is_array()) {
            continue;
        }
        for (const auto& r : *list) {
            const std::string address = lower_ascii(core::read_text(core::find_key(r, "emailAddress") != nullptr
                                                                        ? r["emailAddress"]
                                                                        : core::Json::object(),
                                                                    "address"));
            if (address.empty() || std::find(seen.begin(), seen.end(), address) != seen.end()) {
                continue;
            }
            seen.push_back(address);
            core::Json entry = core::Json::object();
            entry["address"] = address;
            // A modelled recipient, including the sender, gets an unread copy in their Inbox with
            // bcc emptied, a fresh change key and fresh attachment ids; every mailbox built by
            // add_mailbox has an Inbox.
            if (Mailbox* target = find_mailbox(address)) {
                core::Json copy = sent;
                copy.erase("id");
                copy["isRead"] = false;
                copy["bccRecipients"] = core::Json::array();
                const std::string change_key = new_change_key();
                copy["changeKey"] = change_key;
                copy["@odata.etag"] = "W/\"" + change_key + "\"";
                copy["createdDateTime"] = now;
                copy["lastModifiedDateTime"] = now;
                core::Json copied_attachments = core::Json::array();
                for (const auto& a : attachments) {
                    core::Json c = a;
                    c["id"] = new_attachment_id();
                    copied_attachments.push_back(c);
                }
                Folder* inbox = find_folder(*target, "inbox");
                StoredMessage& stored = insert_message(*target, inbox->id, copy, copied_attachments);
                entry["mailbox"] = true;
                entry["id"] = stored.data["id"];
            } else {
                entry["mailbox"] = false;
                core::Json out = core::Json::object();
                out["to"] = address;
                out["from"] = sender.address;
                out["subject"] = core::read_text(sent, "subject");
                out["internetMessageId"] = sent["internetMessageId"];
                out["body"] = core::find_key(sent, "body") != nullptr ? sent["body"] : core::Json(nullptr);
                out["attachments"] = attachments.size();
                out["sentDateTime"] = now;
                outbound_.push_back(out);
            }
            report.push_back(entry);
        }
    }
    // The Sent Items copy is marked read, keeps the bcc list and reuses the attachment objects as
    // given, ids included.
    if (save_to_sent) {
        core::Json copy = sent;
        copy.erase("id");
        copy["isRead"] = true;
        Folder* sent_items = find_folder(sender, "sentitems");
        insert_message(sender, sent_items->id, copy, attachments);
    }
    return report;
}

core::Json MailboxModel::message_summary(const StoredMessage& message, bool with_content) const
{
    // Attachments are stored apart from the message data and joined here. Without content,
    // contentBytes is dropped from each copy while size and the other fields remain.
    core::Json out = message.data;
    core::Json list = core::Json::array();
    for (const auto& a : message.attachments) {
        core::Json item = a;
        if (!with_content) {
            item.erase("contentBytes");
        }
        list.push_back(item);
    }
    out["attachments"] = list;
    return out;
}

} // namespace sandbox
