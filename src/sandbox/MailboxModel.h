#pragma once

#include "core/JsonIo.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct Folder
{
    std::string id;
    std::string display_name;
    std::string parent_id;  // the root's id for top-level folders, empty for the root itself
    std::string well_known; // "inbox", "sentitems", ... or empty
};

struct StoredMessage
{
    core::Json data;                          // the Graph message without its attachments
    core::Json attachments = core::Json::array(); // Graph attachment objects, file content as contentBytes
    std::string folder_id;
    std::uint64_t seq = 0;                    // creation order, the tie-break of equal times
};

struct Mailbox
{
    core::Json user;          // the Graph user: id, displayName, mail, userPrincipalName, ...
    std::string address;      // lower-cased primary address
    bool shared = false;      // readable and sendable by every signed-in user of the tenant
    bool send_as = true;      // false: other users may read but not send as this mailbox
    std::string root_id;
    std::deque<Folder> folders; // a deque keeps references valid when a folder is added
    std::map<std::string, StoredMessage> messages;
};

// The modelled tenant: users with their mailboxes, folders, messages and attachments, and the
// mail that left the tenant. Not thread-safe; the server serialises access.
class MailboxModel final
{
public:
    explicit MailboxModel(std::uint64_t rng_seed = 1);

    void reset(std::uint64_t rng_seed);

    // spec: {"address", "display_name"?, "shared"?, "send_as"?, "id"?}. Creates the standard folders.
    Mailbox& add_mailbox(const core::Json& spec);
    // By address (any case), user principal name or user id; nullptr when unknown.
    Mailbox* find_mailbox(std::string_view key);
    std::vector<Mailbox*> mailboxes();

    // By id or well-known name ("inbox", "sentitems", "drafts", "deleteditems", ...).
    Folder* find_folder(Mailbox& mailbox, std::string_view key);
    // Folder by path of display names below the root, e.g. "inbox/Allocated"; first segment may be a well-known name.
    Folder* find_folder_by_path(Mailbox& mailbox, std::string_view path);
    std::vector<const Folder*> child_folders(const Mailbox& mailbox, const std::string& parent_id) const;
    Folder& create_folder(Mailbox& mailbox, const std::string& parent_id, const std::string& display_name);
    core::Json folder_json(const Mailbox& mailbox, const Folder& folder) const;
    std::string folder_path(const Mailbox& mailbox, const Folder& folder) const;

    StoredMessage* find_message(Mailbox& mailbox, std::string_view id);
    std::vector<StoredMessage*> messages_in(Mailbox& mailbox, const std::string& folder_id);

    // Stores a message given in Graph form (or the control interface's shorthand, see normalise_message).
    StoredMessage& insert_message(Mailbox& mailbox, const std::string& folder_id, const core::Json& message,
                                  const core::Json& attachments);
    // Moves a message and gives it a new id, as Exchange does. Returns the moved message.
    StoredMessage& move_message(Mailbox& mailbox, const std::string& id, const std::string& folder_id);
    void delete_message(Mailbox& mailbox, const std::string& id);
    // Applies a change: new change key and modification time.
    void touch(StoredMessage& message);

    // Sends a message from a mailbox: a copy to every modelled recipient's inbox, a record of
    // every outside recipient, and (when asked) a read copy in the sender's Sent Items.
    // message is in Graph form; returns [{"address", "mailbox" (bool), "id"?}] per recipient.
    core::Json deliver(Mailbox& sender, const core::Json& message, const core::Json& attachments, bool save_to_sent);

    // Builds a full Graph message from Graph-shaped or shorthand input (recipients as plain
    // address strings, "from" as a string, "body" as a string with "contentType").
    core::Json normalise_message(const core::Json& input);
    // Builds a Graph attachment object from input ({"name", "contentBytes"|"content"|"size", ...}).
    core::Json normalise_attachment(const core::Json& input);

    // Message with "attachments" summarised, for the control interface.
    core::Json message_summary(const StoredMessage& message, bool with_content) const;

    const std::vector<core::Json>& outbound() const { return outbound_; }

    std::string new_message_id();
    std::string new_folder_id();
    std::string new_attachment_id();
    std::string new_guid();
    std::string new_internet_message_id();
    std::string new_change_key();
    static std::string conversation_id_for(std::string_view subject);
    static std::string body_preview(const core::Json& body);
    static core::Json recipient(std::string_view address, std::string_view name = "");

    std::mt19937_64& rng() { return rng_; }
    std::int64_t next_time();

private:
    std::string opaque_id(std::string_view prefix, std::size_t bytes, std::string_view suffix);
    core::Json recipient_list(const core::Json* value);
    void refresh_attachment_flag(StoredMessage& message);

    std::mt19937_64 rng_;
    std::uint64_t seq_ = 0;
    std::int64_t last_time_ = 0;
    std::vector<std::unique_ptr<Mailbox>> mailboxes_;
    std::vector<core::Json> outbound_;
};

} // namespace sandbox
