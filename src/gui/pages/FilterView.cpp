#include "gui/pages/FilterView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "gui/Prompts.h"
#include "gui/Style.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/ElidedChip.h"
#include "gui/widgets/ElidedLabel.h"
#include "gui/widgets/LayoutTools.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace gui {

namespace {

const QString FIELD_LABEL_STYLE = QStringLiteral("font-size: 14px; font-weight: 600; color: #211827;");

const QString LIST_STYLE = QStringLiteral(
    "QListWidget#filterRuleList { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px;"
    " padding: 6px; outline: none; }"
    " QListWidget#filterRuleList::item { border-radius: 10px; padding: 11px 12px; color: #211827;"
    " border: 1px solid transparent; }"
    " QListWidget#filterRuleList::item:selected { background: #F5F4F7; border: 1px solid #5B2EA6;"
    " color: #24113A; }"
    " QListWidget#filterRuleList::item:hover:!selected { background: #F8F7FA; }"
    " QListWidget#filterRuleList:focus { border: 1px solid #8B5CF6; }");

const QString ADD_RULE_STYLE = QStringLiteral(
    "QPushButton#filterAddRule { background: #211827; color: #FFFFFF; border: none; border-radius: 10px;"
    " padding: 8px 14px; font-weight: 600; text-align: center; }"
    " QPushButton#filterAddRule:hover { background: #24113A; }"
    " QPushButton#filterAddRule:focus { border: 2px solid #8B5CF6; }");

// The line edits of the editor; they never make the page wider than its column.
const QString FIELD_STYLE = QString::fromLatin1(style::EDITOR_FIELD_STYLE)
                            + QStringLiteral(" QLineEdit { min-width: 0px; }"
                                             " QLineEdit:disabled { background: #F8F7FA; color: #9CA3AF; }");

const QString COMBO_STYLE = QStringLiteral(
    "QComboBox { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 6px 10px;"
    " font-size: 13px; color: #211827; }"
    " QComboBox:hover { background: #F8F7FA; }"
    " QComboBox:focus { border: 1px solid #5B2EA6; }");

constexpr int CHIP_TEXT_WIDTH = 240;

std::string to_std(const QString& text)
{
    return text.toStdString();
}

QString to_q(const std::string& text)
{
    return QString::fromStdString(text);
}

core::Json to_json_list(const QStringList& items)
{
    core::Json out = core::Json::array();
    for (const QString& item : items) {
        out.push_back(to_std(item));
    }
    return out;
}

QStringList to_string_list(const core::Json& list)
{
    QStringList out;
    if (!list.is_array()) {
        return out;
    }
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const auto& item : list) {
        if (item.is_string()) {
            out.append(to_q(item.get_ref<const std::string&>()));
        }
    }
    return out;
}

// Strings of a list, each made by clean(), without empty results and without later
// repeats in any letter case.
core::Json clean_list(const core::Json& items, QString (*clean)(const QString&))
{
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

QString rule_name(const core::Json& rule)
{
    const QString name = to_q(core::read_text(rule, "name")).trimmed();
    return name.isEmpty() ? QStringLiteral("Untitled Rule") : name;
}

// The chip editor of this page: long entries are cut in their chips, every chip's remove
// button is reached with Tab, and a removal from the keyboard leaves the focus in the
// entry field.
class FilterChipEditor final : public ChipEditor
{
public:
    FilterChipEditor(const QStringList& items, ChangeHandler on_change, const QString& placeholder,
                     Validator validator, QWidget* parent)
        : ChipEditor(items, std::move(on_change), placeholder, std::move(validator), &make_chip, parent)
    {
    }

private:
    static Chip* make_chip(const QString& text, std::function<void()> on_remove, QWidget* owner)
    {
        return new ElidedChip(text, std::move(on_remove), CHIP_TEXT_WIDTH, owner, false);
    }
};

} // namespace

