/*
 * Builds the Sticky page and keeps its controls in step with the stored configuration. The page
 * has three cards plus a what-if button; their values come from the first sticky_thread rule, the
 * extract_sticky object and the top-level sticky_ignore list. Each edit becomes a ConfigChange
 * closure that goes through _save, which hands it to apply_change_, reloads the configuration and
 * refills every control, so the page shows the stored state even after a refused save.
 * _load_controls needs the widgets that _build creates, so the constructor calls them in that
 * order. _pending_edit lets the what-if runner try entries that are typed but not yet added,
 * without saving them.
 */
#include "gui/pages/StickyView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/ConfigValidation.h"
#include "core/Text.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/ListEditor.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/ToggleSwitch.h"
#include "gui/whatif/WhatIfRunner.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace gui {

namespace {

// Keys inside the extract_sticky object, one for each list editor of the extraction card.
constexpr const char* SENDER_KEY = "only_if_sender_contains";
constexpr const char* SUBJECT_KEY = "only_if_subject_contains";
constexpr const char* DOMAINS_KEY = "ignore_domains";

const QString COMBO_STYLE = QStringLiteral(
    "QComboBox { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 6px 10px;"
    " font-size: 13px; color: #211827; }"
    " QComboBox:hover { background: #F8F7FA; }"
    " QComboBox:focus { border: 1px solid #5B2EA6; }");

// Keeps only string items, in order. A null pointer or a non-array gives an empty list, and other
// item types are skipped: ["a", 3, "b"] gives ("a", "b").
QStringList to_string_list(const core::Json* list)
{
    QStringList out;
    if (!list || !list->is_array()) {
        return out;
    }
    out.reserve(static_cast<qsizetype>(list->size()));
    for (const auto& item : *list) {
        if (item.is_string()) {
            out.append(QString::fromStdString(item.get_ref<const std::string&>()));
        }
    }
    return out;
}

// Stores every item as given, with no trimming or removal of duplicates at this point.
core::Json to_json_list(const QStringList& items)
{
    core::Json out = core::Json::array();
    for (const QString& item : items) {
        out.push_back(item.toStdString());
    }
    return out;
}

// The change that stores one of the page's lists: a list of extract_sticky under `extract_key`,
// or sticky_ignore when it is null.
ConfigChange list_change(const char* extract_key, const QStringList& items)
{
    // Built once and copied into the closure, so the change writes the same list however often it
    // is applied.
    core::Json list = to_json_list(items);
    if (!extract_key) {
        return [list](core::Json& cfg) { cfg["sticky_ignore"] = list; };
    }
    const std::string name = extract_key;
    return [name, list](core::Json& cfg) {
        // If extract_sticky exists but is not an object, it is replaced by an empty object first
        // and its old value is lost. The other keys of an existing object are kept.
        if (!cfg.contains("extract_sticky") || !cfg["extract_sticky"].is_object()) {
            cfg["extract_sticky"] = core::Json::object();
        }
        cfg["extract_sticky"][name] = list;
    };
}

QFrame* divider()
{
    auto* line = new QFrame();
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setStyleSheet(QStringLiteral("opacity: 0.18;"));
    return line;
}

InfoDot* info_dot(const QString& about, const QString& text)
{
    // The help text is also the accessible description, and the accessible name reads "About"
    // followed by the setting's name.
    auto* dot = new InfoDot(text);
    // Reached with Tab and opened with Space; a click leaves the focus where it is.
    dot->setFocusPolicy(Qt::TabFocus);
    dot->setAccessibleName(QObject::tr("About %1").arg(about));
    dot->setAccessibleDescription(text);
    return dot;
}

QVBoxLayout* card_layout(QWidget* card)
{
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 22, 28, 22);
    layout->setSpacing(12);
    return layout;
}

QLabel* card_title(const QString& text)
{
    auto* title = new QLabel(text);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700; color: #211827;"));
    return title;
}

QLabel* intro(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size: 13px; color: #67636D;"));
    return label;
}

} // namespace

