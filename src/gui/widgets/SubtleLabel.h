#pragma once

#include <QLabel>

namespace gui {

// Muted secondary text (13 px, #67636D).
class SubtleLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit SubtleLabel(const QString& text, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SubtleLabel)
};

} // namespace gui
