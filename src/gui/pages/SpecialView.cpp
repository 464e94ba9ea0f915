#include "gui/pages/SpecialView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/Text.h"
#include "gui/Prompts.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/SegmentedModeSwitch.h"
#include "gui/pages/SpecialLogic.h"
#include "gui/pages/SpecialMemberRow.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"

#include "gui/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace gui {

namespace {

constexpr const char* PAGE_STYLE =
    "QLabel#rulesHeader { font-size: 14px; font-weight: 600; }"
    " QPushButton#addRuleButton, QPushButton#emptyAddRuleButton { background: #211827; color: #FFFFFF;"
    " border: none; border-radius: 10px; padding: 8px 14px; font-weight: 600; text-align: center; }"
    " QPushButton#addRuleButton:hover, QPushButton#addRuleButton:focus, QPushButton#emptyAddRuleButton:hover,"
    " QPushButton#emptyAddRuleButton:focus { background: #5B2EA6; }"
    " QListWidget#ruleList { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; padding: 6px;"
    " outline: 0; }"
    " QListWidget#ruleList:focus { border: 1px solid #8B5CF6; }"
    " QListWidget#ruleList::item { border-radius: 10px; padding: 11px 12px; margin-bottom: 6px; color: #211827;"
    " border: 1px solid transparent; }"
    " QListWidget#ruleList::item:selected { background: #F5F4F7; border: 1px solid #5B2EA6; color: #24113A; }"
    " QLabel#ruleHeading { font-size: 20px; font-weight: 700; }"
    " QLabel#emptyHeading { font-size: 18px; font-weight: 700; }"
    " QLabel#fieldLabel { font-size: 14px; font-weight: 600; }"
    " QLabel#enabledLabel, QLabel#specialOnlyLabel { font-size: 13px; font-weight: 600; }"
    " QLabel#specialOnlyNote { font-size: 12px; color: #67636D; }"
    " QFrame#divider { background: #E3E0E8; border: none; min-height: 1px; max-height: 1px; }"
    " QFrame#infoCard { background: #F8F7FA; border: 1px solid #E3E0E8; border-radius: 10px; }"
    " QLabel#infoText { font-size: 13px; color: #67636D; background: transparent; border: none; }"
    " QPushButton#duplicateButton, QPushButton#deleteButton, QPushButton#moveUpButton,"
    " QPushButton#moveDownButton { text-align: center; }"
    " QPushButton#duplicateButton:focus, QPushButton#deleteButton:focus, QPushButton#moveUpButton:focus,"
    " QPushButton#moveDownButton:focus { border: 1px solid #8B5CF6; }"
    " QComboBox#personCombo { min-height: 40px; background: #FFFFFF; border: 1px solid #E3E0E8;"
    " border-radius: 10px; padding: 0px 12px; }"
    " QComboBox#personCombo:focus { border: 1px solid #8B5CF6; }";

std::string read_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const core::Json& people_of(const core::Json& cfg)
{
    static const core::Json empty = core::Json::object();
    const core::Json* people = core::find_key(cfg, "people");
    return people && people->is_object() ? *people : empty;
}

QString status_text(const std::string& state)
{
    if (state == "active") {
        return QStringLiteral("Active now");
    }
    if (state == "available") {
        return QStringLiteral("Available now");
    }
    return QStringLiteral("Off now");
}

QLabel* label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(object_name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    return line;
}

QFrame* info_card(const QString& text, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("infoCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    auto* l = label(text, "infoText", card);
    l->setWordWrap(true);
    column->addWidget(l);
    return card;
}

QPushButton* button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(object_name));
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

core::Json json_list(const QStringList& items)
{
    core::Json out = core::Json::array();
    for (const QString& s : items) {
        out.push_back(s.toStdString());
    }
    return out;
}

QScrollArea* scroll_area_around(QWidget* widget)
{
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            return area;
        }
    }
    return nullptr;
}

} // namespace

