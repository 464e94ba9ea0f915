#pragma once

class QLayout;

namespace gui {

// Takes every item out of the layout. Widgets (also those inside nested layouts) are hidden
// and scheduled for deletion, so a widget whose own handler caused the clearing survives
// until control returns to the event loop; nested layouts and spacers are deleted at once.
void clear_layout(QLayout* layout);

} // namespace gui