const QStringList FilterView::PREFIX_OPTIONS = {
    QString::fromUtf8("[\U0001F5D1\uFE0F JUNK]"),        QString::fromUtf8("[\U0001F50E FILTERED]"),
    QString::fromUtf8("[\U0001F4B0 ACCOUNTS]"),          QString::fromUtf8("[\U0001F4C4 REMITTANCE]"),
    QString::fromUtf8("[\U0001F464 RECRUITMENT]"),       QString::fromUtf8("[\U0001F4EC AUTO-MAILER]"),
    QString::fromUtf8("Custom\u2026"),
};

FilterView::FilterView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts,
                       QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , prompts_(std::move(prompts))
{
    setObjectName(QStringLiteral("filterView"));
    _build();
    _rebuild_list(std::nullopt);
}

FilterView::~FilterView() = default;

// ---- cleaning and reading -------------------------------------------------------------

core::Json FilterView::_clean_phrases(const core::Json& items)
{
    return clean_list(items, [](const QString& text) { return text.simplified(); });
}

core::Json FilterView::_clean_emails(const core::Json& items)
{
    return clean_list(items, [](const QString& text) { return text.trimmed(); });
}

bool FilterView::_is_valid_email(const QString& value)
{
    static const QRegularExpression address(
        QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    return address.match(value.trimmed()).hasMatch();
}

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

void FilterView::_patch_filter_index(core::Json& cfg, int filter_index, const core::Json& patch)
{
    const auto positions = _filter_positions(cfg);
    if (filter_index < 0 || static_cast<std::size_t>(filter_index) >= positions.size() || !patch.is_object()) {
        return;
    }
    core::Json& rule = cfg["rules"][positions[static_cast<std::size_t>(filter_index)]];
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        rule[it.key()] = it.value();
    }
}

core::Json FilterView::_phrases_for_rule(const core::Json& rule)
{
    const core::Json* list = core::find_key(rule, "phrases");
    if (!list || !core::truthy(*list)) {
        list = core::find_key(rule, "keywords");
    }
    return list && list->is_array() ? *list : core::Json::array();
}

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

QString FilterView::_summary_for_rule(const core::Json& rule, int idx)
{
    const auto count = _phrases_for_rule(rule).size();
    return QStringLiteral("%1. %2 | %3 | %4 %5")
        .arg(idx + 1)
        .arg(rule_name(rule), core::rule_enabled(rule) ? tr("On") : tr("Off"))
        .arg(count)
        .arg(count == 1 ? tr("phrase") : tr("phrases"));
}

// ---- page -----------------------------------------------------------------------------

int FilterView::current_row() const
{
    return list_ ? list_->currentRow() : -1;
}

const core::Json* FilterView::_rule(int idx) const
{
    const auto positions = _filter_positions(cfg_);
    if (idx < 0 || static_cast<std::size_t>(idx) >= positions.size()) {
        return nullptr;
    }
    return &cfg_["rules"][positions[static_cast<std::size_t>(idx)]];
}

int FilterView::_rule_count() const
{
    return static_cast<int>(_filter_positions(cfg_).size());
}

QString FilterView::_shared_inbox() const
{
    return to_q(core::ConfigView(cfg_).shared_inbox());
}

void FilterView::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(22);

    root->addWidget(new SectionTitle(tr("Filters"), this));

    auto* intro = new Card(this);
    auto* intro_layout = new QVBoxLayout(intro);
    intro_layout->setContentsMargins(28, 20, 28, 20);
    intro_layout->setSpacing(8);
    auto* intro_text = new QLabel(tr("Filters catch emails that should not go through normal allocation. If a filter "
                                     "matches, Sorvanta handles that email using the filter action instead."),
                                  intro);
    intro_text->setWordWrap(true);
    intro_text->setStyleSheet(QStringLiteral("font-size: 14px; color: #211827;"));
    intro_layout->addWidget(intro_text);
    for (const QString& line : {tr("Routing order: Direct → Filters → Sticky → Special rules → Round Robin"),
                                tr("First matching filter rule wins.")}) {
        auto* muted = new SubtleLabel(line, intro);
        muted->setWordWrap(true);
        intro_layout->addWidget(muted);
    }
    root->addWidget(intro);

    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    row->addWidget(_build_list_card(), 0);

    auto* details_card = new Card(this);
    details_card_ = details_card;
    details_card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    details_ = new QVBoxLayout(details_card);
    details_->setContentsMargins(28, 22, 28, 22);
    details_->setSpacing(18);
    row->addWidget(details_card, 1);
    root->addLayout(row, 1);
}