SpecialView::SpecialView(const core::Json& cfg, ApplyChange apply_change, Toast toast, std::shared_ptr<Prompts> prompts,
                         std::shared_ptr<const core::Clock> clock, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , toast_(std::move(toast))
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>())
{
    setObjectName(QStringLiteral("specialView"));
    setStyleSheet(QString::fromLatin1(PAGE_STYLE));
    _build();
    timer_ = new QTimer(this);
    timer_->setInterval(people::CLOCK_REFRESH_MS);
    connect(timer_, &QTimer::timeout, this, [this]() { tick(); });
    timer_->start();
}

SpecialView::~SpecialView() = default;

void SpecialView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!timer_->isActive()) {
        timer_->start();
    }
    tick();
}

void SpecialView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

int SpecialView::selected_row() const
{
    return list_ ? list_->currentRow() : -1;
}

void SpecialView::_say(const QString& message)
{
    if (toast_) {
        toast_(message);
    }
}

void SpecialView::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(22);
    root->addWidget(new SectionTitle(tr("Special"), this));

    auto* intro = new Card(this);
    auto* intro_column = new QVBoxLayout(intro);
    intro_column->setContentsMargins(28, 20, 28, 20);
    intro_column->setSpacing(8);
    auto* intro_text = label(tr("Special rules route emails based on keywords or phrases.\n\n"
                                "By default, Sticky ownership is checked before Special. If “Special rules override "
                                "Sticky” is enabled in Options, Special can take priority.\n\n"
                                "Rules are checked from top to bottom. The first match is used."),
                             "introText", intro);
    intro_text->setWordWrap(true);
    intro_column->addWidget(intro_text);
    root->addWidget(intro);

    auto* row = new QHBoxLayout();
    row->setSpacing(18);
    auto* left = new Card(this);
    auto* left_column = new QVBoxLayout(left);
    left_column->setContentsMargins(22, 18, 22, 18);
    left_column->setSpacing(14);
    auto* header = new QHBoxLayout();
    header->addWidget(label(tr("Rules"), "rulesHeader", left));
    header->addStretch(1);
    add_btn_ = button(tr("Add rule"), "addRuleButton", left);
    connect(add_btn_, &QPushButton::clicked, this, &SpecialView::_add_rule);
    header->addWidget(add_btn_);
    left_column->addLayout(header);
    auto* hint = new SubtleLabel(tr("Rules are checked from top to bottom. Click a rule to edit it."), left);
    hint->setWordWrap(true);
    left_column->addWidget(hint);
    list_ = new QListWidget(left);
    list_->setObjectName(QStringLiteral("ruleList"));
    list_->setAccessibleName(tr("Rules"));
    list_->setMinimumHeight(280);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int r) {
        if (!suppress_selection_) {
            _render_details(r);
        }
    });
    left_column->addWidget(list_, 1);
    auto* moves = new QHBoxLayout();
    up_btn_ = button(tr("Move up"), "moveUpButton", left);
    down_btn_ = button(tr("Move down"), "moveDownButton", left);
    connect(up_btn_, &QPushButton::clicked, this, [this]() { _move(-1); });
    connect(down_btn_, &QPushButton::clicked, this, [this]() { _move(+1); });
    moves->addWidget(up_btn_);
    moves->addWidget(down_btn_);
    moves->addStretch(1);
    left_column->addLayout(moves);
    row->addWidget(left, 1);

    auto* right = new Card(this);
    editor_host_layout_ = new QVBoxLayout(right);
    editor_host_layout_->setContentsMargins(28, 22, 28, 22);
    editor_host_ = right;
    row->addWidget(right, 2);
    root->addLayout(row, 1);

    _redraw(0);
}

void SpecialView::_refresh_rule_list()
{
    suppress_selection_ = true;
    list_->clear();
    const auto positions = special::_special_positions(cfg_);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const core::Json& rule = cfg_["rules"][positions[i]];
        auto* item = new QListWidgetItem(special::_summary_for_rule(rule, static_cast<int>(i)), list_);
        item->setToolTip(item->text());
    }
    suppress_selection_ = false;
}

