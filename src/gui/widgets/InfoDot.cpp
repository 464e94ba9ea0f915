#include "gui/widgets/InfoDot.h"

#include <QApplication>

namespace gui {

QPointer<InfoPopup> InfoDot::open_popup_;

InfoDot::InfoDot(const QString& tooltip, QWidget* parent)
    : QToolButton(parent)
    , help_text_(tooltip)
    , popup_(std::make_unique<InfoPopup>(tooltip))
{
    setObjectName(QStringLiteral("infoDot"));
    setText(QStringLiteral("i"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(18, 18);
    setAutoRaise(true);
    // A button to screen readers; owners name it for its subject ("About ...").
    setAccessibleName(QStringLiteral("More information"));
    setAccessibleDescription(tooltip);
    connect(this, &QToolButton::clicked, this, &InfoDot::on_clicked);
}

InfoDot::~InfoDot() = default;

InfoPopup* InfoDot::open_popup()
{
    return open_popup_.data();
}

void InfoDot::on_clicked()
{
    if (open_popup_ && open_popup_ != popup_.get()) {
        open_popup_->hide();
    }
    if (popup_->isVisible()) {
        popup_->hide();
        open_popup_ = nullptr;
        return;
    }
    popup_->fit_to_text();
    popup_->move(mapToGlobal(QPoint(width() + 8, -2)));
    popup_->show();
    open_popup_ = popup_.get();
    // The dot itself never takes focus, so clicking it again is not a focus change.
    connect(qApp, &QApplication::focusChanged, this, &InfoDot::hide_popup, Qt::UniqueConnection);
}

void InfoDot::hide_popup()
{
    if (!popup_->isVisible()) {
        return;
    }
    popup_->hide();
    if (open_popup_ == popup_.get()) {
        open_popup_ = nullptr;
    }
}

} // namespace gui