QWidget* FilterView::_build_list_card()
{
    auto* card = new Card(this);
    card->setMaximumWidth(360);
    card->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(tr("Rules"), card);
    title->setStyleSheet(FIELD_LABEL_STYLE);
    header->addWidget(title);
    header->addStretch();
    add_button_ = new QPushButton(tr("Add rule"), card);
    add_button_->setObjectName(QStringLiteral("filterAddRule"));
    add_button_->setStyleSheet(ADD_RULE_STYLE);
    add_button_->setCursor(Qt::PointingHandCursor);
    add_button_->setAutoDefault(false);
    connect(add_button_, &QPushButton::clicked, this, [this]() { _add_rule(); });
    header->addWidget(add_button_);
    column->addLayout(header);

    auto* hint = new SubtleLabel(tr("First matching filter rule wins. Click a rule to edit."), card);
    hint->setWordWrap(true);
    column->addWidget(hint);

    list_ = new QListWidget(card);
    list_->setObjectName(QStringLiteral("filterRuleList"));
    list_->setAccessibleName(tr("Rules"));
    list_->setStyleSheet(LIST_STYLE);
    list_->setSpacing(3);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setWordWrap(false);
    list_->setUniformItemSizes(true);
    list_->setMinimumHeight(220);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { _on_row_changed(row); });
    column->addWidget(list_, 1);

    auto* moves = new QHBoxLayout();
    moves->setSpacing(8);
    move_up_ = new QPushButton(tr("Move up"), card);
    move_up_->setObjectName(QStringLiteral("filterMoveUp"));
    move_down_ = new QPushButton(tr("Move down"), card);
    move_down_->setObjectName(QStringLiteral("filterMoveDown"));
    for (auto* button : {move_up_, move_down_}) {
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("text-align: center;"));
        moves->addWidget(button);
    }
    connect(move_up_, &QPushButton::clicked, this, [this]() { _move(-1); });
    connect(move_down_, &QPushButton::clicked, this, [this]() { _move(1); });
    column->addLayout(moves);
    return card;
}

void FilterView::_rebuild_list(std::optional<int> select)
{
    {
        const QSignalBlocker blocker(list_);
        list_->clear();
        const auto positions = _filter_positions(cfg_);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const QString summary = _summary_for_rule(cfg_["rules"][positions[i]], static_cast<int>(i));
            auto* item = new QListWidgetItem(summary, list_);
            item->setToolTip(summary);
        }
        int row = list_->count() > 0 ? 0 : -1;
        if (select && *select >= 0 && *select < list_->count()) {
            row = *select;
        }
        list_->setCurrentRow(row);
    }
    _render_details();
}

void FilterView::_write_rows()
{
    const auto positions = _filter_positions(cfg_);
    if (static_cast<int>(positions.size()) != list_->count()) {
        _rebuild_list(current_row());
        return;
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const QString summary = _summary_for_rule(cfg_["rules"][positions[i]], static_cast<int>(i));
        QListWidgetItem* item = list_->item(static_cast<int>(i));
        if (item->text() != summary) {
            item->setText(summary);
            item->setToolTip(summary);
        }
    }
}

void FilterView::_select_row_quietly(int row)
{
    if (row < 0 || row >= list_->count() || row == list_->currentRow()) {
        return;
    }
    const QSignalBlocker blocker(list_);
    list_->setCurrentRow(row);
}

