/*
 * Holds the Qt stylesheets of the People page and its dialogs as two string constants passed to
 * setStyleSheet. Each rule selects a widget by the object name the code assigns, such as card,
 * pickerDot or saveButton, so renaming an object in code silently drops its styling. Some rules
 * match dynamic properties written with setProperty, and a bool property matches the text "true".
 * Qt applies a property selector when the widget is polished, so changing such a property later
 * needs a style refresh before the look changes.
 */
#pragma once

// The look of the People page and its dialogs, addressed by object name.

namespace gui::people_style {

// Styles cards, the add button, the per-person delete, icon and hours links, and the three state
// buttons. Paired min-height and max-height pin those buttons at 34 and 30 px whatever the font.
// The stateX:checked rules take effect only on checkable buttons and colour the chosen state.
// stateOff:disabled gives a greyed look when the Off button cannot be pressed.
inline constexpr const char* PAGE =
    "QFrame#card { background: #FFFFFF; border-radius: 14px; border: 1px solid #E3E0E8; }"
    " QPushButton#addPersonButton { min-height: 34px; max-height: 34px; background: #24113A; color: #FFFFFF;"
    " border: none; border-radius: 10px; padding: 7px 13px; font-weight: 600; text-align: center; }"
    " QPushButton#addPersonButton:hover, QPushButton#addPersonButton:focus { background: #5B2EA6; }"
    " QLabel#countLine { font-size: 12px; font-weight: 600; color: #67636D; }"
    " QLabel#sectionHeading { font-size: 13px; font-weight: 700; color: #211827; }"
    " QFrame#divider { background: #E3E0E8; border: none; min-height: 1px; max-height: 1px; }"
    " QLabel#personDot { font-size: 18px; }"
    " QLabel#personName { font-size: 15px; font-weight: 700; color: #211827; }"
    " QPushButton#deleteLink, QPushButton#iconLink, QPushButton#hoursLink { border: none; background: transparent;"
    " padding: 2px 5px; border-radius: 6px; font-size: 12px; text-align: center; }"
    " QPushButton#deleteLink { color: #67636D; font-weight: 600; }"
    " QPushButton#deleteLink:hover, QPushButton#deleteLink:focus { color: #DC2626; background: #FEF2F2; }"
    " QPushButton#iconLink, QPushButton#hoursLink { color: #5B2EA6; font-weight: 700; }"
    " QPushButton#iconLink:hover, QPushButton#iconLink:focus, QPushButton#hoursLink:hover,"
    " QPushButton#hoursLink:focus { color: #24113A; background: #F5F4F7; }"
    " QLabel#routingStatus { font-size: 12px; color: #67636D; }"
    " QLabel#useScheduleLabel { font-size: 11px; color: #67636D; }"
    " QPushButton#stateActive, QPushButton#stateAvailable, QPushButton#stateOff { background: #FFFFFF;"
    " border: 1px solid #E3E0E8; border-radius: 9px; padding: 4px 10px; font-size: 11px; font-weight: 700;"
    " color: #211827; text-align: center; min-height: 30px; max-height: 30px; }"
    " QPushButton#stateActive:hover, QPushButton#stateAvailable:hover, QPushButton#stateOff:hover"
    " { background: #F8F7FA; }"
    " QPushButton#stateActive:checked { background: #ECFDF3; color: #166534; border: 1px solid #A7F3D0; }"
    " QPushButton#stateAvailable:checked { background: #FFFBEB; color: #92400E; border: 1px solid #FDE68A; }"
    " QPushButton#stateOff:checked { background: #F8F7FA; color: #9CA3AF; border: 1px solid #E3E0E8; }"
    " QPushButton#stateActive:focus, QPushButton#stateAvailable:focus, QPushButton#stateOff:focus"
    " { border: 1px solid #8B5CF6; }"
    " QPushButton#stateOff:disabled { color: #9CA3AF; background: #F8F7FA; border: 1px solid #E3E0E8; }"
    " QLabel#hoursSummary { font-size: 11px; color: #67636D; }"
    " QLabel#scheduleStatus { font-size: 11px; color: #67636D; font-weight: 600; }";

// Shared by the people dialogs; PeopleIconPicker appends its own pickerFrame rule to this string.
// Equal min and max widths and heights fix day buttons at 48 by 30 px. dotButton[selected="true"]
// and pickerDot[current="true"] frame the chosen dot from a property each dialog sets. Picker dots
// use a larger font than dotButton, 22 px against 18 px.
inline constexpr const char* DIALOG =
    "QDialog { background: #FFFFFF; }"
    " QLabel#dialogHeading { font-size: 14px; font-weight: 700; color: #211827; }"
    " QLabel#addHeading { font-size: 16px; font-weight: 700; color: #211827; }"
    " QLabel#pickerHeading { font-size: 13px; font-weight: 700; color: #211827; }"
    " QLabel#dialogLine { font-size: 13px; color: #67636D; }"
    " QLabel#fieldLabel { font-size: 13px; font-weight: 600; color: #211827; }"
    " QPushButton#dayButton { min-width: 48px; max-width: 48px; min-height: 30px; max-height: 30px; padding: 0px;"
    " background: #FFFFFF; border: 1px solid #D8D2E0; border-radius: 8px; font-size: 12px; font-weight: 700;"
    " text-align: center; color: #211827; }"
    " QPushButton#dayButton:checked { background: #F5F4F7; color: #5B2EA6; border: 1px solid #8B5CF6; }"
    " QPushButton#dayButton:focus { border: 2px solid #8B5CF6; }"
    " QPushButton#quickButton, QPushButton#cancelButton { text-align: center; padding: 7px 14px; }"
    " QPushButton#quickButton:focus, QPushButton#cancelButton:focus { border: 1px solid #8B5CF6; }"
    " QPushButton#saveButton { background: #24113A; color: #FFFFFF; border: none; border-radius: 10px;"
    " padding: 8px 18px; font-weight: 600; text-align: center; }"
    " QPushButton#saveButton:hover, QPushButton#saveButton:focus { background: #5B2EA6; }"
    " QLineEdit#nameField, QLineEdit#emailField { min-height: 38px; max-height: 38px; background: #FFFFFF;"
    " border: 1px solid #E3E0E8; border-radius: 8px; padding: 0px 12px; }"
    " QLineEdit#nameField:focus, QLineEdit#emailField:focus { border: 1px solid #8B5CF6; }"
    " QPushButton#dotButton { background: transparent; border: 1px solid transparent; border-radius: 8px;"
    " padding: 0px; font-size: 18px; text-align: center; }"
    " QPushButton#dotButton[selected=\"true\"] { border: 1px solid #211827; }"
    " QPushButton#dotButton:focus { background: #F5F4F7; }"
    " QPushButton#pickerDot { background: transparent; border: 1px solid transparent; border-radius: 6px;"
    " padding: 0px; font-size: 22px; text-align: center; }"
    " QPushButton#pickerDot[current=\"true\"] { border: 1px solid #211827; }"
    " QPushButton#pickerDot:hover, QPushButton#pickerDot:focus { background: #F5F4F7; }";

} // namespace gui::people_style
