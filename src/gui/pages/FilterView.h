#pragma once

#include "core/JsonIo.h"
#include "gui/pages/ApplyChange.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace gui {

class ChipEditor;
class ElidedLabel;
class Prompts;
class SlidingToggleSwitch;
class WhatIfButton;
class WhatIfRunner;

// The "Filter" page: the filter rules as a numbered list, and an editor for the selected
// rule (enabled, name, trigger phrases, subject prefix, forwarding addresses). Rules are
// addressed by their filter index, their position among the filter rules only. Every change
// goes through apply_change; the page then reloads config.json and redraws what changed.
//
// Built by the main window as FilterView(cfg, apply_change, prompts): cfg is the window's
// current configuration (used for the first drawing only), apply_change its single save
// path, prompts the box that asks before a rule is deleted.
class FilterView final : public QWidget
{
    Q_OBJECT
public:
    // The preset subject prefixes, each shown and written as it stands, then "Custom…", which
    // is never written and selects the custom text field.
    static const QStringList PREFIX_OPTIONS;
    static constexpr int CUSTOM_PREFIX_INDEX = 6;

    FilterView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts,
               QWidget* parent = nullptr);
    ~FilterView() override;
    Q_DISABLE_COPY_MOVE(FilterView)

    // Strings only, trimmed, inner runs of white space made one blank, blanks dropped, later
    // repeats in any letter case dropped; order kept. A value that is not an array gives [].
    static core::Json _clean_phrases(const core::Json& items);
    // Strings only, trimmed, blanks dropped, later repeats in any letter case dropped.
    static core::Json _clean_emails(const core::Json& items);
    // After trimming: something@something.something, without white space or a second at sign.
    static bool _is_valid_email(const QString& value);
    // Why an address cannot be added to a rule's forwarding list (empty when it can): not an
    // address, or the shared inbox itself (its forward would come back and be forwarded again).
    static QString _forward_address_problem(const QString& value, const QString& shared_inbox);
    // Sets every key of patch on the rule with that filter index (a null value removes the
    // key); nothing when there is none.
    static void _patch_filter_index(core::Json& cfg, int filter_index, const core::Json& patch);

    // Positions in `rules` of the filter rules, in list order.
    static std::vector<std::size_t> _filter_positions(const core::Json& cfg);
    // The trigger phrases routing reads: `phrases`, or `keywords` when that is absent or
    // empty; [] when the result is not a list.
    static core::Json _phrases_for_rule(const core::Json& rule);
    static QStringList _forward_list_for_rule(const core::Json& rule);
    static QString _status_for_rule(const core::Json& rule);
    static QString _summary_for_rule(const core::Json& rule, int idx);

    int current_row() const;
    const core::Json& config() const { return cfg_; }
    // "Try on recent mail" of the page: lives as long as the page, across redraws of the editor.
    WhatIfRunner* what_if() const { return what_if_; }

private:
    void _build();
    QWidget* _build_list_card();
    void _rebuild_list(std::optional<int> select);
    void _write_rows();
    void _select_row_quietly(int row);
    void _on_row_changed(int row);
    void _render_details();
    void _render_empty_details();
    void _fill_details();
    void _fill_status(const core::Json& rule);
    void _build_prefix_row();
    void _fill_prefix();
    void _chain_tab_order();
    QWidget* _field_label(const QString& text);
    QFrame* _divider();

    void _add_rule();
    void _duplicate_rule(int idx);
    void _delete_rule(int idx);
    void _move(int direction);

    void on_enabled_toggled(bool on);
    void on_name_edited();
    void on_prefix_activated(int index);
    void on_custom_prefix_edited();
    void on_phrases_changed(const QStringList& items);
    void on_forward_changed(const QStringList& items);
    // After a chip editor's change: redraw the editor from the stored rule when what is
    // stored differs from what the chips show (a refusal, or entries the cleaning dropped).
    void _after_chip_change(bool redraw);

    // Saves the patch; on success reloads, rebuilds the list, selects idx again and redraws
    // the editor in place. On a refusal the editor is redrawn from the stored configuration.
    bool _apply_and_refresh(int idx, const core::Json& patch);
    // Saves the patch; on success reloads and rewrites only that rule's row, so the chip
    // editors keep their state and focus. On a refusal the editor is redrawn.
    bool _apply_without_rebuild(int idx, const core::Json& patch);
    bool _save(const ConfigChange& change);
    void _reload();
    const core::Json* _rule(int idx) const;
    int _rule_count() const;
    QString _shared_inbox() const;
    // The phrase typed in the editor's field but not added yet, as the change adding it would save.
    ConfigChange _pending_edit() const;

    core::Json cfg_;
    WhatIfRunner* what_if_ = nullptr;
    ApplyChange apply_change_;
    std::shared_ptr<Prompts> prompts_;

    QListWidget* list_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* move_up_ = nullptr;
    QPushButton* move_down_ = nullptr;
    QWidget* details_card_ = nullptr;
    QVBoxLayout* details_ = nullptr;
    int details_row_ = -1; // the rule the editor shows, -1 for the empty editor

    // The editor's controls (valid while details_row_ >= 0).
    ElidedLabel* heading_ = nullptr;
    QLabel* position_ = nullptr;
    QLabel* status_ = nullptr;
    SlidingToggleSwitch* enabled_ = nullptr;
    QLineEdit* name_ = nullptr;
    ChipEditor* phrases_ = nullptr;
    QComboBox* prefix_ = nullptr;
    QLineEdit* custom_prefix_ = nullptr;
    ChipEditor* forward_ = nullptr;
    QLabel* forward_problem_ = nullptr;
    QPushButton* duplicate_ = nullptr;
    WhatIfButton* try_on_mail_ = nullptr;
    QPushButton* delete_ = nullptr;
};

} // namespace gui