void FilterView::_on_row_changed(int)
{
    _render_details();
}

QWidget* FilterView::_field_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(FIELD_LABEL_STYLE);
    return label;
}

QFrame* FilterView::_divider()
{
    auto* line = new QFrame();
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #E3E0E8; border: none;"));
    return line;
}

void FilterView::_render_empty_details()
{
    auto* heading = new QLabel(tr("No rule selected"));
    heading->setObjectName(QStringLiteral("filterHeading"));
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: #211827;"));
    details_->addWidget(heading);
    auto* line = new SubtleLabel(tr("Add a Filter rule to start building non-routing handling paths."));
    line->setWordWrap(true);
    details_->addWidget(line);
    auto* add = new QPushButton(tr("Add Rule"));
    add->setObjectName(QStringLiteral("filterEmptyAdd"));
    add->setMaximumWidth(140);
    add->setAutoDefault(false);
    add->setStyleSheet(QStringLiteral("text-align: center;"));
    connect(add, &QPushButton::clicked, this, [this]() { _add_rule(); });
    details_->addWidget(add);
    details_->addStretch();
}

void FilterView::_render_details()
{
    // Keep the keyboard where it was: the control of the same name gets the focus back.
    QWidget* details_card = details_card_;
    QString focus_name;
    if (QWidget* focused = QApplication::focusWidget(); focused && details_card->isAncestorOf(focused)) {
        focus_name = focused->objectName();
        // Leave no handler of the old controls to run while they go away.
        for (QObject* child : details_card->findChildren<QObject*>()) {
            child->blockSignals(true);
        }
        list_->setFocus(Qt::OtherFocusReason);
    }

    details_card->setUpdatesEnabled(false);
    // Chips go at once: taken out of the window with their editor, a thousand of them would
    // each be restyled first. (Never called from a chip's own handler: chip changes redraw
    // from the event loop.)
    for (ChipEditor* editor : {phrases_, forward_}) {
        if (editor) {
            editor->drop_chips();
        }
    }
    clear_layout(details_);
    heading_ = nullptr;
    position_ = status_ = nullptr;
    enabled_ = nullptr;
    name_ = custom_prefix_ = nullptr;
    phrases_ = forward_ = nullptr;
    prefix_ = nullptr;
    forward_problem_ = nullptr;
    duplicate_ = delete_ = nullptr;

    const int row = current_row();
    const core::Json* rule = _rule(row);
    if (!rule) {
        details_row_ = -1;
        _render_empty_details();
        details_card->setUpdatesEnabled(true);
        _chain_tab_order();
        return;
    }
    details_row_ = row;

    heading_ = new ElidedLabel();
    heading_->setObjectName(QStringLiteral("filterHeading"));
    heading_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700; color: #211827;"));
    details_->addWidget(heading_);

    position_ = new SubtleLabel({});
    position_->setObjectName(QStringLiteral("filterPosition"));
    position_->setWordWrap(true);
    details_->addWidget(position_);

    auto* status_row = new QHBoxLayout();
    status_ = new QLabel();
    status_->setObjectName(QStringLiteral("filterStatus"));
    status_row->addWidget(status_);
    status_row->addStretch();
    enabled_ = new SlidingToggleSwitch(core::rule_enabled(*rule), QColor(0x5B, 0x2E, 0xA6));
    enabled_->setObjectName(QStringLiteral("filterEnabled"));
    enabled_->setAccessibleName(tr("Rule enabled"));
    enabled_->toggled = [this](bool on) { on_enabled_toggled(on); };
    status_row->addWidget(enabled_);
    details_->addLayout(status_row);
    details_->addWidget(_divider());

    details_->addWidget(_field_label(tr("Rule name")));
    name_ = new QLineEdit();
    name_->setObjectName(QStringLiteral("filterName"));
    name_->setAccessibleName(tr("Rule name"));
    name_->setPlaceholderText(tr("e.g. Junk / Remittance / Accounts"));
    name_->setStyleSheet(FIELD_STYLE);
    name_->setMinimumHeight(38);
    connect(name_, &QLineEdit::editingFinished, this, [this]() { on_name_edited(); });
    details_->addWidget(name_);

    details_->addWidget(_field_label(tr("Trigger phrases")));
    details_->addWidget(new SubtleLabel(tr("Checked against subject and body.")));
    phrases_ = new FilterChipEditor(to_string_list(_phrases_for_rule(*rule)),
                                    [this](const QStringList& items) { on_phrases_changed(items); },
                                    tr("e.g. unsubscribe, remittance, bank transfer"), nullptr, details_card);
    phrases_->setObjectName(QStringLiteral("filterPhrases"));
    phrases_->input()->setObjectName(QStringLiteral("filterPhrasesInput"));
    phrases_->input()->setAccessibleName(tr("Trigger phrases"));
    phrases_->input()->setStyleSheet(FIELD_STYLE);
    phrases_->add_button()->setObjectName(QStringLiteral("filterPhrasesAdd"));
    phrases_->add_button()->setAccessibleDescription(tr("Trigger phrases"));
    details_->addWidget(phrases_);
    details_->addWidget(_divider());

    details_->addWidget(_field_label(tr("Subject prefix")));
    details_->addWidget(new SubtleLabel(tr("Choose a preset or use your own.")));
    auto* prefix_row = new QHBoxLayout();
    prefix_row->setSpacing(8);
    auto* combo = new ComboBox();
    prefix_ = combo;
    prefix_->setObjectName(QStringLiteral("filterPrefix"));
    prefix_->setAccessibleName(tr("Subject prefix"));
    prefix_->setStyleSheet(COMBO_STYLE);
    prefix_->addItems(PREFIX_OPTIONS);
    prefix_->setMinimumHeight(40);
    prefix_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    prefix_->setMinimumContentsLength(8);
    connect(prefix_, &QComboBox::activated, this, [this](int index) { on_prefix_activated(index); });
    prefix_row->addWidget(prefix_, 1);
    custom_prefix_ = new QLineEdit();
    custom_prefix_->setObjectName(QStringLiteral("filterCustomPrefix"));
    custom_prefix_->setAccessibleName(tr("Custom prefix"));
    custom_prefix_->setPlaceholderText(tr("Custom prefix"));
    custom_prefix_->setStyleSheet(FIELD_STYLE);
    custom_prefix_->setMinimumHeight(40);
    connect(custom_prefix_, &QLineEdit::editingFinished, this, [this]() { on_custom_prefix_edited(); });
    prefix_row->addWidget(custom_prefix_, 1);
    details_->addLayout(prefix_row);
    details_->addWidget(_divider());

    details_->addWidget(_field_label(tr("Forward filtered email to")));
    auto* forward_hint = new SubtleLabel(tr("Optional. Add one or more addresses to receive filtered emails."));
    forward_hint->setWordWrap(true);
    details_->addWidget(forward_hint);
    forward_ = new FilterChipEditor(
        _forward_list_for_rule(*rule), [this](const QStringList& items) { on_forward_changed(items); },
        tr("e.g. accounts@example.com"),
        [this](const QString& text) {
            const QString why = _forward_address_problem(text, _shared_inbox());
            if (forward_problem_) {
                forward_problem_->setText(why);
                forward_problem_->setVisible(!why.isEmpty());
            }
            return why.isEmpty();
        },
        details_card);
    forward_->setObjectName(QStringLiteral("filterForward"));
    forward_->input()->setObjectName(QStringLiteral("filterForwardInput"));
    forward_->input()->setAccessibleName(tr("Forward filtered email to"));
    forward_->input()->setStyleSheet(FIELD_STYLE);
    forward_->add_button()->setObjectName(QStringLiteral("filterForwardAdd"));
    forward_->add_button()->setAccessibleDescription(tr("Forward filtered email to"));
    details_->addWidget(forward_);
    forward_problem_ = new QLabel();
    forward_problem_->setObjectName(QStringLiteral("filterForwardProblem"));
    forward_problem_->setTextFormat(Qt::PlainText);
    forward_problem_->setWordWrap(true);
    forward_problem_->setStyleSheet(QStringLiteral("font-size: 12px; color: #991B1B;"));
    forward_problem_->hide();
    connect(forward_->input(), &QLineEdit::textEdited, forward_problem_, &QWidget::hide);
    details_->addWidget(forward_problem_);
    details_->addWidget(_divider());

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    duplicate_ = new QPushButton(tr("Duplicate"));
    duplicate_->setObjectName(QStringLiteral("filterDuplicate"));
    delete_ = new QPushButton(tr("Delete"));
    delete_->setObjectName(QStringLiteral("filterDelete"));
    for (auto* button : {duplicate_, delete_}) {
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("text-align: center;"));
        buttons->addWidget(button);
    }
    buttons->addStretch();
    connect(duplicate_, &QPushButton::clicked, this, [this]() { _duplicate_rule(details_row_); });
    connect(delete_, &QPushButton::clicked, this, [this]() { _delete_rule(details_row_); });
    details_->addLayout(buttons);
    details_->addStretch();

    _fill_details();
    details_card->setUpdatesEnabled(true);
    _chain_tab_order();

    if (!focus_name.isEmpty()) {
        if (auto* target = details_card->findChild<QWidget*>(focus_name); target && target->isEnabled()) {
            target->setFocus(Qt::OtherFocusReason);
        }
    }
}