void SpecialView::select_row(int row)
{
    suppress_selection_ = true;
    list_->setCurrentRow(row);
    suppress_selection_ = false;
    _render_details(row);
}

void SpecialView::_redraw(int row)
{
    QString focus_name;
    QVariant focus_pid;
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focus_name = focused->objectName();
        focus_pid = focused->property("pid");
    }
    QScrollArea* area = scroll_area_around(this);
    const int scroll = area ? area->verticalScrollBar()->value() : 0;

    _refresh_rule_list();
    const int count = list_->count();
    select_row(count == 0 ? -1 : std::clamp(row, 0, count - 1));
    ++rebuild_count_;
    shown_signature_ = _display_signature();

    if (!focus_name.isEmpty()) {
        for (QWidget* w : findChildren<QWidget*>(focus_name)) {
            if (w->property("pid") == focus_pid && w->isVisible() && w->isEnabled()) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (area) {
        area->verticalScrollBar()->setValue(scroll);
    }
}

QString SpecialView::_display_signature() const
{
    std::string sig;
    const core::Json* rules = core::find_key(cfg_, "rules");
    if (rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (rule.is_object() && rule.contains("type") && rule["type"] == "special") {
                sig += rule.dump();
                sig += '\n';
            }
        }
    }
    const people::Availability availability(*clock_);
    for (const auto& [pid, person] : people_of(cfg_).items()) {
        sig += pid + "|" + people::_dot_of(person) + "|" + people::_label_name(pid, person) + "|" +
               availability.effective(person) + "\n";
    }
    return QString::fromStdString(sig);
}

