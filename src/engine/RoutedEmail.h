#pragma once

#include "core/JsonIo.h"

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Composition of the routed e-mail that carries a customer's message to the chosen team
// member, the subject label of the original, and the customer address found in e-mails a
// platform sends on the customer's behalf. Messages are RoutedMessage records, decisions
// are Decision objects.

// Replaces & < > " ' by character references.
std::string _html_escape(std::string_view text);

// The routing header line: "Sorvanta · {assignee} · {label}", leaving out empty parts.
std::string _format_forward_comment(const core::Json& decision);

// Header label of a reason code ("RR" → "General rotation", …); empty for an empty reason.
std::string _reason_label(std::string_view reason);

// The customer address a platform e-mail names in its body (lower case), or empty.
// Throws core::RoutingError when the configured pattern is not a valid regular expression.
std::string _extract_email_from_routed_msg(const core::Json& routed_msg, const core::Json& config);

// Where replies should go: the extracted customer address, else the sender, else empty.
std::string _original_reply_target(const core::Json& routed_msg, const core::Json& config);

// The message's CC addresses trimmed, blanks and case-insensitive repeats dropped, in order.
std::vector<std::string> _original_cc_list(const core::Json& routed_msg);

// Plain text as HTML: escaped, lines joined with "<br>".
std::string _htmlise_plain_text(std::string_view text);

// Removes every hand-back marker ("SV-ROTATE:" and 40 hexadecimal digits, any case).
std::string _strip_rotate_markers(std::string_view text);

// The routed e-mail's HTML body.
std::string _build_routed_email_html(const core::Json& decision, const core::Json& routed_msg,
                                     const core::Json& config);

// A customer's body too large for one Graph request travels as this attached file, and the
// routed e-mail says so in its place.
inline constexpr std::string_view ORIGINAL_BODY_FILE_NAME = "original-message.html";
inline constexpr std::string_view BODY_ATTACHED_NOTE =
    "The customer's message is too large to show here; it is attached as original-message.html.";

// The customer's body as the routed e-mail carries it: HTML (plain text turned into HTML),
// hand-back markers removed.
std::string _original_body_html(const core::Json& routed_msg);

// The routed e-mail's HTML body with BODY_ATTACHED_NOTE in place of the customer's body.
std::string _build_routed_email_html_body_attached(const core::Json& decision, const core::Json& routed_msg,
                                                   const core::Json& config);

// The subject with the label in front, unless it already starts with it.
std::string _apply_prefix_to_subject_if_needed(std::string_view subject, std::string_view prefix);

} // namespace engine