void FilterView::_fill_details()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !name_) {
        return;
    }
    heading_->setText(rule_name(*rule));
    position_->setText(tr("Rule %1 of %2. Checked in this order from top to bottom.")
                           .arg(details_row_ + 1)
                           .arg(_rule_count()));
    const QString status = _status_for_rule(*rule);
    const char* colour = status == tr("Enabled") ? style::STATUS_GREEN
                         : status == tr("Disabled") ? style::TEXT_SECONDARY
                                                    : style::WARN_TEXT;
    status_->setText(status);
    status_->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600; color: %1;").arg(colour));

    const bool on = core::rule_enabled(*rule);
    if (enabled_->isChecked() != on) {
        enabled_->setChecked(on);
    }
    const QString name = to_q(core::read_text(*rule, "name"));
    if (name_->text() != name) {
        name_->setText(name);
    }
    _fill_prefix();
}

void FilterView::_fill_prefix()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !prefix_) {
        return;
    }
    const QString stored = to_q(core::read_text(*rule, "prefix"));
    int index = static_cast<int>(PREFIX_OPTIONS.indexOf(stored.trimmed()));
    if (index < 0 || index >= CUSTOM_PREFIX_INDEX) {
        index = CUSTOM_PREFIX_INDEX;
    }
    prefix_->setCurrentIndex(index);
    const QString custom = index == CUSTOM_PREFIX_INDEX ? stored : QString();
    if (custom_prefix_->text() != custom) {
        custom_prefix_->setText(custom);
    }
    custom_prefix_->setEnabled(index == CUSTOM_PREFIX_INDEX);
}

