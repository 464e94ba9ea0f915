/*
 * Builds one person's row: an include switch, a dot, name and status labels, and a special-only
 * switch, with the row and both switches carrying the person id in a "pid" property. couple
 * enforces that special-only can be on only while include is on, both at construction and before
 * every report, and value applies the same rule again when it is read. Each switch's toggled
 * handler runs couple before passing the row to on_change, so the callback reads the coupled
 * state.
 */
#include "gui/pages/SpecialMemberRow.h"

#include "gui/pages/PeopleWidgets.h"
#include "gui/widgets/SlidingToggleSwitch.h"

#include <QHBoxLayout>
#include <QLabel>

namespace gui {

SpecialMemberRow::SpecialMemberRow(const std::string& person_id, const QString& display_name, const QString& dot_text,
                                   const QString& status_text, bool included, bool special_only,
                                   std::function<void(SpecialMemberRow*)> on_change, QWidget* parent)
    : QFrame(parent)
    , person_id_(person_id)
    , on_change_(std::move(on_change))
{
    setObjectName(QStringLiteral("memberRow"));
    const QString pid = QString::fromStdString(person_id);
    setProperty("pid", pid);
    setStyleSheet(QStringLiteral(
        "QFrame#memberRow { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; }"
        " QLabel#memberDot { font-size: 16px; border: none; }"
        " QLabel#memberName { font-size: 13px; font-weight: 600; border: none; }"
        " QLabel#memberStatus { font-size: 11px; color: #67636D; background: #F8F7FA; border: 1px solid #E3E0E8;"
        " border-radius: 8px; padding: 3px 7px; }"
        " QLabel#memberOnlyLabel { font-size: 12px; color: #67636D; border: none; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);

    include_ = new SlidingToggleSwitch(included, QColor(0x5B, 0x2E, 0xA6), this);
    include_->setObjectName(QStringLiteral("includeSwitch"));
    include_->setProperty("pid", pid);
    include_->setAccessibleName(tr("Include %1").arg(display_name));
    row->addWidget(include_);
    auto* dot = new QLabel(dot_text, this);
    dot->setObjectName(QStringLiteral("memberDot"));
    dot->setFixedWidth(22);
    dot->setAlignment(Qt::AlignCenter);
    row->addWidget(dot);
    auto* name = new NameLabel(display_name, this);
    name->setObjectName(QStringLiteral("memberName"));
    row->addWidget(name);
    auto* status = new QLabel(status_text, this);
    status->setObjectName(QStringLiteral("memberStatus"));
    row->addWidget(status);
    row->addStretch(1);
    auto* only = new QHBoxLayout();
    only->setSpacing(6);
    auto* only_label = new QLabel(tr("Special only"), this);
    only_label->setObjectName(QStringLiteral("memberOnlyLabel"));
    only->addWidget(only_label);
    // Special-only starts checked only if the person is also included.
    special_only_ = new SlidingToggleSwitch(included && special_only, QColor(0x5B, 0x2E, 0xA6), this);
    special_only_->setObjectName(QStringLiteral("specialOnlySwitch"));
    special_only_->setProperty("pid", pid);
    special_only_->setAccessibleName(tr("Special only: %1").arg(display_name));
    only->addWidget(special_only_);
    row->addLayout(only);
    couple();

    auto report = [this](bool) {
        couple();
        // The callback runs through a local copy, so its captures stay alive even if the call
        // tears this row down.
        const auto callback = on_change_;
        if (callback) {
            callback(this);
        }
    };
    include_->toggled = report;
    special_only_->toggled = report;
}

void SpecialMemberRow::couple()
{
    // Example: turning include off while special-only is on clears special-only and disables it.
    // Turning include back on enables special-only again but leaves it off.
    if (!include_->isChecked()) {
        special_only_->setChecked(false);
        special_only_->setEnabled(false);
    } else {
        special_only_->setEnabled(true);
    }
}

SpecialMemberRow::Value SpecialMemberRow::value() const
{
    // Special-only is masked with include again, so the value keeps the rule even if the switches
    // were set directly.
    return {person_id_, include_->isChecked(), include_->isChecked() && special_only_->isChecked()};
}

} // namespace gui
