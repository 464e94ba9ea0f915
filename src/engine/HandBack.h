#pragma once

#include "core/JsonIo.h"

#include <string>
#include <string_view>

namespace engine {

// Recognition and registration of hand-backs: a team member returns a message to the
// rotation by forwarding it to the shared inbox, either a routed e-mail that still carries
// its "SV-ROTATE:" marker, or a copy of the customer's message they received directly.
// Messages are RoutedMessage records; `now` is Unix seconds.

// The id of the first configured person with this address (trimmed, any case), or empty.
std::string _configured_person_for_email(const core::Json& config, std::string_view email);

// SHA-1 (lower-case hex) of the trimmed internet_message_id, else of graph_id; empty when neither.
std::string _rotate_token_for_routed_msg(const core::Json& routed_msg);

// The hand-back marker a routed e-mail carries for this token ("SV-ROTATE:" and the token).
std::string rotate_marker_text(std::string_view token);

// Length of the hand-back marker ("SV-ROTATE:" in any case, then 40 hexadecimal digits)
// starting at pos, or 0 when none starts there.
std::size_t rotate_marker_length_at(std::string_view text, std::size_t pos);

// The token of the last marker in body_html, else in body_text (lower case), or empty.
std::string _find_rotate_token(const core::Json& routed_msg);

// The subject key: leading label and reply/forward prefixes removed, blanks collapsed, lower case.
std::string _normalise_return_subject(std::string_view subject);

// Hand-back records for the routing decision, or an empty object when the message is none.
core::Json _validated_return_rotation(const core::Json& routed_msg, const core::Json& config,
                                      const core::Json& state);
core::Json _validated_direct_copy_return(const core::Json& routed_msg, const core::Json& config,
                                         const core::Json& state, long long now);

// Records the routed message under its token; returns the token (empty when it has none).
std::string _register_rotate_marker(core::Json& state, const core::Json& routed_msg, const core::Json& decision,
                                    const core::Json& config, long long now);

// Records the team members who received the message directly; returns how many entries were added.
std::size_t _register_direct_copy_assignment(core::Json& state, const core::Json& routed_msg,
                                             const core::Json& decision, const core::Json& config, long long now);

} // namespace engine
