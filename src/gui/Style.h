#pragma once

#include <QString>

namespace gui::style {

// The control panel's palette.
inline constexpr const char* ACCENT = "#5B2EA6";
inline constexpr const char* ACCENT_HOVER = "#8B5CF6";
inline constexpr const char* TEXT = "#211827";
inline constexpr const char* TEXT_SECONDARY = "#67636D";
inline constexpr const char* STRONG_DARK = "#24113A";
inline constexpr const char* BORDER = "#E3E0E8";
inline constexpr const char* BORDER_STRONG = "#D8D2E0";
inline constexpr const char* WINDOW_BG = "#F8F7FA";
inline constexpr const char* CHIP_BG = "#F5F4F7";
inline constexpr const char* SURFACE = "#FFFFFF";
inline constexpr const char* STATUS_GREEN = "#16A34A";
inline constexpr const char* STATUS_AMBER = "#F59E0B";
inline constexpr const char* STATUS_RED = "#DC2626";
inline constexpr const char* STATUS_GREY = "#9CA3AF";

// Warning texts and badges.
inline constexpr const char* WARN_TEXT = "#92400E";
inline constexpr const char* WARN_BG = "#FFFBEB";
inline constexpr const char* WARN_BORDER = "#FDE68A";
inline constexpr const char* ERROR_TEXT = "#991B1B";

// The look of the entry field of the list and chip editors.
inline constexpr const char* EDITOR_FIELD_STYLE =
    "QLineEdit { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 7px 10px;"
    " font-size: 13px; color: #211827; }"
    " QLineEdit:hover { background: #F8F7FA; }"
    " QLineEdit:focus { border: 1px solid #5B2EA6; background: #FFFFFF; }";

// The sheet set once on the main window; it reaches every view inside it. Widgets with a
// look of their own are addressed by object name (headerSurface, card, infoDot, timeInput, ...).
QString window_style_sheet();

} // namespace gui::style
