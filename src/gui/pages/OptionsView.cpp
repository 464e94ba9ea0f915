/*
 * Builds the Options page: a card of on/off switches, one per SWITCHES entry, each bound to a
 * top-level flag of the configuration, and a card of two exclusive choices that write
 * cc_off_behaviour. _load_controls sets every control from a configuration, and each toggle or
 * click sends one change through _save to the host's apply_change. When, after a save, the host
 * holds another visible OptionsView, keyboard focus is handed to the same-named control there.
 * Otherwise the page reloads the stored configuration and redraws its controls from it. The page
 * owns a WhatIfRunner built from its starting configuration.
 */
#include "gui/pages/OptionsView.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/Text.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/ToggleSwitch.h"
#include "gui/whatif/WhatIfRunner.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace gui {

namespace {

// Applies only to buttons whose ccChoice property is true, which _choice_card sets on each choice
// button.
const QString CHOICE_STYLE = QStringLiteral(
    "QPushButton[ccChoice=\"true\"] { min-height: 68px; background: #FFFFFF; border: 1px solid #E3E0E8;"
    " border-radius: 12px; padding: 12px 14px; text-align: left; font-size: 13px; font-weight: 400;"
    " color: #67636D; }"
    " QPushButton[ccChoice=\"true\"]:hover { background: #F8F7FA; }"
    " QPushButton[ccChoice=\"true\"]:checked { background: #F5F4F7; border: 1px solid #8B5CF6; color: #24113A;"
    " font-weight: 700; }"
    " QPushButton[ccChoice=\"true\"]:checked:hover { border: 1px solid #5B2EA6; }"
    " QPushButton[ccChoice=\"true\"]:focus { border: 2px solid #5B2EA6; }");

const QString LABEL_STYLE = QStringLiteral("font-size: 14px; font-weight: 600; color: #211827;");

QLabel* card_title(const QString& text)
{
    auto* title = new QLabel(text);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700; color: #211827;"));
    return title;
}

QVBoxLayout* card_layout(QWidget* card)
{
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(11);
    return layout;
}

} // namespace

// Each entry holds the configuration key, the value shown when the key is not stored, the label,
// the ON and OFF help texts and the toggle's object name. The array order is the on-screen order
// and the index into switches_.
const std::array<OptionsView::SwitchOption, 5> OptionsView::SWITCHES = {{
    {"prefer_cc_over_sticky", true, QT_TR_NOOP("Prefer copied team members over Sticky"),
     QT_TR_NOOP("ON: copied active or available team members take priority over Sticky."),
     QT_TR_NOOP("OFF: Sticky is checked first, then copied team members."), "optionPreferCc"},
    {"special_overrides_sticky", false, QT_TR_NOOP("Special rules override Sticky"),
     QT_TR_NOOP("ON: Special rules can re-route emails even when Sticky ownership exists."),
     QT_TR_NOOP("OFF: Sticky ownership wins first."), "optionSpecialOverrides"},
    // Routing moves nothing unless the key is stored as true.
    {"move_to_allocated", false, QT_TR_NOOP("Move processed emails to Allocated"),
     QT_TR_NOOP("ON: processed emails are moved to the Allocated folder."),
     QT_TR_NOOP("OFF: original emails remain in the inbox."), "optionMoveToAllocated"},
    {"colour_code_original", true, QT_TR_NOOP("Add prefix to original email"),
     QT_TR_NOOP("ON: Sorvanta adds the assigned person's prefix to the original email subject."),
     QT_TR_NOOP("OFF: no prefix is added to the original email."), "optionColourCode"},
    {"routing_header_enabled", true, QT_TR_NOOP("Add Sorvanta routing note"),
     QT_TR_NOOP("ON: routed emails include a small Sorvanta note explaining why the email was sent."),
     QT_TR_NOOP("OFF: routed emails are sent without the Sorvanta note."), "optionRoutingNote"},
}};

OptionsView::OptionsView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts>, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , apply_change_(std::move(apply_change))
{
    setObjectName(QStringLiteral("optionsView"));
    // The runner is a child of the page, so it lives as long as the page; _build must run before
    // _load_controls, which writes into the controls _build creates.
    what_if_ = new WhatIfRunner(cfg, this);
    _build();
    _load_controls(cfg_);
}

