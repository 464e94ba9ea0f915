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

    // Sizes the bubble to its text: one line when it fits, wrapped at the maximum width otherwise.
    void fit_to_text();

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace gui
