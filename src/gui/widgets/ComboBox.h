#pragma once

#include <QComboBox>

namespace gui {

// The pages' combo box. It takes focus by click or Tab, never by the mouse wheel, and ignores
// the wheel unless it has focus, so scrolling a page past it never changes a setting. Owners
// save on activated() (a user's pick), never on an index set in code. The window's sheet
// (gui::style) gives its arrow area no frame of its own; the box paints a small chevron there.
class ComboBox final : public QComboBox
{
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace gui
