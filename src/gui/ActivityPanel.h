#pragma once

#include "core/ActivityLogReader.h"
#include "core/Clock.h"
#include "core/JsonIo.h"

#include <QString>
#include <QStringList>
#include <QFutureWatcher>
#include <QWidget>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace gui {

class Card;
class Prompts;

inline constexpr int RR_FLASH_MS = 200;      // how long the rotation card is highlighted
inline constexpr int SKIP_DISABLE_MS = 300;  // pause of "Skip" after a skip
inline constexpr int DEFAULT_ACTIVITY_LIMIT = 15;
inline constexpr int DEFAULT_ACTIVITY_REFRESH_MS = 2000;
// A log with more unread bytes than this is read in the background.
inline constexpr std::uint64_t BACKGROUND_READ_BYTES = 4 * 1024 * 1024;

// --- Reading entries for display -------------------------------------------------------------

// The sender shown for an entry ("{customer} via {sender}" when the engine found the customer's
// address inside a message from another sender).
QString _clean_sender(const core::Json& entry);
// (prefix, rest) of a subject that starts with a bracketed tag; ("", subject) otherwise.
std::pair<QString, QString> _split_prefix_and_subject(const QString& subject);
// The entry's prefix and subject for display: a logged `prefix` wins over the subject's tag.
std::pair<QString, QString> _entry_prefix_and_subject(const core::Json& entry);
// "dd/mm | HH:MM" in local time for epoch seconds or an ISO date-time text; "" otherwise.
QString _fmt_time(const core::Json& value);
// The readable result of a routing reason ("" for an empty one).
QString _friendly_rule(const QString& rule);
// The non-blank warnings of an entry.
QStringList _action_warnings(const core::Json& entry);
// The first named member present and not null, as display text: trimmed non-blank strings,
// other values in their JSON form.
QString _detail_value(const core::Json& entry, std::initializer_list<const char*> keys,
                      const QString& fallback = {});
// The text a search looks in, lower-cased (UTF-8).
std::string _entry_search_text(const core::Json& entry);
bool _is_held_entry(const core::Json& entry);
bool _is_simulated_entry(const core::Json& entry);
// A value as display text: strings as they are, arrays as ['a', 'b'], null as "".
QString _value_text(const core::Json& value);

// --- The general rotation as the panel shows it ------------------------------------------------

struct RrSnapshot
{
    long long ptr = 0;
    std::vector<std::string> pool;         // general rotation, in the order of `people`
    std::string next_pid;                  // "" when the pool is empty
    std::vector<std::string> excluded_ids; // active, but special-only members of an enabled special rule
    std::string rr_next_general;
};

// The snapshot for a state already loaded (the same one a reset or skip then writes).
RrSnapshot _rr_snapshot(const core::Json& cfg, const core::Json& state, const core::Clock& clock);
// The snapshot of the state file of the mode.
RrSnapshot _rr_snapshot(const core::Json& cfg, bool dry_run, const core::Clock& clock);
// "🔴 Ann  →  <b>[🔵 Bo]</b>  →  Cy" (names escaped for rich text).
QString _rr_chain_html(const core::Json& cfg, const std::vector<std::string>& pool, const std::string& next_pid);
// "Starts today at 09:00", "Starts tomorrow at …", "Starts Mon at …" or "No working hours set".
QString _next_start_label(const core::Json& person, const core::LocalTime& now);
// The tool tip of a held row: people with automatic hours who are not active now, and when
// they start again.
QString _next_available_people_tooltip(const core::Json& cfg, const core::Clock& clock);
// The name shown for a person given by id, name or address (any case); the text itself otherwise.
QString _person_display_name(const core::Json& cfg, const QString& who);

