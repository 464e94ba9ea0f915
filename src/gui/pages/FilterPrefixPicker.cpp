// The Filter page's subject prefix picker: the preset prefixes and a custom text.

#include "gui/pages/FilterView.h"

#include "core/Config.h"
#include "gui/pages/FilterViewParts.h"
#include "gui/widgets/ComboBox.h"
#include "gui/widgets/SubtleLabel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace gui {

using namespace filter_page;

namespace {

// Only the combo gets its own sheet here; the custom field beside it shares FIELD_STYLE with the
// page's other text fields.
const QString COMBO_STYLE = QStringLiteral(
    "QComboBox { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 6px 10px;"
    " font-size: 13px; color: #211827; }"
    " QComboBox:hover { background: #F8F7FA; }"
    " QComboBox:focus { border: 1px solid #5B2EA6; }");

} // namespace

// Presets in combo order. _fill_prefix matches a stored prefix against this text exactly, after
// trimming, so editing an entry's text makes rules saved with the old text show up as custom.
// Entries from CUSTOM_PREFIX_INDEX on are never treated as presets there.
const QStringList FilterView::PREFIX_OPTIONS = {
    QString::fromUtf8("[\U0001F5D1\uFE0F JUNK]"),        QString::fromUtf8("[\U0001F50E FILTERED]"),
    QString::fromUtf8("[\U0001F4B0 ACCOUNTS]"),          QString::fromUtf8("[\U0001F4C4 REMITTANCE]"),
    QString::fromUtf8("[\U0001F464 RECRUITMENT]"),       QString::fromUtf8("[\U0001F4EC AUTO-MAILER]"),
    QString::fromUtf8("Custom\u2026"),
};

// Adds label, hint and a row with the combo and custom field to details_, the layout
// _render_details is filling, so it must run between the phrases and forward sections.
// QComboBox::activated fires only on a user's choice, never on _fill_prefix's setCurrentIndex, so
// filling the row never saves.
void FilterView::_build_prefix_row()
{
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
    // The width follows a minimum of eight characters rather than the longest preset, so the combo
    // can share the row evenly with the custom field.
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
    // editingFinished fires on Return or when focus leaves; the handler compares with what is
    // stored, so leaving an untouched field writes nothing.
    connect(custom_prefix_, &QLineEdit::editingFinished, this, [this]() { on_custom_prefix_edited(); });
    prefix_row->addWidget(custom_prefix_, 1);
    details_->addLayout(prefix_row);
}

// Shows the stored prefix. Example: a stored "Urgent" matches no preset, so indexOf gives -1, the
// custom entry is shown and the field holds "Urgent"; a new rule's "" also lands on custom with an
// empty field.
void FilterView::_fill_prefix()
{
    const core::Json* rule = _rule(details_row_);
    if (!rule || !prefix_) {
        return;
    }
    const QString stored = to_q(core::read_text(*rule, "prefix"));
    // Only the lookup is trimmed; the custom field below gets the stored text as it is.
    int index = static_cast<int>(PREFIX_OPTIONS.indexOf(stored.trimmed()));
    if (index < 0 || index >= CUSTOM_PREFIX_INDEX) {
        index = CUSTOM_PREFIX_INDEX;
    }
    prefix_->setCurrentIndex(index);
    const QString custom = index == CUSTOM_PREFIX_INDEX ? stored : QString();
    // setText moves the cursor and clears the line edit's undo history, so it is skipped when the
    // text already matches.
    if (custom_prefix_->text() != custom) {
        custom_prefix_->setText(custom);
    }
    // With a preset chosen the field is emptied and disabled, which also means it can't take back
    // the focus after a rebuild.
    custom_prefix_->setEnabled(index == CUSTOM_PREFIX_INDEX);
}

// Runs on a user's pick. Choosing custom saves the field's current trimmed text at once, even "",
// and _apply_and_refresh then redisplays what was stored.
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
    // Only custom mode saves from the field; with a preset chosen its text is not the rule's
    // prefix.
    if (!rule || !prefix_ || prefix_->currentIndex() != CUSTOM_PREFIX_INDEX) {
        return;
    }
    const QString value = custom_prefix_->text().trimmed();
    // Writes nothing when the text matches what is stored, but a rule with no "prefix" key at all
    // still gets one written, even if the compared text is equal.
    if (to_q(core::read_text(*rule, "prefix")) == value && core::find_key(*rule, "prefix")) {
        return;
    }
    _apply_and_refresh(details_row_, core::Json{{"prefix", to_std(value)}});
}

} // namespace gui