bool OptionsView::_switch_value(const core::Json& cfg, const SwitchOption& option)
{
    // Passes the entry's shown_when_absent to read_flag as its fallback, so a missing key is shown
    // as that value.
    return core::read_flag(cfg, option.key, option.shown_when_absent);
}

QString OptionsView::_cc_off_choice(const core::Json& cfg)
{
    // Only a configuration that ConfigView reports as hold shows as "hold"; anything else shows as
    // "ignore".
    return core::ConfigView(cfg).cc_off_hold() ? QStringLiteral("hold") : QStringLiteral("ignore");
}

void OptionsView::_build()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);
    root->addWidget(new SectionTitle(tr("Options"), this));
    root->addWidget(_switch_card());
    root->addWidget(_choice_card());
    auto* try_on_mail = new WhatIfButton(what_if_, this);
    try_on_mail->setObjectName(QStringLiteral("optionsTryOnMail"));
    try_on_mail->setAutoDefault(false);
    root->addWidget(try_on_mail, 0, Qt::AlignLeft);
    root->addStretch();
}

QWidget* OptionsView::_switch_card()
{
    auto* card = new Card(this);
    QVBoxLayout* layout = card_layout(card);
    layout->addWidget(card_title(tr("Routing settings")));
    for (std::size_t i = 0; i < SWITCHES.size(); ++i) {
        const SwitchOption& option = SWITCHES[i];
        const QString label_text = tr(option.label);
        // The info dot's tooltip and accessible description carry both help texts, ON first,
        // separated by a blank line.
        const QString info = tr(option.info_on) + QStringLiteral("\n\n") + tr(option.info_off);

        auto* row = new QHBoxLayout();
        auto* label = new QLabel(label_text);
        label->setStyleSheet(LABEL_STYLE);
        label->setWordWrap(true);
        row->addWidget(label, 1);
        auto* dot = new InfoDot(info);
        dot->setFixedWidth(18);
        dot->setFocusPolicy(Qt::TabFocus); // reached with Tab, opened with Space
        dot->setAccessibleName(tr("About %1").arg(label_text));
        dot->setAccessibleDescription(info);
        row->addWidget(dot);
        row->addStretch();
        auto* toggle = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6)); // after its dot in the Tab order
        toggle->setObjectName(QString::fromLatin1(option.object_name));
        toggle->setAccessibleName(label_text);
        // The captured index i ties the toggle back to its SWITCHES entry and its switches_ slot.
        connect(toggle, &ToggleSwitch::toggled, this, [this, i](bool on) { on_switch_toggled(i, on); });
        row->addWidget(toggle);
        switches_[i] = toggle;
        layout->addLayout(row);

        // A one-pixel divider follows every row, the last one included.
        auto* line = new QFrame();
        line->setStyleSheet(QStringLiteral("background: #E3E0E8; max-height: 1px;"));
        line->setFixedHeight(1);
        layout->addWidget(line);
    }
    return card;
}

QWidget* OptionsView::_choice_card()
{
    auto* card = new Card(this);
    QVBoxLayout* layout = card_layout(card);
    layout->addWidget(card_title(tr("CC behaviour")));
    auto* label = new QLabel(tr("If copied team members are Off"));
    label->setStyleSheet(LABEL_STYLE);
    layout->addWidget(label);
    auto* explanation = new QLabel(tr("Controls what happens when an email has a team member copied, but all copied "
                                      "team members are currently Off."));
    explanation->setWordWrap(true);
    explanation->setStyleSheet(QStringLiteral("font-size: 13px; color: #67636D;"));
    layout->addWidget(explanation);

    // Exclusive, so checking one choice unchecks the other; _load_controls therefore checks only
    // one button.
    choices_ = new QButtonGroup(this);
    choices_->setExclusive(true);
    const struct
    {
        QString title;
        QString description;
        QString value;
        const char* object_name;
    } specs[] = {
        {tr("Ignore and continue routing"), tr("Continue through Sticky, Special and round robin as normal."),
         QStringLiteral("ignore"), "ccChoiceIgnore"},
        {tr("Hold for manual handling"), tr("Do not redistribute the email when all copied team members are Off."),
         QStringLiteral("hold"), "ccChoiceHold"},
    };
    for (const auto& spec : specs) {
        auto* button = new QPushButton(spec.title + QLatin1Char('\n') + spec.description, card);
        button->setObjectName(QString::fromLatin1(spec.object_name));
        button->setProperty("ccChoice", true);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setAccessibleName(spec.title);
        button->setAccessibleDescription(spec.description);
        button->setStyleSheet(CHOICE_STYLE);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        choices_->addButton(button);
        const QString value = spec.value;
        connect(button, &QPushButton::clicked, this, [this, value]() { on_choice_clicked(value); });
        layout->addWidget(button);
        (spec.value == QLatin1String("hold") ? hold_ : ignore_) = button;
    }
    return card;
}

