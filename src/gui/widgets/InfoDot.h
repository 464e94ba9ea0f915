#pragma once

#include "gui/widgets/InfoPopup.h"

#include <QPointer>
#include <QToolButton>

#include <memory>

namespace gui {

// A small round "i" button that toggles a help bubble beside itself. At most one bubble is
// open in the whole application; any focus change closes it.
class InfoDot final : public QToolButton
{
    Q_OBJECT
public:
    explicit InfoDot(const QString& tooltip, QWidget* parent = nullptr);
    ~InfoDot() override;
    Q_DISABLE_COPY_MOVE(InfoDot)

    InfoPopup* popup() const { return popup_.get(); }
    QString help_text() const { return help_text_; }

    // The bubble open now, if any.
    static InfoPopup* open_popup();

public slots:
    void hide_popup();

private slots:
    void on_clicked();

private:
    QString help_text_;
    std::unique_ptr<InfoPopup> popup_;
    static QPointer<InfoPopup> open_popup_;
};

} // namespace gui
