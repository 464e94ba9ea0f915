#pragma once

#include "core/JsonIo.h"
#include "gui/pages/ApplyChange.h"

#include <QWidget>

#include <array>
#include <memory>

class QButtonGroup;
class QPushButton;

namespace gui {

class Prompts;
class ToggleSwitch;
class WhatIfRunner;

// The "Options" page: five routing switches and what happens to an email whose copied team
// members are all Off. Each control writes one top-level key through apply_change; the
// host builds the page anew after every save (it may delete this page, deferred, from
// inside the handler that saved), and a refused save puts the control back as stored.
//
// Built by the main window as OptionsView(cfg, apply_change, prompts); the page asks nothing,
// the prompts are taken so every page is built alike.
class OptionsView final : public QWidget
{
    Q_OBJECT
public:
    struct SwitchOption
    {
        const char* key;
        bool shown_when_absent; // as routing reads the key
        const char* label;
        const char* info_on;
        const char* info_off;
        const char* object_name;
    };
    static const std::array<SwitchOption, 5> SWITCHES;

    OptionsView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts = nullptr,
                QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(OptionsView)

    // The value a switch shows for cfg.
    static bool _switch_value(const core::Json& cfg, const SwitchOption& option);
    // "hold" when cc_off_behaviour, trimmed and in any case, is "hold"; otherwise "ignore".
    static QString _cc_off_choice(const core::Json& cfg);

    // "Try on recent mail" of the page. Every control saves at once, so there is no pending
    // edit; the host that builds the page anew after a save hands it the configuration the
    // first page opened with (set_opened_config), so the saved switches are what is compared.
    WhatIfRunner* what_if() const { return what_if_; }

private:
    void _build();
    QWidget* _switch_card();
    QWidget* _choice_card();
    void _load_controls(const core::Json& cfg);

    void on_switch_toggled(std::size_t index, bool on);
    void on_choice_clicked(const QString& value);
    // Saves; on a refusal the controls are set back from the stored configuration. After a
    // successful save the host may have put a new page in this one's place: the keyboard
    // focus then moves to the same control there.
    void _save(const ConfigChange& change);

    core::Json cfg_;
    WhatIfRunner* what_if_ = nullptr;
    ApplyChange apply_change_;
    std::array<ToggleSwitch*, 5> switches_{};
    QButtonGroup* choices_ = nullptr;
    QPushButton* ignore_ = nullptr;
    QPushButton* hold_ = nullptr;
};

} // namespace gui
