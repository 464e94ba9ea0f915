#pragma once

// What the files of the Filter page share: text conversions and the looks of its labels and
// fields. Included only by FilterView*.cpp.

#include "core/Config.h"
#include "gui/Style.h"

#include <QString>
#include <QStringList>

#include <string>

namespace gui::filter_page {

inline const QString FIELD_LABEL_STYLE = QStringLiteral("font-size: 14px; font-weight: 600; color: #211827;");

// The line edits of the editor; they never make the page wider than its column.
inline const QString FIELD_STYLE = QString::fromLatin1(style::EDITOR_FIELD_STYLE)
                                   + QStringLiteral(" QLineEdit { min-width: 0px; }"
                                                    " QLineEdit:disabled { background: #F8F7FA; color: #9CA3AF; }");

inline std::string to_std(const QString& text)
{
    return text.toStdString();
}

inline QString to_q(const std::string& text)
{
    return QString::fromStdString(text);
}

inline core::Json to_json_list(const QStringList& items)
{
    core::Json out = core::Json::array();
    for (const QString& item : items) {
        out.push_back(to_std(item));
    }
    return out;
}

inline QStringList to_string_list(const core::Json& list)
{
    QStringList out;
    if (!list.is_array()) {
        return out;
    }
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const auto& item : list) {
        if (item.is_string()) {
            out.append(to_q(item.get_ref<const std::string&>()));
        }
    }
    return out;
}

inline QString rule_name(const core::Json& rule)
{
    const QString name = to_q(core::read_text(rule, "name")).trimmed();
    return name.isEmpty() ? QStringLiteral("Untitled Rule") : name;
}

} // namespace gui::filter_page
