#pragma once

#include <QFrame>

namespace gui {

// A white rounded panel; owners give it a layout of their own.
class Card final : public QFrame
{
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(Card)
};

} // namespace gui
