/*
 * Helpers shared by the Special page's files: one reads the "people" object out of a
 * configuration, and two create a named label or button owned by the given parent.
 */
#pragma once

// What the files of the Special page share. Included only by SpecialView*.cpp and
// SpecialRuleEditor.cpp.

#include "core/JsonIo.h"

#include <QLabel>
#include <QPushButton>
#include <QString>

namespace gui::special_page {

inline const core::Json& people_of(const core::Json& cfg)
{
    // A function-local static, so the returned reference stays valid after the call. Callers get
    // this empty object when "people" is missing or is not an object.
    static const core::Json empty = core::Json::object();
    const core::Json* people = core::find_key(cfg, "people");
    return people && people->is_object() ? *people : empty;
}

inline QLabel* label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(object_name));
    // Plain text, so any markup-like characters in the text are shown literally.
    l->setTextFormat(Qt::PlainText);
    return l;
}

inline QPushButton* button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(object_name));
    b->setCursor(Qt::PointingHandCursor);
    // Without this, the button could become a dialog's default button when it has focus and be
    // pressed by Return.
    b->setAutoDefault(false);
    return b;
}

} // namespace gui::special_page
