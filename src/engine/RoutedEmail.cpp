/*
 * Builds the HTML body of the e-mail that forwards a customer's message to a team member, along
 * with the subject label and the customer address that platform e-mails name in their body.
 * routed_email_html takes the original sender, subject, CC and reply target from the decision when
 * the decision holds them, and from the message otherwise. It optionally adds a header that names
 * the assignee and reason, then the original headers and the body. It ends with a hidden hand-back
 * marker derived from the message's token. Any hand-back marker already present in the customer's
 * body is stripped first, so the marker appended at the end is the only one the routed e-mail
 * carries.
 */
#include "engine/RoutedEmail.h"

#include "core/Config.h"
#include "core/RoutingEngine.h"
#include "core/Text.h"
#include "engine/HandBack.h"


namespace engine {

using core::Json;

namespace {

// Only ASCII letters change; any other byte, including the bytes of multibyte UTF-8, is copied as
// it is.
std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply fails to match.
    return text.substr(0, prefix.size()) == prefix;
}

// The rules of one extract_sticky list: a list of strings (or one string), cleaned, blanks dropped.
std::vector<std::string> rule_list(const Json& settings, std::string_view key)
{
    std::vector<std::string> out;
    const Json* value = core::find_key(settings, key);
    if (!value) {
        return out;
    }
    // Items that are not strings, and strings that clean to nothing, are skipped silently.
    auto add = [&out](const Json& item) {
        if (item.is_string()) {
            std::string cleaned = core::clean_key(item.get<std::string>());
            if (!cleaned.empty()) {
                out.push_back(std::move(cleaned));
            }
        }
    };
    if (value->is_array()) {
        for (const auto& item : *value) {
            add(item);
        }
    } else {
        add(*value);
    }
    return out;
}

// Comparison is case-insensitive, and the first spelling seen is the one kept. For example, [" A@x
// ", "a@x", ""] gives ["A@x"].
std::vector<std::string> cleaned_unique_addresses(const std::vector<std::string>& addresses)
{
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& address : addresses) {
        std::string trimmed = core::trim(address);
        if (trimmed.empty()) {
            continue;
        }
        std::string key = core::to_lower(trimmed);
        bool repeat = false;
        for (const auto& s : seen) {
            if (s == key) {
                repeat = true;
                break;
            }
        }
        if (!repeat) {
            seen.push_back(std::move(key));
            out.push_back(std::move(trimmed));
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

} // namespace

// Each input character is replaced on its own, so the output never escapes an "&" that this call
// itself produced.
std::string _html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Matching is by prefix and ignores case, so "rr_fallback" also becomes "General rotation". Other
// reasons are lower-cased, and an initial ASCII letter is capitalised: "OVERFLOW_X" gives
// "Overflow_x".
std::string _reason_label(std::string_view reason)
{
    if (reason.empty()) {
        return {};
    }
    const std::string upper = upper_ascii(reason);
    if (starts_with(upper, "RR")) {
        return "General rotation";
    }
    if (starts_with(upper, "STICKY")) {
        return "Previous owner";
    }
    if (starts_with(upper, "SPECIAL")) {
        return "Special rule";
    }
    if (starts_with(upper, "CC_DIRECT")) {
        return "Directly copied";
    }
    if (starts_with(upper, "CC_SHARED")) {
        return "Shared";
    }
    std::string label = core::to_lower(reason);
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') {
        label[0] = static_cast<char>(label[0] - 'a' + 'A');
    }
    return label;
}

// The fixed leading name always appears; an empty assignee or label adds nothing. For example,
// assignee " X " with reason "sticky" gives the name, then " · X · Previous owner".
std::string _format_forward_comment(const Json& decision)
{
    std::string out = "Sorvanta";
    const std::string assignee = core::trim(core::read_text(decision, "assignee"));
    if (!assignee.empty()) {
        out += " · " + assignee;
    }
    const std::string label = _reason_label(core::read_text(decision, "reason"));
    if (!label.empty()) {
        out += " · " + label;
    }
    return out;
}

std::string _extract_email_from_routed_msg(const Json& routed_msg, const Json& config)
{
    const Json* settings = core::find_key(config, "extract_sticky");
    // Extraction is opt-in. It needs the enabled flag and at least one sender or subject rule, so
    // an enabled block that has no rules never extracts anything.
    if (!settings || !settings->is_object() || !core::read_flag(*settings, "enabled", false)) {
        return {};
    }
    const auto sender_rules = rule_list(*settings, "only_if_sender_contains");
    const auto subject_rules = rule_list(*settings, "only_if_subject_contains");
    if (sender_rules.empty() && subject_rules.empty()) {
        return {};
    }
    const std::string sender = core::clean_key(core::read_text(routed_msg, "from_email"));
    const std::string subject = core::clean_key(core::read_text(routed_msg, "subject"));
    bool matched = false;
    // A match on any one rule, whether a sender rule or a subject rule, is enough; the rules are
    // alternatives, not all required.
    for (const auto& rule : sender_rules) {
        matched = matched || sender.find(rule) != std::string::npos;
    }
    for (const auto& rule : subject_rules) {
        matched = matched || subject.find(rule) != std::string::npos;
    }
    if (!matched) {
        return {};
    }
    std::vector<std::string> texts;
    // The HTML body comes before the text body in texts, and blank bodies are left out entirely.
    for (const char* key : {"body_html", "body_text"}) {
        std::string text = core::read_text(routed_msg, key);
        if (!core::is_blank(text)) {
            texts.push_back(core::sanitise_utf8(text));
        }
    }
    if (texts.empty()) {
        return {};
    }
    std::string pattern;
    // A custom pattern is used only when it is a string, and it is trimmed before use. Otherwise
    // the pattern is empty.
    if (const Json* custom = core::find_key(*settings, "regex"); custom && custom->is_string()) {
        pattern = core::trim(custom->get<std::string>());
    }
    return core::_extract_email_from_body(texts, rule_list(*settings, "ignore_domains"), pattern, sender,
                                          core::platform_senders(*settings));
}

std::string _original_reply_target(const Json& routed_msg, const Json& config)
{
    std::string extracted = _extract_email_from_routed_msg(routed_msg, config);
    if (!extracted.empty()) {
        return extracted;
    }
    // When no address can be extracted, the trimmed sender is used, which may itself be empty.
    return core::trim(core::read_text(routed_msg, "from_email"));
}

std::vector<std::string> _original_cc_list(const Json& routed_msg)
{
    return cleaned_unique_addresses(core::read_string_list(routed_msg, "cc"));
}

// Example: "a<b\nc" becomes "a&lt;b<br>c".
std::string _htmlise_plain_text(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    std::vector<std::string> lines;
    for (const auto& line : core::split_lines(text)) {
        lines.push_back(_html_escape(line));
    }
    return join(lines, "<br>");
}

std::string _strip_rotate_markers(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Only complete markers are removed; a "SV-ROTATE:" that is not followed by a full token is
    // copied through unchanged.
    while (pos < text.size()) {
        if (const std::size_t length = rotate_marker_length_at(text, pos)) {
            pos += length;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

namespace {

std::string routed_email_html(const Json& decision, const Json& routed_msg, const Json& config, bool body_attached)
{
    const std::string header = _html_escape(_format_forward_comment(decision));

    // Values the decision already holds take precedence over values re-derived from the message,
    // so the e-mail matches what was decided.
    std::string reply_target = core::trim(core::read_text(decision, "original_reply_target"));
    if (reply_target.empty()) {
        reply_target = core::trim(_original_reply_target(routed_msg, config));
    }

    const std::string token = _rotate_token_for_routed_msg(routed_msg);

    std::vector<std::string> cc;
    // A decision "original_cc" that is an array is used even when it is empty. An empty array then
    // suppresses both CC lines rather than falling back to the message's CC.
    if (const Json* decided = core::find_key(decision, "original_cc"); decided && decided->is_array()) {
        cc = cleaned_unique_addresses(core::read_string_list(decision, "original_cc"));
    } else {
        cc = _original_cc_list(routed_msg);
    }
    std::vector<std::string> cc_escaped;
    for (const auto& address : cc) {
        cc_escaped.push_back(_html_escape(address));
    }
    // cc_text is escaped once and used in both the header and the original-headers block.
    const std::string cc_text = join(cc_escaped, ", ");

    std::string sender = core::trim(core::read_text(decision, "original_sender"));
    if (sender.empty()) {
        sender = core::trim(core::read_text(routed_msg, "from_email"));
    }
    const std::string sent_at = _html_escape(core::read_text(routed_msg, "received_at"));
    std::vector<std::string> to_escaped;
    // The "To" addresses are escaped but, unlike CC, are neither trimmed nor de-duplicated.
    for (const auto& address : core::read_string_list(routed_msg, "to")) {
        to_escaped.push_back(_html_escape(address));
    }
    std::string subject = core::trim(core::read_text(decision, "original_subject"));
    if (subject.empty()) {
        subject = core::trim(core::read_text(routed_msg, "subject"));
    }

    const std::string body = body_attached ? "<div>" + _html_escape(BODY_ATTACHED_NOTE) + "</div>"
                                           : _original_body_html(routed_msg);

    std::vector<std::string> lines;
    // The routing header and its rule are emitted only when the configuration enables them; the
    // original headers and body always follow.
    if (core::ConfigView(config).routing_header_enabled()) {
        lines.push_back("<div>" + header + "</div>");
        if (!reply_target.empty()) {
            lines.push_back("<div>Reply to: " + _html_escape(reply_target) + "</div>");
        }
        if (!cc.empty()) {
            lines.push_back("<div>Original CC: " + cc_text + "</div>");
        }
        lines.emplace_back("<hr>");
    }
    if (!sender.empty()) {
        lines.push_back("<div><b>From:</b> " + _html_escape(sender) + "</div>");
    }
    if (!sent_at.empty()) {
        lines.push_back("<div><b>Sent:</b> " + sent_at + "</div>");
    }
    if (!to_escaped.empty()) {
        lines.push_back("<div><b>To:</b> " + join(to_escaped, ", ") + "</div>");
    }
    if (!cc.empty()) {
        lines.push_back("<div><b>CC:</b> " + cc_text + "</div>");
    }
    if (!subject.empty()) {
        lines.push_back("<div><b>Subject:</b> " + _html_escape(subject) + "</div>");
    }
    lines.emplace_back("<br>");
    lines.push_back(body);
    // The marker goes last, in a block styled to take almost no space. A message without a token
    // gets no marker at all.
    if (!token.empty()) {
        lines.push_back(R"(<div style="font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;">)" +
                        _html_escape(rotate_marker_text(token)) + "</div>");
    }
    return join(lines, "\n");
}

} // namespace

std::string _original_body_html(const Json& routed_msg)
{
    const std::string body_html = core::read_text(routed_msg, "body_html");
    // The HTML body is preferred; plain text is converted only when the HTML body is empty.
    // Markers are stripped in both cases.
    return _strip_rotate_markers(body_html.empty() ? _htmlise_plain_text(core::read_text(routed_msg, "body_text"))
                                                   : body_html);
}

std::string _build_routed_email_html(const Json& decision, const Json& routed_msg, const Json& config)
{
    return routed_email_html(decision, routed_msg, config, false);
}

std::string _build_routed_email_html_body_attached(const Json& decision, const Json& routed_msg, const Json& config)
{
    return routed_email_html(decision, routed_msg, config, true);
}

// The check against the prefix is case-sensitive and uses the untrimmed prefix. When adding it,
// trailing whitespace is cut from the prefix, exactly one space is inserted, and the result is
// trimmed. For example, "[VIP] " with "Hello" gives "[VIP] Hello", "[VIP] Hello" is left
// unchanged, and an empty subject gives "[VIP]".
std::string _apply_prefix_to_subject_if_needed(std::string_view subject, std::string_view prefix)
{
    if (prefix.empty()) {
        return std::string(subject);
    }
    if (starts_with(subject, prefix)) {
        return std::string(subject);
    }
    std::string label(prefix);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                              label.back() == '\r' || label.back() == '\f' || label.back() == '\v')) {
        label.pop_back();
    }
    return core::trim(label + " " + std::string(subject));
}

} // namespace engine
