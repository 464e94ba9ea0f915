#pragma once

#include "core/JsonIo.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <string>
#include <utility>

namespace gui {

// How the activity panel, its rows and the detail dialog show a log entry.

// The sender shown for an entry ("{customer} via {sender}" when the engine found the customer's
// address inside a message from another sender).
QString _clean_sender(const core::Json& entry);
// (prefix, rest) of a subject that starts with a bracketed tag; ("", subject) otherwise.
std::pair<QString, QString> _split_prefix_and_subject(const QString& subject);
// The entry's prefix and subject for display: a logged `prefix` wins over the subject's tag.
std::pair<QString, QString> _entry_prefix_and_subject(const core::Json& entry);
// "dd/mm | HH:MM" in local time for epoch seconds or an ISO date-time text; "" otherwise.
QString _fmt_time(const core::Json& value);
// The readable result of a routing reason ("" for an empty one).
QString _friendly_rule(const QString& rule);
// The non-blank warnings of an entry.
QStringList _action_warnings(const core::Json& entry);
// The first named member present and not null, as display text: trimmed non-blank strings,
// other values in their JSON form.
QString _detail_value(const core::Json& entry, std::initializer_list<const char*> keys,
                      const QString& fallback = {});
// The text a search looks in, lower-cased (UTF-8).
std::string _entry_search_text(const core::Json& entry);
bool _is_held_entry(const core::Json& entry);
bool _is_simulated_entry(const core::Json& entry);
// A value as display text: strings as they are, arrays as ['a', 'b'], null as "".
QString _value_text(const core::Json& value);
// The name shown for a person given by id, name or address (any case); the text itself otherwise.
QString _person_display_name(const core::Json& cfg, const QString& who);

} // namespace gui
