#pragma once

#include "core/JsonIo.h"
#include "sandbox/FaultInjector.h"
#include "sandbox/IdentityService.h"
#include "sandbox/MailboxModel.h"
#include "sandbox/RequestLog.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sandbox {

// A large attachment being uploaded in chunks to a draft.
struct UploadSession
{
    std::string mailbox;
    std::string message_id;
    core::Json attachment; // name, contentType, isInline
    std::size_t size = 0;
    std::string data;
    std::int64_t expires = 0;
};

// Everything the sandbox knows, behind one lock: the tenant's mailboxes, the identity
// platform, planned failures, the request log and open upload sessions.
class SandboxState final
{
public:
    SandboxState();

    // Replaces everything with the seed document (see docs/sandbox.md). Throws ApiError.
    void seed(const core::Json& doc);
    // The default tenant: a signed-in user with a mailbox and one shared mailbox.
    void seed_default();

    // Puts a message straight into a mailbox folder, as a customer's mail arrives. spec holds
    // "mailbox", "folder" (default "inbox"), the message fields and "attachments".
    core::Json add_message(const core::Json& spec);

    // A team member forwards a message from their mailbox, as a mail client does: the
    // original body, hidden parts included, below the member's comment.
    core::Json forward_as_member(const core::Json& spec);

    core::Json mailbox_dump(const std::string& address, const std::string& folder_path, bool with_content);

    std::mutex mutex;
    MailboxModel model;
    IdentityService identity;
    FaultInjector faults;
    RequestLog log;
    std::map<std::string, UploadSession> uploads;
    // Graph and upload requests with a larger body are refused with 413 (settings
    // "max_request_bytes"; Graph's own limit is 4,000,000). Read without the lock.
    std::atomic<std::size_t> max_request_bytes{4 * 1024 * 1024};
    std::string base_url;          // http(s)://127.0.0.1:PORT
    std::uint64_t rng_seed = 1;
};

// The body of a forward of original below comment, as Outlook lays it out.
core::Json forward_body(const core::Json& original, const std::string& comment);

} // namespace sandbox
