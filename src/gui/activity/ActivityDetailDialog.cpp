/*
 * Builds the modal dialog that explains one routing entry of the activity log. explanation_for()
 * turns the entry's matched_rule into one sentence, fields_for() lists headed values and drops
 * blank ones, and the constructor computes both, plus the warnings, once and lays them out as
 * plain-text labels in a single column: explanation first, then warnings, then the fields, then a
 * Close button. People are shown by the names the configuration gives them.
 */
#include "gui/activity/ActivityDetailDialog.h"

#include "core/Config.h"
#include "gui/activity/ActivityFormat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace gui {

namespace {

QString rule_of(const core::Json& entry)
{
    // The reason as trimmed text; a missing member gives "" through the null case of _value_text.
    return _value_text(entry.value("matched_rule", core::Json())).trimmed();
}

bool is_return(const core::Json& entry)
{
    // Compared after upper-casing, so a lower-case "return_to_rotation…" counts too.
    return rule_of(entry).toUpper().startsWith(QLatin1String("RETURN_TO_ROTATION"));
}

QString owner_name(const core::Json& entry, const core::Json& cfg)
{
    // An assignee not found in the configuration is shown as logged.
    return _person_display_name(cfg, _detail_value(entry, {"assignee"}));
}

// `special_rule`, or the rule name carried by a SPECIAL… reason.
QString special_rule_of(const core::Json& entry)
{
    const QString logged = _detail_value(entry, {"special_rule"});
    if (!logged.isEmpty()) {
        return logged;
    }
    const QString rule = rule_of(entry);
    const auto colon = rule.indexOf(QLatin1Char(':'));
    // Example: "SPECIAL:Invoices|STICKY_SKIPPED_INACTIVE" gives "Invoices"; a SPECIAL reason
    // without a colon, or any other reason, gives "".
    if (!rule.toUpper().startsWith(QLatin1String("SPECIAL")) || colon < 0) {
        return {};
    }
    QString name = rule.mid(colon + 1);
    // A reason that passed over an unavailable owner carries "|STICKY_SKIPPED_INACTIVE".
    if (const auto bar = name.indexOf(QLatin1Char('|')); bar >= 0) {
        name.truncate(bar);
    }
    return name.trimmed();
}

QLabel* styled(const QString& text, const QString& style, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text, because the labels show logged subjects, senders and names that may contain
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

} // namespace

QString ActivityDetailDialog::explanation_for(const core::Json& entry, const core::Json& cfg)
{
    // The checks run in order and compare prefixes, so RETURN_TO_ROTATION_NO_USERS is handled
    // inside the RETURN_TO_ROTATION branch, and a reason matching none gives "", which hides the
    // explanation heading.
    const QString up = rule_of(entry).toUpper();
    const QString owner = owner_name(entry, cfg);
    if (up.startsWith(QLatin1String("RETURN_TO_ROTATION"))) {
        QString by = _person_display_name(cfg, _detail_value(entry, {"returned_by"}));
        // A return logged without returned_by still reads as a sentence.
        if (by.isEmpty()) {
            by = QObject::tr("a team member");
        }
        // A return with no new owner is worded as held, the same as the NO_USERS variant.
        if (up.startsWith(QLatin1String("RETURN_TO_ROTATION_NO_USERS")) || owner.isEmpty()) {
            return QObject::tr("Returned to general rotation by %1, but no one was available → email held in inbox")
                .arg(by);
        }
        return QObject::tr("Returned to general rotation by %1 → reassigned to %2").arg(by, owner);
    }
    if (up.startsWith(QLatin1String("CC_DIRECT"))) {
        return QObject::tr("Email was directly copied to %1").arg(owner);
    }
    if (up.startsWith(QLatin1String("CC_SHARED"))) {
        return QObject::tr("Email was copied to multiple team members");
    }
    if (up.startsWith(QLatin1String("SPECIAL"))) {
        return QObject::tr("Matched a Special rule → assigned to %1").arg(owner);
    }
    if (up.startsWith(QLatin1String("STICKY"))) {
        return QObject::tr("Previous owner → returned to %1").arg(owner);
    }
    if (up.startsWith(QLatin1String("RR"))) {
        return QObject::tr("Next in rotation → assigned to %1").arg(owner);
    }
    if (up.startsWith(QLatin1String("NO_EFFECTIVE_ACTIVE_USERS"))) {
        return QObject::tr("No one available → email held in inbox");
    }
    return {};
}

QList<QPair<QString, QString>> ActivityDetailDialog::fields_for(const core::Json& entry, const core::Json& cfg)
{
    QList<QPair<QString, QString>> out;
    // Only values with non-whitespace text are kept, so the headings of absent members never show.
    const auto add = [&](const QString& heading, const QString& value) {
        if (!value.trimmed().isEmpty()) {
            out.append({heading, value});
        }
    };
    const auto [prefix, subject] = _entry_prefix_and_subject(entry);
    const bool returned = is_return(entry);
    const QString owner = owner_name(entry, cfg);

    // The order of the additions is the order shown in the dialog.
    add(QObject::tr("Time"), _fmt_time(entry.value("ts", core::Json())));
    add(QObject::tr("Sender"), _clean_sender(entry));
    add(QObject::tr("Prefix"), prefix);
    add(QObject::tr("Subject"), subject);
    add(QObject::tr("Routing result"), _friendly_rule(rule_of(entry)));
    // A returned entry names the earlier assignment and the new owner under headings of their own;
    // other entries show the rule and assignee directly.
    if (returned) {
        add(QObject::tr("Returned by"), _person_display_name(cfg, _detail_value(entry, {"returned_by"})));
        add(QObject::tr("Originally assigned to"),
            _person_display_name(cfg, _detail_value(entry, {"original_assignee"})));
        add(QObject::tr("Original Special rule"), special_rule_of(entry));
        add(QObject::tr("Triggered by"), _detail_value(entry, {"special_keyword"}));
        add(QObject::tr("Reassigned to"), owner);
    } else {
        add(QObject::tr("Special rule"), special_rule_of(entry));
        add(QObject::tr("Triggered by"), _detail_value(entry, {"special_keyword"}));
        add(QObject::tr("Assignee"), owner);
    }
    // forward_to is preferred; forwarded_to is read only when forward_to is missing or null.
    add(QObject::tr("Forward to"), _detail_value(entry, {"forward_to", "forwarded_to"}));
    // Shown only when the member is a real boolean; a string or number is left out rather than
    // interpreted.
    if (const core::Json* move = core::find_key(entry, "move_to_allocated"); move && move->is_boolean()) {
        add(QObject::tr("Move to Allocated"), move->get<bool>() ? QObject::tr("Yes") : QObject::tr("No"));
    }
    // Always present, since "No" is never blank, unlike the other fields.
    add(QObject::tr("Simulated"), _is_simulated_entry(entry) ? QObject::tr("Yes") : QObject::tr("No"));
    return out;
}

// The texts are computed once in the initializer list; the layout below only reads these members.
ActivityDetailDialog::ActivityDetailDialog(const core::Json& entry, const core::Json& cfg, QWidget* parent)
    : QDialog(parent)
    , explanation_(explanation_for(entry, cfg))
    , fields_(fields_for(entry, cfg))
    , warnings_(_action_warnings(entry))
{
    setObjectName(QStringLiteral("activityDetailDialog"));
    setWindowTitle(tr("Activity detail"));
    setModal(true);
    resize(620, 420);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    column->addWidget(styled(tr("Routing detail"), QStringLiteral("font-size: 16px; font-weight: 700; color: #211827;"),
                             this));

    const QString heading_style = QStringLiteral("font-size: 11px; font-weight: 700; color: #67636D;");
    const QString value_style = QStringLiteral("font-size: 13px; color: #211827;");

    // An empty explanation leaves out both the heading and its label.
    if (!explanation_.isEmpty()) {
        column->addWidget(styled(tr("Why this was assigned"), heading_style, this));
        auto* why = styled(explanation_, value_style, this);
        why->setObjectName(QStringLiteral("detailExplanation"));
        why->setWordWrap(true);
        column->addWidget(why);
    }
    if (!warnings_.isEmpty()) {
        column->addWidget(
            styled(tr("Needs attention"), QStringLiteral("font-size: 11px; font-weight: 700; color: #92400E;"), this));
        QStringList lines;
        for (const QString& w : warnings_) {
            lines.append(QStringLiteral(" • ") + w);
        }
        auto* box = styled(lines.join(QLatin1Char('\n')),
                           QStringLiteral("font-size: 13px; color: #92400E; background: #FFFBEB;"
                                          " border: 1px solid #FDE68A; border-radius: 10px; padding: 8px 10px;"),
                           this);
        box->setObjectName(QStringLiteral("detailWarnings"));
        box->setWordWrap(true);
        column->addWidget(box);
    }
    for (const auto& [heading, value] : fields_) {
        column->addWidget(styled(heading, heading_style, this));
        auto* label = styled(value, value_style, this);
        label->setWordWrap(true);
        // Values can be selected with the mouse for copying; headings cannot.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(label);
    }
    column->addStretch();
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* close = new QPushButton(tr("Close"), this);
    close->setObjectName(QStringLiteral("detailClose"));
    // Not an auto-default button, so it does not become the dialog's default button through focus.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    column->addLayout(buttons);
}

} // namespace gui
