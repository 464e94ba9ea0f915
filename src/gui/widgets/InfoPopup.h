#pragma once

#include <QLabel>

namespace gui {

// The dark help bubble an InfoDot shows beside itself: a parentless tool-tip window.
class InfoPopup final : public QLabel
{
    Q_OBJECT
public:
    explicit InfoPopup(const QString& text);
    Q_DISABLE_COPY_MOVE(InfoPopup)
};

} // namespace gui