bool SpecialView::_reload()
{
    const auto path = core::config_path();
    const std::string text = read_file_text(path);
    if (text.empty() || text == last_text_) {
        return false;
    }
    try {
        cfg_ = core::load_config(path);
        last_text_ = text;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool SpecialView::tick()
{
    if (refreshing_) {
        return false;
    }
    // Never under the user's typing.
    if (QWidget* focused = QApplication::focusWidget();
        focused && isAncestorOf(focused) && qobject_cast<QLineEdit*>(focused)) {
        return false;
    }
    refreshing_ = true;
    _reload();
    bool redrawn = false;
    if (_display_signature() != shown_signature_) {
        _redraw(selected_row());
        redrawn = true;
    }
    refreshing_ = false;
    return redrawn;
}

bool SpecialView::_apply(const ConfigChange& change)
{
    if (!apply_change_ || !apply_change_(change)) {
        return false;
    }
    _reload();
    return true;
}

bool SpecialView::_apply_and_refresh(int idx, const core::Json& patch, int keep_index)
{
    const bool saved = _apply([idx, patch](core::Json& cfg) { special::_patch_special_index(cfg, idx, patch); });
    // Also after a refusal: the control the user changed shows the stored value again.
    _redraw(saved ? keep_index : selected_row());
    return saved;
}

bool SpecialView::_apply_without_rebuild(int idx, const core::Json& patch)
{
    const bool saved = _apply([idx, patch](core::Json& cfg) { special::_patch_special_index(cfg, idx, patch); });
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (saved) {
        if (rule && idx < list_->count()) {
            list_->item(idx)->setText(special::_summary_for_rule(*rule, idx));
            list_->item(idx)->setToolTip(list_->item(idx)->text());
        }
        shown_signature_ = _display_signature();
    } else if (keywords_ && rule) {
        QStringList stored;
        for (const auto& k : core::read_string_list(*rule, "keywords")) {
            stored.append(QString::fromStdString(k));
        }
        keywords_->set_items(stored);
    }
    return saved;
}

void SpecialView::_render_details(int idx)
{
    if (editor_) {
        editor_host_layout_->removeWidget(editor_);
        editor_->hide();
        editor_->deleteLater();
    }
    heading_ = nullptr;
    name_field_ = nullptr;
    keywords_ = nullptr;
    enabled_switch_ = nullptr;
    mode_switch_ = nullptr;
    person_combo_ = nullptr;
    special_only_switch_ = nullptr;
    member_rows_.clear();
    duplicate_btn_ = nullptr;
    delete_btn_ = nullptr;

    editor_ = new QWidget(editor_host_);
    editor_->setObjectName(QStringLiteral("ruleEditor"));
    auto* column = new QVBoxLayout(editor_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    editor_host_layout_->addWidget(editor_);

    const core::Json* found = special::_special_rule(cfg_, idx);
    if (!found) {
        column->addWidget(label(tr("No rule selected"), "emptyHeading", editor_));
        auto* line = new SubtleLabel(tr("Add a Special rule to start building keyword-based allocation."), editor_);
        line->setWordWrap(true);
        column->addWidget(line);
        auto* add = button(tr("Add rule"), "emptyAddRuleButton", editor_);
        add->setMaximumWidth(140);
        connect(add, &QPushButton::clicked, this, &SpecialView::_add_rule);
        column->addWidget(add);
        column->addStretch(1);
        editor_->show();
        return;
    }
    const core::Json rule = *found;
    const int count = static_cast<int>(special::_special_positions(cfg_).size());

    heading_ = label(special::_rule_title(rule), "ruleHeading", editor_);
    heading_->setWordWrap(true);
    column->addWidget(heading_);
    column->addWidget(
        new SubtleLabel(tr("Rule %1 of %2. Checked in this order from top to bottom.").arg(idx + 1).arg(count), editor_));

    const bool enabled = core::read_flag(rule, "enabled", true);
    auto* enabled_row = new QHBoxLayout();
    enabled_row->setSpacing(10);
    auto* enabled_label = label(enabled ? tr("Enabled") : tr("Disabled"), "enabledLabel", editor_);
    enabled_row->addWidget(enabled_label);
    enabled_switch_ = new SlidingToggleSwitch(enabled, QColor(0x5B, 0x2E, 0xA6), editor_);
    enabled_switch_->setObjectName(QStringLiteral("enabledSwitch"));
    enabled_switch_->setAccessibleName(tr("Enabled"));
    enabled_switch_->toggled = [this, idx](bool on) {
        _apply_and_refresh(idx, core::Json{{"enabled", on}}, idx);
    };
    enabled_row->addWidget(enabled_switch_);
    enabled_row->addStretch(1);
    column->addLayout(enabled_row);
    column->addWidget(divider(editor_));

    auto* name_label = label(tr("Rule name"), "fieldLabel", editor_);
    column->addWidget(name_label);
    name_field_ = new QLineEdit(QString::fromStdString(core::read_text(rule, "name")), editor_);
    name_field_->setObjectName(QStringLiteral("ruleNameField"));
    name_field_->setStyleSheet(QString::fromLatin1(style::EDITOR_FIELD_STYLE));
    name_field_->setMinimumHeight(38);
    name_field_->setPlaceholderText(tr("e.g. Large Format"));
    name_field_->setAccessibleName(tr("Rule name"));
    name_label->setBuddy(name_field_);
    QPointer<QLineEdit> field(name_field_);
    connect(name_field_, &QLineEdit::editingFinished, this, [this, idx, field]() {
        if (!field || field != name_field_) {
            return; // a field of an editor already replaced
        }
        const QString text = field->text().trimmed();
        const core::Json* current = special::_special_rule(cfg_, idx);
        if (!current || QString::fromStdString(core::read_text(*current, "name")) == text) {
            return;
        }
        const bool saved = _apply([idx, text](core::Json& cfg) {
            special::_patch_special_index(cfg, idx, core::Json{{"name", text.toStdString()}});
        });
        const core::Json* now = special::_special_rule(cfg_, idx);
        if (!now) {
            return;
        }
        if (saved) {
            if (heading_) {
                heading_->setText(special::_rule_title(*now));
            }
            if (idx < list_->count()) {
                list_->item(idx)->setText(special::_summary_for_rule(*now, idx));
                list_->item(idx)->setToolTip(list_->item(idx)->text());
            }
            shown_signature_ = _display_signature();
        } else if (field) {
            field->setText(QString::fromStdString(core::read_text(*now, "name")));
        }
    });
    column->addWidget(name_field_);

    column->addWidget(label(tr("Trigger phrases"), "fieldLabel", editor_));
    column->addWidget(new SubtleLabel(tr("Add the words or phrases that should trigger this rule."), editor_));
    QStringList keywords;
    for (const auto& k : core::read_string_list(rule, "keywords")) {
        keywords.append(QString::fromStdString(k));
    }
    keywords_ = new KeywordEditor(
        keywords, [this, idx](const QStringList& items) { _apply_without_rebuild(idx, {{"keywords", json_list(items)}}); },
        tr("e.g. invoice, refund, complaint, legal"), editor_);
    keywords_->setObjectName(QStringLiteral("keywordEditor"));
    keywords_->input()->setAccessibleName(tr("Trigger phrases"));
    column->addWidget(keywords_);
    column->addWidget(divider(editor_));

    column->addWidget(label(tr("Route mode"), "fieldLabel", editor_));
    const std::string mode = special::_route_mode_for_rule(rule);
    mode_switch_ = new SegmentedModeSwitch(mode, [this, idx](const std::string& m) { _on_mode_changed(idx, m); },
                                           editor_);
    column->addWidget(mode_switch_);
    if (mode == "single") {
        _render_single_block(column, idx, rule);
    } else {
        _render_round_robin_block(column, idx, rule);
    }
    column->addWidget(divider(editor_));

    auto* actions = new QHBoxLayout();
    duplicate_btn_ = button(tr("Duplicate"), "duplicateButton", editor_);
    delete_btn_ = button(tr("Delete"), "deleteButton", editor_);
    connect(duplicate_btn_, &QPushButton::clicked, this, [this, idx]() { _duplicate_rule(idx); });
    connect(delete_btn_, &QPushButton::clicked, this, [this, idx]() { _delete_rule(idx); });
    actions->addWidget(duplicate_btn_);
    actions->addWidget(delete_btn_);
    actions->addStretch(1);
    column->addLayout(actions);
    column->addStretch(1);
    // Shown now, not at the next turn of the event loop, so focus can return to it at once.
    editor_->show();
}

void SpecialView::_render_single_block(QVBoxLayout* column, int idx, const core::Json& rule)
{
    auto* line = new SubtleLabel(tr("Choose who should receive emails that match this Special rule."), editor_);
    line->setWordWrap(true);
    column->addWidget(line);
    auto* person_label = label(tr("Person"), "fieldLabel", editor_);
    column->addWidget(person_label);

    const core::Json& people = people_of(cfg_);
    const people::Availability availability(*clock_);
    person_combo_ = new ComboBox(editor_);
    person_combo_->setObjectName(QStringLiteral("personCombo"));
    person_combo_->setAccessibleName(tr("Person"));
    person_combo_->setMinimumHeight(40);
    person_label->setBuddy(person_combo_);
    person_combo_->addItem(tr("No one selected"), QString());
    const std::string target = core::trim(core::read_text(rule, "target"));
    int selected = 0;
    for (const auto& [pid, person] : people.items()) {
        const QString text = QStringLiteral("%1 %2 — %3")
                                 .arg(QString::fromStdString(people::_dot_of(person)),
                                      QString::fromStdString(people::_label_name(pid, person)),
                                      status_text(availability.effective(person)));
        person_combo_->addItem(text, QString::fromStdString(pid));
        if (pid == target) {
            selected = person_combo_->count() - 1;
        }
    }
    person_combo_->setCurrentIndex(selected);
    column->addWidget(person_combo_);

    auto* only_row = new QHBoxLayout();
    only_row->setSpacing(10);
    auto* only_label = label(tr("Special only"), "specialOnlyLabel", editor_);
    only_label->setToolTip(
        tr("Exclude this person from general round robin while still allowing them to receive this Special traffic."));
    only_row->addWidget(only_label);
    const auto members = special::_id_list(rule, "special_only_members");
    const bool only_on = !target.empty() && std::find(members.begin(), members.end(), target) != members.end();
    special_only_switch_ = new SlidingToggleSwitch(only_on, QColor(0x5B, 0x2E, 0xA6), editor_);
    special_only_switch_->setObjectName(QStringLiteral("specialOnlySwitch"));
    special_only_switch_->setAccessibleName(tr("Special only"));
    special_only_switch_->setToolTip(only_label->toolTip());
    only_row->addWidget(special_only_switch_);
    auto* note = label(tr("Special emails only. Not included in general round robin."), "specialOnlyNote", editor_);
    note->setWordWrap(true);
    only_row->addWidget(note, 1);
    column->addLayout(only_row);

    auto single_patch = [](const std::string& id, bool only) {
        return core::Json{{"target", id},
                          {"target_group", core::Json::array()},
                          {"special_only_members", only && !id.empty() ? core::Json::array({id}) : core::Json::array()}};
    };
    connect(person_combo_, &QComboBox::activated, this, [this, idx, single_patch](int index) {
        if (!person_combo_ || !special_only_switch_) {
            return;
        }
        const std::string id = person_combo_->itemData(index).toString().toStdString();
        _apply_and_refresh(idx, single_patch(id, special_only_switch_->isChecked()), idx);
    });
    special_only_switch_->toggled = [this, idx, single_patch](bool on) {
        const std::string id = person_combo_ ? person_combo_->currentData().toString().toStdString() : std::string();
        if (_apply_and_refresh(idx, single_patch(id, on), idx)) {
            _say(on ? tr("Special only on. Person will be Available when their schedule allows.")
                    : tr("Special only off. Availability was not changed."));
        }
    };

    if (people.empty()) {
        column->addWidget(info_card(tr("No active or available people are currently eligible for this rule."), editor_));
    }
}

void SpecialView::_render_round_robin_block(QVBoxLayout* column, int idx, const core::Json& rule)
{
    auto* line = new SubtleLabel(tr("Choose who should be included in this Special round robin."), editor_);
    line->setWordWrap(true);
    column->addWidget(line);
    const core::Json& people = people_of(cfg_);
    const people::Availability availability(*clock_);
    const auto group = special::_id_list(rule, "target_group");
    const auto only = special::_id_list(rule, "special_only_members");
    auto* rows = new QVBoxLayout();
    rows->setSpacing(8);
    for (const auto& [pid, person] : people.items()) {
        const bool included = std::find(group.begin(), group.end(), pid) != group.end();
        const bool special_only = std::find(only.begin(), only.end(), pid) != only.end();
        auto* member = new SpecialMemberRow(
            pid, QString::fromStdString(people::_label_name(pid, person)),
            QString::fromStdString(people::_dot_of(person)), status_text(availability.effective(person)), included,
            special_only, [this, idx](SpecialMemberRow*) { _on_member_row_changed(idx); }, editor_);
        rows->addWidget(member);
        member_rows_.append(member);
    }
    column->addLayout(rows);
    column->addWidget(info_card(tr("Special only means that person can receive this Special traffic, but will be "
                                   "excluded from general round robin. If no general round robin users remain, "
                                   "non-matching emails will stay in the inbox."),
                                editor_));
    if (people.empty()) {
        column->addWidget(info_card(tr("No active or available people are currently eligible for this rule."), editor_));
    }
}

void SpecialView::_on_mode_changed(int idx, const std::string& mode)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        _redraw(selected_row());
        return;
    }
    const core::Json& people = people_of(cfg_);
    const core::Json patch =
        mode == "single" ? special::_patch_to_single(*rule, people) : special::_patch_to_round_robin(*rule, people);
    _apply_and_refresh(idx, patch, idx);
}

void SpecialView::_on_member_row_changed(int idx)
{
    core::Json group = core::Json::array();
    core::Json only = core::Json::array();
    for (SpecialMemberRow* row : member_rows_) {
        const auto v = row->value();
        if (v.included) {
            group.push_back(v.person_id);
            if (v.special_only) {
                only.push_back(v.person_id);
            }
        }
    }
    _apply_and_refresh(idx, core::Json{{"target", ""}, {"target_group", group}, {"special_only_members", only}}, idx);
}

void SpecialView::_add_rule()
{
    _reload();
    const std::size_t before = special::_special_positions(cfg_).size();
    const core::Json rule = special::_new_special_rule(cfg_);
    const bool saved = _apply([rule](core::Json& cfg) {
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        core::Json& rules = cfg["rules"];
        auto at = rules.end();
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (it->is_object() && it->contains("type") && (*it)["type"] == "sticky_thread") {
                at = it;
                break;
            }
        }
        rules.insert(at, rule);
    });
    if (!saved) {
        return;
    }
    const std::size_t after = special::_special_positions(cfg_).size();
    _redraw(after > before ? static_cast<int>(after) - 1 : 0);
    _say(after > before ? tr("Special rule added.") : tr("Rule add attempted, but list did not change."));
}