// Ordered by rising hours. _fill_durations relies on this order to put an unlisted stored value in
// its place.
const std::vector<std::pair<QString, long long>> StickyView::DURATION_CHOICES = {
    {QStringLiteral("4 hours"), 4},   {QStringLiteral("12 hours"), 12}, {QStringLiteral("24 hours"), 24},
    {QStringLiteral("48 hours"), 48}, {QStringLiteral("72 hours"), 72}, {QStringLiteral("7 days"), 168},
    {QStringLiteral("30 days"), 720},
};

// The Prompts argument is unnamed and is not used here.
StickyView::StickyView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts>, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
{
    setObjectName(QStringLiteral("stickyView"));
    // Created before _build, because _build passes what_if_ to the WhatIfButton.
    what_if_ = new WhatIfRunner(cfg, this);
    // The runner calls this to get the typed but unsaved list entries as one change.
    what_if_->set_draft([this]() { return _pending_edit(); });
    _build();
    _load_controls();
}

// ---- reading and ensuring the rule ----------------------------------------------------

std::optional<std::size_t> StickyView::_find_sticky_rule(const core::Json& cfg)
{
    const core::Json* rules = core::find_key(cfg, "rules");
    if (!rules || !rules->is_array()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const core::Json& rule = (*rules)[i];
        // Only the first match counts; any later sticky_thread rules are never read or written by
        // this page.
        if (rule.is_object() && core::rule_type(rule) == "sticky_thread") {
            return i;
        }
    }
    return std::nullopt;
}

core::Json& StickyView::_ensure_sticky_rule(core::Json& cfg, bool enabled, long long ttl_hours)
{
    // An existing rule is returned as it is. enabled and ttl_hours apply only to a newly made
    // rule, so callers set the field they change themselves.
    if (const auto at = _find_sticky_rule(cfg)) {
        return cfg["rules"][*at];
    }
    // A missing or non-array "rules" becomes an empty array, and any old non-array value is
    // dropped.
    if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
        cfg["rules"] = core::Json::array();
    }
    core::Json& rules = cfg["rules"];
    std::size_t at = rules.size();
    // Puts the new rule before the first round_robin rule. For example, [A, round_robin, B]
    // becomes [A, sticky_thread, round_robin, B]. With no round_robin, at stays at size() and the
    // rule is appended.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].is_object() && core::rule_type(rules[i]) == "round_robin") {
            at = i;
            break;
        }
    }
    core::Json rule = core::Json::object();
    rule["type"] = "sticky_thread";
    rule["enabled"] = enabled;
    rule["ttl_hours"] = ttl_hours;
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(rule));
    // A reference into the array, valid only until "rules" is next changed. The callers write to
    // it at once.
    return rules[at];
}

bool StickyView::_sticky_enabled(const core::Json& cfg)
{
    const auto at = _find_sticky_rule(cfg);
    // Off when there is no rule. Otherwise core::rule_enabled decides for the first sticky_thread
    // rule.
    return at && core::rule_enabled(cfg["rules"][*at]);
}

long long StickyView::_sticky_hours(const core::Json& cfg)
{
    const auto at = _find_sticky_rule(cfg);
    if (!at) {
        return DEFAULT_TTL_HOURS;
    }
    if (const core::Json* ttl = core::find_key(cfg["rules"][*at], "ttl_hours")) {
        // A value that as_whole_number_or_digits cannot read, or one below 1, falls back to
        // DEFAULT_TTL_HOURS. For example, ttl_hours 0 gives 48.
        if (const auto hours = core::as_whole_number_or_digits(*ttl); hours && *hours >= 1) {
            return *hours;
        }
    }
    return DEFAULT_TTL_HOURS;
}

QString StickyView::_hours_label(long long hours)
{
    for (const auto& [label, value] : DURATION_CHOICES) {
        if (value == hours) {
            return label;
        }
    }
    // A value in the choices gets its own label (168 gives "7 days"). Other values are counted in
    // hours: 36 gives "36 hours" and 1 gives "1 hour".
    return hours == 1 ? tr("1 hour") : tr("%1 hours").arg(hours);
}

// ---- page -----------------------------------------------------------------------------

