#pragma once

#include <QIcon>

namespace gui {

// The application's icon, drawn from the same SVG the installation ships in the icon theme.
QIcon app_icon();

} // namespace gui
