// What the Filter and Special rule editors hold typed but not yet added, offered to "Try on
// recent mail" as the change that adding it would save.

#include "gui/pages/FilterView.h"
#include "gui/pages/SpecialLogic.h"
#include "gui/pages/SpecialView.h"

#include "gui/pages/FilterViewParts.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/KeywordEditor.h"

#include <QLineEdit>

namespace gui {

namespace {

// The entry field's text as the editor's Add would take it; empty when Add would add nothing.
QString typed_entry(const ChipEditor* editor)
{
    if (!editor) {
        return {};
    }
    const QString typed = ChipEditor::normalise_entry(editor->input()->text());
    return editor->items().contains(typed, Qt::CaseInsensitive) ? QString() : typed;
}

} // namespace

ConfigChange FilterView::_pending_edit() const
{
    const QString typed = typed_entry(phrases_);
    if (details_row_ < 0 || typed.isEmpty()) {
        return {};
    }
    const core::Json patch{{"phrases", _clean_phrases(filter_page::to_json_list(phrases_->items() << typed))}};
    const int idx = details_row_;
    return [idx, patch](core::Json& cfg) { _patch_filter_index(cfg, idx, patch); };
}

ConfigChange SpecialView::_pending_edit() const
{
    const QString typed = typed_entry(keywords_);
    const int idx = selected_row();
    if (idx < 0 || typed.isEmpty()) {
        return {};
    }
    const QStringList items = keywords_->items() << typed;
    core::Json keywords = core::Json::array();
    for (const QString& keyword : items) {
        keywords.push_back(keyword.toStdString());
    }
    const core::Json patch{{"keywords", keywords}};
    return [idx, patch](core::Json& cfg) { special::_patch_special_index(cfg, idx, patch); };
}

} // namespace gui