void StickyView::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);
    root->addWidget(new SectionTitle(tr("Sticky"), this));
    root->addWidget(_ownership_card());
    root->addWidget(_extraction_card());
    root->addWidget(_exclusions_card());
    auto* try_on_mail = new WhatIfButton(what_if_, this);
    try_on_mail->setObjectName(QStringLiteral("stickyTryOnMail"));
    try_on_mail->setAutoDefault(false);
    root->addWidget(try_on_mail, 0, Qt::AlignLeft);
    root->addStretch();
}

QWidget* StickyView::_ownership_card()
{
    auto* card = new Card(this);
    QVBoxLayout* layout = card_layout(card);

    auto* enable_row = new QHBoxLayout();
    auto* enable_label = new QLabel(tr("Enable Sticky ownership"));
    enable_label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: #211827;"));
    enable_row->addWidget(enable_label);
    enable_row->addWidget(info_dot(
        tr("Enable Sticky ownership"),
        tr("Keeps ongoing customer conversations with the same person.\n\n"
           "Example:\n"
           "Customer emails in → assigned to Alex.\n"
           "Customer replies later → goes back to Alex.\n\n"
           "If turned OFF, Sticky routing is paused but existing sticky history is not deleted.\n"
           "If turned back ON, valid sticky history may apply again until it expires.")));
    enable_row->addStretch();
    // Starts off; _load_controls sets the stored state once the page is built.
    enabled_ = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6)); // after its dot in the Tab order
    enabled_->setObjectName(QStringLiteral("stickyEnabled"));
    enabled_->setAccessibleName(tr("Enable Sticky ownership"));
    connect(enabled_, &ToggleSwitch::toggled, this, [this](bool on) { on_enabled_toggled(on); });
    enable_row->addWidget(enabled_);
    layout->addLayout(enable_row);

    layout->addWidget(divider());

    auto* duration_row = new QHBoxLayout();
    auto* duration_label = new QLabel(tr("Sticky duration"));
    duration_label->setStyleSheet(QStringLiteral("font-size: 13px; color: #211827;"));
    duration_row->addWidget(duration_label);
    duration_row->addWidget(info_dot(tr("Sticky duration"),
                                     tr("How long ownership is remembered.\n\n"
                                        "Example:\n"
                                        "48 hours = replies within 48h go back to the same person.")));
    duration_row->addStretch();
    // Starts empty; _fill_durations adds the items, each carrying its hours as item data.
    duration_ = new ComboBox();
    duration_->setObjectName(QStringLiteral("stickyDuration"));
    duration_->setAccessibleName(tr("Sticky duration"));
    duration_->setToolTip(tr("Older than this is ignored. Recommended: 48 hours."));
    duration_->setFixedWidth(140);
    duration_->setMinimumHeight(36);
    duration_->setStyleSheet(COMBO_STYLE);
    // activated fires only on a user's pick, so the index changes made by _fill_durations never
    // save anything.
    connect(duration_, &QComboBox::activated, this, [this](int index) { on_duration_activated(index); });
    duration_row->addWidget(duration_);
    layout->addLayout(duration_row);
    return card;
}

QWidget* StickyView::_extraction_card()
{
    auto* card = new Card(this);
    QVBoxLayout* layout = card_layout(card);
    layout->addWidget(card_title(tr("Extracted customer email")));
    layout->addWidget(intro(tr("Use this for webforms or CRMs that send from a system address. Sorvanta can find the "
                               "real customer email in the message so Sticky ownership still works.")));
    layout->addWidget(divider());

    // Each editor's callback gets its whole new list, which replaces the stored list under that
    // editor's key.
    sender_list_ = new ListEditor(
        tr("Only if sender contains"), {}, [this](const QStringList& items) { on_extract_list_changed(SENDER_KEY, items); },
        tr("e.g. forms@yoursite.example or @formservice.example"), true,
        tr("Optional filter.\n"
           "If set, extraction only runs when the FROM address contains one of these.\n\n"
           "Example: a form service whose reply address changes with every message, such as "
           "reply-8841@formservice.example, is matched by @formservice.example."),
        card);
    sender_list_->setObjectName(QStringLiteral("stickySenderList"));
    layout->addWidget(sender_list_);

    subject_list_ = new ListEditor(
        tr("Only if subject exactly matches"), {},
        [this](const QStringList& items) { on_extract_list_changed(SUBJECT_KEY, items); },
        tr("e.g. New website enquiry, Contact form submission"), true,
        tr("Optional filter.\n"
           "If set, extraction only runs when the subject exactly matches one of these values.\n"
           "Matching ignores capital letters and extra spaces."),
        card);
    subject_list_->setObjectName(QStringLiteral("stickySubjectList"));
    layout->addWidget(subject_list_);

    domain_list_ = new ListEditor(
        tr("Ignore extracted customer domains"), {},
        [this](const QStringList& items) { on_extract_list_changed(DOMAINS_KEY, items); },
        tr("e.g. yourcompany.example"), true,
        tr("If Sorvanta extracts a customer email from the body,\n"
           "these domains will be ignored and Sticky ownership will not be created.\n\n"
           "Example: with yourcompany.example listed, staff@yourcompany.example found in a form is ignored."),
        card);
    domain_list_->setObjectName(QStringLiteral("stickyDomainList"));
    layout->addWidget(domain_list_);
    return card;
}