// The right-hand column of the main window: the latest routing decisions from the activity log
// (refreshed every two seconds, searchable, limited to 15/30/50/100 rows) and the general
// rotation with its "Reset" and "Skip" actions.
//
// The log is read incrementally: after the first refresh only appended bytes are read, and the
// rows are rebuilt only when what they show changes.
class ActivityPanel final : public QWidget
{
    Q_OBJECT
public:
    explicit ActivityPanel(const core::Json& cfg, int limit = DEFAULT_ACTIVITY_LIMIT,
                           int refresh_ms = DEFAULT_ACTIVITY_REFRESH_MS, std::shared_ptr<Prompts> prompts = nullptr,
                           std::shared_ptr<const core::Clock> clock = nullptr, QWidget* parent = nullptr);
    ~ActivityPanel() override;
    Q_DISABLE_COPY_MOVE(ActivityPanel)

    void set_config(const core::Json& cfg);
    bool dry_run() const;
    int limit() const { return limit_; }
    QString search_text() const { return search_text_; }
    QString list_signature() const { return signature_; }
    // How many widgets-rebuilds of the list happened so far (an idle refresh makes none).
    int rebuild_count() const { return rebuild_count_; }
    // Entries held in memory (routing entries of the whole log).
    std::size_t entry_count() const { return entries_.size(); }
    // True while a long log is being read in the background.
    bool is_loading() const;

    QLabel* subtitle_label() const { return subtitle_; }
    QLineEdit* search_field() const { return search_; }
    QComboBox* limit_box() const { return limit_box_; }
    QScrollArea* list_scroll() const { return scroll_; }
    QWidget* list_host() const { return list_host_; }
    Card* rr_card() const { return rr_card_; }
    QLabel* rr_order_label() const { return rr_order_; }
    QLabel* rr_excluded_label() const { return rr_excluded_; }
    QPushButton* reset_button() const { return reset_btn_; }
    QPushButton* skip_button() const { return skip_btn_; }
    bool rr_flashed() const { return flashed_; }

public slots:
    void refresh_now();
    void _reset_rr_clicked();
    void _skip_rr_clicked();

private:
    struct StoredEntry
    {
        std::string compact; // the entry without the members the panel never shows, one-line JSON
        std::string search;  // _entry_search_text()
    };

    void _build_ui();
    struct LogBatch
    {
        bool reset = false;
        std::vector<StoredEntry> entries;
    };
    static LogBatch _read_log_batch(core::ActivityLogReader& reader);
    void _apply_log_batch(LogBatch&& batch);
    // Reads what was appended; false while the log is being read in the background.
    bool _poll_log();
    std::vector<std::size_t> _matching_indices();
    void _refresh_rr_panel();
    void _flash_rr_panel();
    void _set_rr_card_style(bool flashed);
    void _rebuild_list(const std::vector<std::size_t>& indices);
    void _show_failure();
    void _set_subtitle(std::size_t count);
    void _show_entry_dialog(const core::Json& entry);
    void _on_search_changed(const QString& text);
    void _on_limit_changed(int index);
    core::Json _entry_at(std::size_t index) const;

    core::Json cfg_;
    int limit_ = DEFAULT_ACTIVITY_LIMIT;
    QString search_text_;
    std::string search_key_; // search_text_ as UTF-8
    QString signature_;
    bool rebuild_pending_ = true;
    std::string last_next_pid_;
    bool skip_paused_ = false;
    bool flashed_ = false;
    bool refreshing_ = false;
    int rebuild_count_ = 0;

    std::shared_ptr<Prompts> prompts_;
    std::shared_ptr<const core::Clock> clock_;
    std::unique_ptr<core::ActivityLogReader> reader_;
    QFutureWatcher<LogBatch>* background_read_ = nullptr;
    std::vector<StoredEntry> entries_;
    // Matches of the current search among entries_[0 .. search_scanned_).
    std::vector<std::size_t> search_matches_;
    std::size_t search_scanned_ = 0;

    QTimer* timer_ = nullptr;
    QTimer* flash_timer_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* limit_box_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_host_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    Card* rr_card_ = nullptr;
    QLabel* rr_order_ = nullptr;
    QLabel* rr_excluded_ = nullptr;
    QPushButton* reset_btn_ = nullptr;
    QPushButton* skip_btn_ = nullptr;
};

} // namespace gui
