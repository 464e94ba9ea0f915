#include "gui/widgets/ElidedChip.h"

#include "gui/widgets/ElidedLabel.h"

#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

namespace gui {

const char* const ElidedChip::TEXT_STYLE =
    " QWidget#chipShownText { font-size: 12px; font-weight: 500; color: #211827; background: transparent; }";

ElidedChip::ElidedChip(const QString& text, std::function<void()> on_remove, int max_text_width, QWidget* parent,
                       bool own_style)
    : Chip(text, std::move(on_remove), parent, own_style)
{
    if (own_style) {
        setStyleSheet(styleSheet() + QString::fromLatin1(TEXT_STYLE));
    }
    // The chip's own label keeps the whole text (text() reads it); a label that cuts the text
    // to the width it is given stands in its place.
    auto* row = qobject_cast<QHBoxLayout*>(layout());
    auto* label = findChild<QLabel*>();
    if (row && label) {
        shown_ = new ElidedLabel(text, this);
        shown_->setObjectName(QStringLiteral("chipShownText"));
        shown_->setMaximumWidth(max_text_width);
        shown_->setMinimumWidth(std::min(max_text_width, 24));
        label->hide();
        row->insertWidget(row->indexOf(label), shown_);
    }
    setToolTip(text);
}

bool ElidedChip::is_elided() const
{
    return shown_ && shown_->shown_text() != text();
}

} // namespace gui