QWidget* StickyView::_exclusions_card()
{
    auto* card = new Card(this);
    QVBoxLayout* layout = card_layout(card);
    layout->addWidget(card_title(tr("Sticky exclusions")));
    layout->addWidget(intro(tr("Turn Sticky off for specific email addresses, sender patterns or full domains. "
                               "Matching emails will not use existing Sticky ownership or create new Sticky "
                               "ownership.")));
    layout->addWidget(divider());
    ignore_list_ = new ListEditor(
        tr("Disable Sticky for sender/domain"), {}, [this](const QStringList& items) { on_ignore_list_changed(items); },
        tr("e.g. alerts@vendor.example, noreply@, @newsletter.example"), true,
        tr("Use this for automated or noisy senders that should never become sticky.\n\n"
           "Examples:\n"
           "noreply@ matches every address that starts with noreply@\n"
           "@newsletter.example matches every address at that domain\n"
           "vendor.example matches addresses at vendor.example (not its subdomains)"),
        card);
    ignore_list_->setObjectName(QStringLiteral("stickyIgnoreList"));
    layout->addWidget(ignore_list_);
    return card;
}

void StickyView::_load_controls()
{
    // Shows what routing uses: on only when the first sticky_thread rule is enabled.
    enabled_->setChecked(_sticky_enabled(cfg_));
    _fill_durations(_sticky_hours(cfg_));

    const core::Json& extract = core::ConfigView(cfg_).extract_sticky();
    // An editor is given new items only when its list differs from the stored one. Editors that
    // already match are left alone after a save.
    const auto load = [](ListEditor* editor, const QStringList& items) {
        if (editor->items() != items) {
            editor->set_items(items);
        }
    };
    load(sender_list_, to_string_list(core::find_key(extract, SENDER_KEY)));
    load(subject_list_, to_string_list(core::find_key(extract, SUBJECT_KEY)));
    load(domain_list_, to_string_list(core::find_key(extract, DOMAINS_KEY)));
    // sticky_ignore is read from the top level of the configuration, not from extract_sticky.
    load(ignore_list_, to_string_list(core::find_key(cfg_, "sticky_ignore")));
}