void FilterView::_chain_tab_order()
{
    QList<QWidget*> order = {add_button_, list_, move_up_, move_down_};
    if (details_row_ < 0) {
        if (auto* add = details_card_->findChild<QPushButton*>(QStringLiteral("filterEmptyAdd"))) {
            order.append(add);
        }
    } else {
        order.append({enabled_, name_});
        for (ChipEditor* editor : {phrases_, forward_}) {
            if (editor == forward_) {
                order.append({prefix_, custom_prefix_});
            }
            order.append({editor->input(), editor->add_button()});
            // Chips of a long list still to come chain themselves in after the last one.
            for (Chip* chip : editor->built_chips()) {
                order.append(chip->remove_button());
            }
        }
        order.append({duplicate_, delete_});
    }
    for (int i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

// ---- changes --------------------------------------------------------------------------

bool FilterView::_save(const ConfigChange& change)
{
    return apply_change_ && apply_change_(change);
}

void FilterView::_reload()
{
    try {
        cfg_ = core::load_config();
    } catch (const std::exception&) {
        // Keep what was loaded last; the host has reported the store's trouble.
    }
}

bool FilterView::_apply_and_refresh(int idx, const core::Json& patch)
{
    const bool saved = _save([idx, patch](core::Json& cfg) { _patch_filter_index(cfg, idx, patch); });
    _reload();
    _write_rows();
    if (saved) {
        _select_row_quietly(idx);
    }
    if (details_row_ == current_row() && details_row_ >= 0) {
        _fill_details();
    } else {
        _render_details();
    }
    return saved;
}

bool FilterView::_apply_without_rebuild(int idx, const core::Json& patch)
{
    const bool saved = _save([idx, patch](core::Json& cfg) { _patch_filter_index(cfg, idx, patch); });
    _reload();
    _write_rows();
    return saved;
}

void FilterView::on_enabled_toggled(bool on)
{
    if (details_row_ < 0) {
        return;
    }
    _apply_and_refresh(details_row_, core::Json{{"enabled", on}});
}

void FilterView::on_name_edited()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !name_) {
        return;
    }
    const QString name = name_->text().trimmed();
    if (to_q(core::read_text(*rule, "name")) == name && core::find_key(*rule, "name")) {
        return; // nothing changed: leaving the field writes nothing
    }
    _apply_and_refresh(details_row_, core::Json{{"name", to_std(name)}});
}

