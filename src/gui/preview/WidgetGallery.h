#pragma once

#include <QWidget>

namespace gui {

// Every shared widget of the control panel on one page, in its usual states, for looking at
// them (screenshots, development of the views).
class WidgetGallery final : public QWidget
{
    Q_OBJECT
public:
    explicit WidgetGallery(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(WidgetGallery)
};

} // namespace gui
