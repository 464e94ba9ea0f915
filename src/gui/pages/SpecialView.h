#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "gui/pages/ApplyChange.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace gui {

class ComboBox;
class ElidedLabel;
class KeywordEditor;
class Prompts;
class SegmentedModeSwitch;
class SlidingToggleSwitch;
class WhatIfButton;
class WhatIfRunner;
class SpecialMemberRow;

// The Special page: keyword rules that send matching e-mail to one specialist or round robin
// within a group, listed on the left in the order they are checked, with the selected rule's
// editor on the right.
//
// Constructed by the main window as
//     SpecialView(cfg, apply_change, toast, prompts, clock)
// where cfg is the window's current configuration (first build only), apply_change the window's
// single save path, toast the header's short message, prompts the message boxes and clock the
// time source (the system clock when null). New and duplicated rules start switched off, and
// Special only cannot be turned on in a rule that is off (the person would receive nothing);
// switching off or deleting a rule says first who would then receive no email. A
// 5-second tick redraws only when what the page shows has changed, and never while the user is
// typing in the rule name or keyword field.
class SpecialView final : public QWidget
{
    Q_OBJECT
public:
    SpecialView(const core::Json& cfg, ApplyChange apply_change, Toast toast, std::shared_ptr<Prompts> prompts = nullptr,
                std::shared_ptr<const core::Clock> clock = nullptr, QWidget* parent = nullptr);
    ~SpecialView() override;
    Q_DISABLE_COPY_MOVE(SpecialView)

    const core::Json& config() const { return cfg_; }
    int rebuild_count() const { return rebuild_count_; }
    int selected_row() const;
    QTimer* tick_timer() const { return timer_; }

    // The clock refresh; true when it redrew.
    bool tick();

    QListWidget* rule_list() const { return list_; }
    QPushButton* add_rule_button() const { return add_btn_; }
    QPushButton* move_up_button() const { return up_btn_; }
    QPushButton* move_down_button() const { return down_btn_; }
    QWidget* editor() const { return editor_; }
    // Controls of the rule editor now shown (null when absent).
    QLineEdit* name_field() const { return name_field_; }
    KeywordEditor* keyword_editor() const { return keywords_; }
    SlidingToggleSwitch* enabled_switch() const { return enabled_switch_; }
    SegmentedModeSwitch* mode_switch() const { return mode_switch_; }
    ComboBox* person_combo() const { return person_combo_; }
    SlidingToggleSwitch* special_only_switch() const { return special_only_switch_; }
    const QList<SpecialMemberRow*>& member_rows() const { return member_rows_; }
    QPushButton* duplicate_button() const { return duplicate_btn_; }
    QPushButton* delete_button() const { return delete_btn_; }
    // "Try on recent mail" of the page: lives as long as the page, across redraws of the editor.
    WhatIfRunner* what_if() const { return what_if_; }

    void _add_rule();
    void _duplicate_rule(int idx);
    void _delete_rule(int idx);
    void _move(int direction);
    void select_row(int row);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _build();
    void _refresh_rule_list();
    void _render_details(int idx);
    void _render_single_block(QVBoxLayout* column, int idx, const core::Json& rule);
    void _render_round_robin_block(QVBoxLayout* column, int idx, const core::Json& rule);
    bool _reload();
    bool _apply(const ConfigChange& change);
    // Refuses (and says why) a patch that would make someone Special only in a rule that is off.
    bool _refused_while_off(int idx, const core::Json& patch);
    // Asks before switching off a rule whose Special-only members nothing else would reach.
    bool _confirm_switch_off(int idx);
    bool _apply_and_refresh(int idx, const core::Json& patch, int keep_index);
    bool _apply_without_rebuild(int idx, const core::Json& patch);
    void _redraw(int row);
    QString _display_signature() const;
    // Reloads, and tells whether the page shows less than the file now holds (a change made
    // elsewhere while a refresh waited for the user's typing).
    bool _shown_is_behind();
    void _on_mode_changed(int idx, const std::string& mode);
    void _on_member_row_changed(int idx);
    void _say(const QString& message);
    // The keyword typed in the editor's field but not added yet, as the change adding it would save.
    ConfigChange _pending_edit() const;

    core::Json cfg_;
    WhatIfRunner* what_if_ = nullptr;
    WhatIfButton* try_on_mail_ = nullptr;
    ApplyChange apply_change_;
    Toast toast_;
    std::shared_ptr<Prompts> prompts_;
    std::shared_ptr<const core::Clock> clock_;
    std::string last_text_;
    QString shown_signature_;
    bool refreshing_ = false;
    bool suppress_selection_ = false;
    int rebuild_count_ = 0;

    QTimer* timer_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* add_btn_ = nullptr;
    QPushButton* up_btn_ = nullptr;
    QPushButton* down_btn_ = nullptr;
    QWidget* editor_host_ = nullptr;
    QVBoxLayout* editor_host_layout_ = nullptr;
    QWidget* editor_ = nullptr;
    ElidedLabel* heading_ = nullptr;
    QLineEdit* name_field_ = nullptr;
    KeywordEditor* keywords_ = nullptr;
    SlidingToggleSwitch* enabled_switch_ = nullptr;
    SegmentedModeSwitch* mode_switch_ = nullptr;
    ComboBox* person_combo_ = nullptr;
    SlidingToggleSwitch* special_only_switch_ = nullptr;
    QList<SpecialMemberRow*> member_rows_;
    QPushButton* duplicate_btn_ = nullptr;
    QPushButton* delete_btn_ = nullptr;
};

} // namespace gui