void OptionsView::_load_controls(const core::Json& cfg)
{
    // Switches are indexed in step with SWITCHES, the same order _switch_card filled switches_.
    for (std::size_t i = 0; i < SWITCHES.size(); ++i) {
        switches_[i]->setChecked(_switch_value(cfg, SWITCHES[i]));
    }
    (_cc_off_choice(cfg) == QLatin1String("hold") ? hold_ : ignore_)->setChecked(true);
}

void OptionsView::on_switch_toggled(std::size_t index, bool on)
{
    const std::string key = SWITCHES[index].key;
    // Writes the boolean at the top level under the entry's key, even when it equals the shown
    // default, so from then on the key is stored.
    _save([key, on](core::Json& cfg) { cfg[key] = on; });
}

void OptionsView::on_choice_clicked(const QString& value)
{
    // Anything but "hold" is stored as "ignore".
    const std::string stored = value == QLatin1String("hold") ? "hold" : "ignore";
    _save([stored](core::Json& cfg) { cfg["cc_off_behaviour"] = stored; });
}

void OptionsView::_save(const ConfigChange& change)
{
    // apply_change_ may delete this page, for example when the host redraws it, so self is checked
    // after the call; host and the name of the focused control inside the page are taken
    // beforehand.
    QPointer<OptionsView> self(this);
    QPointer<QWidget> host = parentWidget();
    const QWidget* focused = QApplication::focusWidget();
    const QString focus_name = focused && isAncestorOf(focused) ? focused->objectName() : QString();

    // An empty apply_change_ counts as a refused save.
    const bool saved = apply_change_ && apply_change_(change);
    if (!self) {
        return;
    }

    // The host shows a new page after a save; hand it the keyboard focus.
    OptionsView* successor = nullptr;
    if (saved && host) {
        // Considers only direct OptionsView children of the host other than this page, skipping
        // any explicitly hidden; when several remain, the last one found is used.
        for (auto* page : host->findChildren<OptionsView*>(Qt::FindDirectChildrenOnly)) {
            const bool put_away = page->isHidden() && page->testAttribute(Qt::WA_WState_ExplicitShowHide);
            if (page != this && !put_away) {
                successor = page;
            }
        }
    }
    if (successor) {
        // The control is looked up by object name and focused only when that name is not empty;
        // the QPointer guards against the control being gone by the time the queued call runs.
        if (QPointer<QWidget> target = successor->findChild<QWidget*>(focus_name); target && !focus_name.isEmpty()) {
            // The new page is shown once control is back in the event loop; focus it then.
            QMetaObject::invokeMethod(
                target,
                [target]() {
                    if (target) {
                        target->setFocus(Qt::OtherFocusReason);
                    }
                },
                Qt::QueuedConnection);
        }
        // With a successor, this page is left as it is, without reloading.
        return;
    }

    // Still the page shown: show what is stored (the old value when the save was refused).
    try {
        cfg_ = core::load_config();
    } catch (const std::exception&) {
        // Keep what was loaded last; the host has reported the store's trouble.
    }
    // Redraws every switch and both choices from cfg_, which turns a refused toggle or click back
    // to the stored value.
    _load_controls(cfg_);
}

} // namespace gui