void FilterView::on_prefix_activated(int index)
{
    if (details_row_ < 0 || !prefix_ || index < 0 || index >= PREFIX_OPTIONS.size()) {
        return;
    }
    custom_prefix_->setEnabled(index == CUSTOM_PREFIX_INDEX);
    const QString value = index == CUSTOM_PREFIX_INDEX ? custom_prefix_->text().trimmed() : PREFIX_OPTIONS[index];
    _apply_and_refresh(details_row_, core::Json{{"prefix", to_std(value)}});
}

void FilterView::on_custom_prefix_edited()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !prefix_ || prefix_->currentIndex() != CUSTOM_PREFIX_INDEX) {
        return;
    }
    const QString value = custom_prefix_->text().trimmed();
    if (to_q(core::read_text(*rule, "prefix")) == value && core::find_key(*rule, "prefix")) {
        return;
    }
    _apply_and_refresh(details_row_, core::Json{{"prefix", to_std(value)}});
}

void FilterView::on_phrases_changed(const QStringList& items)
{
    if (details_row_ < 0) {
        return;
    }
    const core::Json cleaned = _clean_phrases(to_json_list(items));
    const bool saved = _apply_without_rebuild(details_row_, core::Json{{"phrases", cleaned}});
    _after_chip_change(!saved || to_string_list(cleaned) != items);
}

void FilterView::on_forward_changed(const QStringList& items)
{
    if (details_row_ < 0) {
        return;
    }
    const core::Json cleaned = _clean_emails(to_json_list(items));
    const bool saved = _apply_without_rebuild(details_row_, core::Json{{"forward_to", cleaned}});
    _after_chip_change(!saved || to_string_list(cleaned) != items);
}

void FilterView::_after_chip_change(bool redraw)
{
    // The chip editor draws its chips after it has reported the change; look at them then.
    QPointer<FilterView> self = this;
    const int row = details_row_;
    QMetaObject::invokeMethod(
        this,
        [self, row, redraw]() {
            if (!self || self->details_row_ != row) {
                return;
            }
            if (redraw) {
                self->_render_details(); // show what is stored
            } else {
                self->_chain_tab_order();
            }
        },
        Qt::QueuedConnection);
}

