#pragma once

#include <QLineEdit>
#include <QString>

#include <optional>

namespace gui {

// Reads a time of day typed in any of the usual short forms ("9", "930", "9.30", "9 : 3")
// and returns it as "HH:MM" on the 24-hour clock, or nothing when it is not a time.
std::optional<QString> normalise_time_text(const QString& value);

// A one-line field for a time of day. It holds text only; its value is whatever
// normalise_time_text makes of that text.
class TimeInput final : public QLineEdit
{
    Q_OBJECT
public:
    explicit TimeInput(const QString& value = QStringLiteral("09:00"), QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(TimeInput)

    // Shows the normalised value, or "09:00" when the value is not a time.
    void set_time(const QString& value);
    // The normalised text, or "" when the field does not hold a time.
    QString time_text() const;

public slots:
    // Replaces a readable entry by its normal form; leaves anything else exactly as typed.
    void normalise();

protected:
    void focusInEvent(QFocusEvent* event) override;
};

} // namespace gui
