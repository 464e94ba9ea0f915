// The Filter page's reading and cleaning of rules: no widgets.

#include "gui/pages/FilterView.h"

#include "core/Config.h"
#include "gui/pages/FilterViewParts.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace gui {

using namespace filter_page;

namespace {

// Strings of a list, each made by clean(), without empty results and without later
// repeats in any letter case.
core::Json clean_list(const core::Json& items, QString (*clean)(const QString&))
{
    // A non-array gives an empty list and non-string entries are skipped; the first spelling wins,
    // so ["A", "a", "B"] gives ["A", "B"].
    core::Json out = core::Json::array();
    if (!items.is_array()) {
        return out;
    }
    QSet<QString> seen;
    for (const auto& item : items) {
        if (!item.is_string()) {
            continue;
        }
        const QString text = clean(to_q(item.get_ref<const std::string&>()));
        if (text.isEmpty()) {
            continue;
        }
        const QString key = text.toCaseFolded();
        if (seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        out.push_back(to_std(text));
    }
    return out;
}

} // namespace

core::Json FilterView::_clean_phrases(const core::Json& items)
{
    // simplified() trims and turns each inner run of whitespace into one space.
    return clean_list(items, [](const QString& text) { return text.simplified(); });
}

core::Json FilterView::_clean_emails(const core::Json& items)
{
    // Addresses are only trimmed; their inner text is kept.
    return clean_list(items, [](const QString& text) { return text.trimmed(); });
}

bool FilterView::_is_valid_email(const QString& value)
{
    static const QRegularExpression address(
        QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    return address.match(value.trimmed()).hasMatch();
}

// An empty result means the address is acceptable. The shared-inbox test compares trimmed text
// without regard to case, and an empty inbox skips it.
QString FilterView::_forward_address_problem(const QString& value, const QString& shared_inbox)
{
    if (!_is_valid_email(value)) {
        return tr("Enter a whole email address, such as name@example.com.");
    }
    const QString inbox = shared_inbox.trimmed();
    if (!inbox.isEmpty() && value.trimmed().compare(inbox, Qt::CaseInsensitive) == 0) {
        return tr("This is the shared inbox: a forward to it comes back as new email and is filtered again.");
    }
    return {};
}

// A list row is an index into these positions, not into "rules": with rules [filter, direct,
// filter] this gives [0, 2], so row 1 is rules[2].
std::vector<std::size_t> FilterView::_filter_positions(const core::Json& cfg)
{
    std::vector<std::size_t> positions;
    const core::Json* rules = core::find_key(cfg, "rules");
    if (!rules || !rules->is_array()) {
        return positions;
    }
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const core::Json& rule = (*rules)[i];
        const core::Json* type = core::find_key(rule, "type");
        if (rule.is_object() && type && type->is_string() && type->get_ref<const std::string&>() == "filter") {
            positions.push_back(i);
        }
    }
    return positions;
}

// Applies a patch to one filter rule: a null value erases that key, any other sets it. An index
// out of range or a patch that isn't an object changes nothing.
void FilterView::_patch_filter_index(core::Json& cfg, int filter_index, const core::Json& patch)
{
    const auto positions = _filter_positions(cfg);
    if (filter_index < 0 || static_cast<std::size_t>(filter_index) >= positions.size() || !patch.is_object()) {
        return;
    }
    core::Json& rule = cfg["rules"][positions[static_cast<std::size_t>(filter_index)]];
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_null()) {
            rule.erase(it.key());
        } else {
            rule[it.key()] = it.value();
        }
    }
}

// "phrases" is used unless absent or not truthy by core::truthy; then "keywords" is tried, and a
// value that isn't an array counts as none.
core::Json FilterView::_phrases_for_rule(const core::Json& rule)
{
    const core::Json* list = core::find_key(rule, "phrases");
    if (!list || !core::truthy(*list)) {
        list = core::find_key(rule, "keywords");
    }
    return list && list->is_array() ? *list : core::Json::array();
}

// Accepts both a list of addresses, cleaned, and a single string, which becomes a one-item list
// when not blank.
QStringList FilterView::_forward_list_for_rule(const core::Json& rule)
{
    const core::Json* to = core::find_key(rule, "forward_to");
    if (!to) {
        return {};
    }
    if (to->is_array()) {
        return to_string_list(_clean_emails(*to));
    }
    if (to->is_string()) {
        const QString one = to_q(to->get_ref<const std::string&>()).trimmed();
        if (!one.isEmpty()) {
            return {one};
        }
    }
    return {};
}

// A rule counts as enabled only with at least one non-blank string phrase; a disabled rule says so
// whatever its phrases.
QString FilterView::_status_for_rule(const core::Json& rule)
{
    if (!core::rule_enabled(rule)) {
        return tr("Disabled");
    }
    for (const auto& phrase : _phrases_for_rule(rule)) {
        if (phrase.is_string() && !to_q(phrase.get_ref<const std::string&>()).trimmed().isEmpty()) {
            return tr("Enabled");
        }
    }
    return tr("Needs trigger phrases");
}

// Example: idx 0, rule_name "Junk", enabled, three phrases gives "1. Junk | On | 3 phrases". The
// count includes every array entry, blank or not, unlike _status_for_rule.
QString FilterView::_summary_for_rule(const core::Json& rule, int idx)
{
    const auto count = _phrases_for_rule(rule).size();
    return QStringLiteral("%1. %2 | %3 | %4 %5")
        .arg(idx + 1)
        .arg(rule_name(rule), core::rule_enabled(rule) ? tr("On") : tr("Off"))
        .arg(count)
        .arg(count == 1 ? tr("phrase") : tr("phrases"));
}

} // namespace gui