void FilterView::_add_rule()
{
    _reload();
    const int before = _rule_count();
    const bool saved = _save([](core::Json& cfg) {
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        // A new rule starts switched off, so it catches nothing until it is finished.
        core::Json rule = core::Json::object();
        rule["type"] = "filter";
        rule["name"] = "New filter rule";
        rule["enabled"] = false;
        rule["phrases"] = core::Json::array();
        rule["prefix"] = "";
        rule["forward_to"] = core::Json::array();
        cfg["rules"].push_back(std::move(rule));
    });
    if (!saved) {
        return;
    }
    _reload();
    const int after = _rule_count();
    _rebuild_list(after > before ? std::optional<int>(after - 1) : std::nullopt);
    if (name_) {
        name_->setFocus(Qt::OtherFocusReason);
        name_->selectAll();
    }
}

void FilterView::_duplicate_rule(int idx)
{
    _reload();
    const core::Json* rule = _rule(idx);
    if (!rule) {
        return;
    }
    core::Json copy = *rule;
    const core::Json* name = core::find_key(*rule, "name");
    const std::string old_name = name && name->is_string() ? name->get<std::string>() : std::string("Rule");
    copy["name"] = old_name + " Copy";
    // Off until it is finished: it would otherwise forward to the original's addresses.
    copy["enabled"] = false;
    const bool saved = _save([idx, copy](core::Json& cfg) {
        if (!cfg.contains("rules") || !cfg["rules"].is_array()) {
            cfg["rules"] = core::Json::array();
        }
        core::Json& rules = cfg["rules"];
        const auto positions = _filter_positions(cfg);
        if (idx >= 0 && static_cast<std::size_t>(idx) < positions.size()) {
            const auto at = positions[static_cast<std::size_t>(idx)] + 1;
            rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), copy);
        } else {
            rules.push_back(copy);
        }
    });
    if (!saved) {
        return;
    }
    _reload();
    _rebuild_list(idx + 1 < _rule_count() ? std::optional<int>(idx + 1) : std::nullopt);
    if (name_) {
        name_->setFocus(Qt::OtherFocusReason);
    }
}

void FilterView::_delete_rule(int idx)
{
    _reload();
    const core::Json* rule = _rule(idx);
    if (!rule) {
        return;
    }
    QString name = to_q(core::read_text(*rule, "name"));
    if (name.isEmpty()) {
        name = tr("this rule");
    }
    PromptSpec spec;
    spec.icon = QMessageBox::Question;
    spec.title = tr("Delete rule");
    spec.text = tr("Are you sure you want to delete \"%1\"?").arg(name);
    spec.buttons = {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)};
    spec.default_button = 1;
    spec.escape_button = 1;
    if (!prompts_ || prompts_->ask(this, spec) != 0) {
        return;
    }
    const bool saved = _save([idx](core::Json& cfg) {
        const auto positions = _filter_positions(cfg);
        if (idx >= 0 && static_cast<std::size_t>(idx) < positions.size()) {
            core::Json& rules = cfg["rules"];
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)]));
        }
    });
    if (!saved) {
        return;
    }
    _reload();
    _rebuild_list(std::nullopt);
    list_->setFocus(Qt::OtherFocusReason);
}

void FilterView::_move(int direction)
{
    _reload();
    const int count = _rule_count();
    const int row = current_row();
    const int target = row + direction;
    if (count == 0 || row < 0 || target < 0 || target >= count) {
        return;
    }
    const bool saved = _save([row, target](core::Json& cfg) {
        const auto positions = _filter_positions(cfg);
        if (std::max(row, target) < static_cast<int>(positions.size())) {
            core::Json& rules = cfg["rules"];
            std::swap(rules[positions[static_cast<std::size_t>(row)]],
                      rules[positions[static_cast<std::size_t>(target)]]);
        }
    });
    if (!saved) {
        return;
    }
    _reload();
    _rebuild_list(target);
}

} // namespace gui