void StickyView::_fill_durations(long long hours)
{
    // The choices, with a stored duration that is not offered shown as it is, in its place.
    std::vector<std::pair<QString, long long>> wanted;
    bool listed = false;
    for (const auto& [label, value] : DURATION_CHOICES) {
        // Worked example: with hours 36, nothing is added for 4, 12 and 24. At 48, "36 hours" is
        // added before it, giving 4, 12, 24, 36, 48, 72, 168, 720. Hours 48 is matched at 48 with
        // nothing extra, hours 2 goes first, and hours 1000 is never listed, so it is added at the
        // end.
        if (!listed && hours < value) {
            wanted.emplace_back(_hours_label(hours), hours);
        }
        listed = listed || hours <= value;
        wanted.emplace_back(label, value);
    }
    if (!listed) {
        wanted.emplace_back(_hours_label(hours), hours);
    }

    // Change only what differs: this may run while the combo box reports the user's pick.
    const QSignalBlocker blocker(duration_);
    const auto is_wanted = [&wanted](long long value) {
        return std::any_of(wanted.begin(), wanted.end(), [value](const auto& w) { return w.second == value; });
    };
    // Walks backwards so that removing an item does not shift the items still to be checked. For
    // example, a 36 left from an earlier value goes once the stored value is 48.
    for (int i = duration_->count() - 1; i >= 0; --i) {
        if (!is_wanted(duration_->itemData(i).toLongLong())) {
            duration_->removeItem(i);
        }
    }
    // Inserts each wanted value where the item at its position differs. After the removals, this
    // leaves the box holding exactly the wanted list.
    for (int i = 0; i < static_cast<int>(wanted.size()); ++i) {
        const auto& [label, value] = wanted[static_cast<std::size_t>(i)];
        if (i >= duration_->count() || duration_->itemData(i).toLongLong() != value) {
            duration_->insertItem(i, label, QVariant::fromValue(value));
        }
    }
    // The stored hours are always in the wanted list, so findData finds an index here.
    duration_->setCurrentIndex(duration_->findData(QVariant::fromValue(hours)));
}

// ---- changes --------------------------------------------------------------------------

bool StickyView::_save(const ConfigChange& change)
{
    // With no apply_change_, nothing is saved and the result is false, but the controls are still
    // refreshed.
    const bool saved = apply_change_ && apply_change_(change);
    // Show what is stored now: the new value, or the old one when the save was refused.
    _reload();
    _load_controls();
    return saved;
}

void StickyView::_reload()
{
    try {
        // The configuration is read again from the store, not taken from the change, so the page
        // shows what was actually kept.
        cfg_ = core::load_config();
    } catch (const std::exception&) {
        // Keep what was loaded last; the host has reported the store's trouble.
    }
}

void StickyView::on_enabled_toggled(bool on)
{
    // Used only if a new rule has to be made. An existing rule keeps its ttl_hours, and enabled is
    // then written over it.
    const long long hours = duration_->currentData().toLongLong();
    _save([on, hours](core::Json& cfg) { _ensure_sticky_rule(cfg, on, hours)["enabled"] = on; });
}

void StickyView::on_duration_activated(int index)
{
    const long long hours = duration_->itemData(index).toLongLong();
    // An item whose data is not a number is read as 0 by toLongLong and saves nothing.
    if (hours < 1) {
        return;
    }
    // A rule made here takes the state shown, so picking a duration never turns stickiness on.
    const bool shown_on = enabled_->isChecked();
    _save([hours, shown_on](core::Json& cfg) { _ensure_sticky_rule(cfg, shown_on, hours)["ttl_hours"] = hours; });
}

void StickyView::on_extract_list_changed(const char* key, const QStringList& items)
{
    // A non-null key sends the list to extract_sticky under that key.
    _save(list_change(key, items));
}

void StickyView::on_ignore_list_changed(const QStringList& items)
{
    // A null key makes list_change write the top-level sticky_ignore.
    _save(list_change(nullptr, items));
}

ConfigChange StickyView::_pending_edit() const
{
    std::vector<ConfigChange> changes;
    const std::pair<ListEditor*, const char*> lists[] = {
        {sender_list_, SENDER_KEY}, {subject_list_, SUBJECT_KEY}, {domain_list_, DOMAINS_KEY}, {ignore_list_, nullptr}};
    for (const auto& [editor, key] : lists) {
        // As the editor's Add would take it: trimmed, an exact repeat left out.
        const QString typed = editor->input()->text().trimmed();
        // Only an exact, case-sensitive repeat is skipped: "Bob@x" is still added when "bob@x" is
        // listed.
        if (!typed.isEmpty() && !editor->items().contains(typed, Qt::CaseSensitive)) {
            // A change that stores that editor's list with the typed text appended, under the
            // editor's own key.
            changes.push_back(list_change(key, editor->items() << typed));
        }
    }
    if (changes.empty()) {
        // An empty ConfigChange means nothing is typed in any editor.
        return {};
    }
    // The changes are copied into the closure. Each writes a different key, so their order does
    // not alter the result.
    return [changes](core::Json& cfg) {
        for (const ConfigChange& change : changes) {
            change(cfg);
        }
    };
}

} // namespace gui