void SpecialView::_duplicate_rule(int idx)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        return;
    }
    const core::Json copy = special::_duplicate_rule_of(*rule, people_of(cfg_));
    const bool saved = _apply([idx, copy](core::Json& cfg) {
        const auto positions = special::_special_positions(cfg);
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        core::Json& rules = cfg["rules"];
        if (idx >= 0 && static_cast<std::size_t>(idx) < positions.size()) {
            rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)] + 1),
                         copy);
        } else {
            rules.push_back(copy);
        }
    });
    if (!saved) {
        return;
    }
    _redraw(idx + 1);
    _say(tr("Special rule duplicated."));
}

void SpecialView::_delete_rule(int idx)
{
    _reload();
    const core::Json* rule = special::_special_rule(cfg_, idx);
    if (!rule) {
        return;
    }
    const QString name = QString::fromStdString(core::read_text(*rule, "name"));
    PromptSpec spec;
    spec.icon = QMessageBox::Question;
    spec.title = tr("Delete rule");
    spec.text = tr("Are you sure you want to delete %1?")
                    .arg(QStringLiteral("\"%1\"").arg(name.isEmpty() ? tr("this rule") : name));
    spec.buttons = {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)};
    spec.default_button = 1;
    spec.escape_button = 1;
    if (prompts_->ask(this, spec) != 0) {
        return;
    }
    const bool saved = _apply([idx](core::Json& cfg) {
        const auto positions = special::_special_positions(cfg);
        if (idx < 0 || static_cast<std::size_t>(idx) >= positions.size()) {
            return;
        }
        core::Json& rules = cfg["rules"];
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)]));
    });
    if (!saved) {
        return;
    }
    _redraw(0);
    _say(tr("Special rule deleted."));
}

void SpecialView::_move(int direction)
{
    _reload();
    const auto positions = special::_special_positions(cfg_);
    const int current = selected_row();
    const int target = current + direction;
    if (positions.empty() || current < 0 || target < 0 || target >= static_cast<int>(positions.size()) ||
        current >= static_cast<int>(positions.size())) {
        return;
    }
    const bool saved = _apply([current, target](core::Json& cfg) {
        const auto at = special::_special_positions(cfg);
        if (current >= static_cast<int>(at.size()) || target >= static_cast<int>(at.size())) {
            return;
        }
        std::swap(cfg["rules"][at[static_cast<std::size_t>(current)]], cfg["rules"][at[static_cast<std::size_t>(target)]]);
    });
    if (!saved) {
        return;
    }
    _redraw(target);
    _say(tr("Special rule moved."));
}

} // namespace gui
