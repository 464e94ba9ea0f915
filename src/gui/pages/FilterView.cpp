/*
 * Shows the Filter page: a list of the filter-type rules beside a details card that edits the
 * selected one. cfg_ holds the last configuration read; every change goes through _save to
 * apply_change_, which edits a freshly loaded document, and _reload then reads it back so cfg_
 * follows what is on disk even when a save fails. List rows count filter rules only and are turned
 * into positions in "rules" by _filter_positions each time. After a save the list text is
 * rewritten in place and the details either refilled or rebuilt.
 */
#include "gui/pages/FilterView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "gui/Prompts.h"
#include "gui/pages/FilterViewParts.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SubtleLabel.h"
#include "gui/whatif/WhatIfRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace gui {

using namespace filter_page;

namespace {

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

} // namespace

// The what-if runner reads the current draft through _pending_edit; the list is then filled and
// the first row, if any, selected.
FilterView::FilterView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts,
                       QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
    , prompts_(std::move(prompts))
{
    setObjectName(QStringLiteral("filterView"));
    what_if_ = new WhatIfRunner(cfg, this);
    what_if_->set_draft([this]() { return _pending_edit(); });
    _build();
    _rebuild_list(std::nullopt);
}

FilterView::~FilterView() = default;

// ---- page and rule list ------------------------------------------------------------

int FilterView::current_row() const
{
    return list_ ? list_->currentRow() : -1;
}

const core::Json* FilterView::_rule(int idx) const
{
    // Positions are recomputed on each call; the pointer is into cfg_, so callers fetch it again
    // after each _reload rather than keeping it.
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

// details_ is the layout _render_details empties and refills; the list card takes only the width
// it needs and the details card the rest.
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
    // Each user change of row rebuilds the details; code that sets the row itself does so behind a
    // QSignalBlocker.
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

// Signals are blocked while the list is cleared and refilled, so intermediate row changes don't
// each rebuild the details; the requested row is used if in range, else the first row, or -1 when
// empty. The details are then rendered once.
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

// With the same number of rows the texts are updated in place, keeping selection and scroll
// position; a different count means a full rebuild that keeps the current row.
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

// Selects without triggering _on_row_changed, so the caller decides whether to refill or rebuild
// the details.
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

// ---- saving ---------------------------------------------------------------------------

bool FilterView::_save(const ConfigChange& change)
{
    // Without apply_change_ nothing is saved and the result is false.
    return apply_change_ && apply_change_(change);
}

// Runs after every save attempt; when loading throws, cfg_ keeps its last contents.
void FilterView::_reload()
{
    try {
        cfg_ = core::load_config();
    } catch (const std::exception&) {
        // Keep what was loaded last; the host has reported the store's trouble.
    }
}

// Refills the controls in place when the same row is still shown, keeping widgets and focus;
// otherwise rebuilds the card. The reload happens even after a failed save, so the display returns
// to what is stored.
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

// Leaves the details alone: the chip editors call it from their own change handlers, whose widgets
// must outlive the call.
bool FilterView::_apply_without_rebuild(int idx, const core::Json& patch)
{
    const bool saved = _save([idx, patch](core::Json& cfg) { _patch_filter_index(cfg, idx, patch); });
    _reload();
    _write_rows();
    return saved;
}

// ---- list actions ----------------------------------------------------------------------

void FilterView::_add_rule()
{
    // The count before is taken from a fresh load so it can be compared with the count after: a
    // new rule goes to the end of "rules" and so is the last filter row, e.g. 3 rules before, 4
    // after, row 3 selected.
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
    // Focusing and selecting the placeholder name lets typing replace it at once.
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
    // A rule without a string name is copied as "Rule Copy".
    const std::string old_name = name && name->is_string() ? name->get<std::string>() : std::string("Rule");
    copy["name"] = old_name + " Copy";
    // Off until it is finished: it would otherwise forward to the original's addresses.
    copy["enabled"] = false;
    // Positions are recomputed on the document loaded for the save; the copy goes right after the
    // original in "rules", so [A, direct, B] with idx 0 becomes [A, A Copy, direct, B] and the
    // copy is filter row 1. An index out of range appends it.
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
    // Selects the copy, which sits at row idx + 1.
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
    // Yes is answer 0 and No answer 1; No is both the default and the Escape answer, so only an
    // explicit Yes deletes, and without prompts_ nothing is deleted.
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
            // Only the filter rule's own entry is erased; rules of other types keep their order.
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(positions[static_cast<std::size_t>(idx)]));
        }
    });
    if (!saved) {
        return;
    }
    _reload();
    _rebuild_list(std::nullopt);
    // Focus goes to the list, since the deleted rule's controls are gone.
    list_->setFocus(Qt::OtherFocusReason);
}

// Swaps the selected filter rule with its neighbouring filter rule inside "rules", stepping over
// other rule types between them: [A, direct, B] with row 1 moved up becomes [B, direct, A].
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
        // Checked again against the freshly loaded document, whose rule count may differ from the
        // one checked above.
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
    // The selection follows the moved rule to its new row.
    _rebuild_list(target);
}

} // namespace gui
