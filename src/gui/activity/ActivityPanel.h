#pragma once

#include "core/ActivityLogReader.h"
#include "core/Clock.h"
#include "core/JsonIo.h"
#include "core/RoutingState.h"
#include "gui/activity/ActivityFormat.h"
#include "gui/activity/RotationCard.h"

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
// A state file larger than this has its rotation fields read in the background.
inline constexpr long long BACKGROUND_STATE_BYTES = 1024 * 1024;

// The right-hand column of the main window: the latest routing decisions from the activity log
// (refreshed every two seconds, searchable, limited to 15/30/50/100 rows) and the general
// rotation with its "Reset" and "Skip" actions.
//
// The log is read incrementally: after the first refresh only appended bytes are read, and the
// rows are rebuilt only when what they show changes. Per entry only its search text and where
// its line is are kept; the rows shown read their lines again. The state file is read only
// when it changed on disk, and then only for its rotation fields.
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
    // How many times the state file was read for the rotation card (it is read only when it
    // changed on disk); true while a large one is read in the background.
    int state_reads() const { return state_reads_; }
    bool is_loading_rotation() const { return rr_read_ != nullptr; }
    // True while a "Reset" or "Skip" is being written (away from the GUI thread); both
    // buttons stay disabled meanwhile.
    bool is_writing_rotation() const { return rr_write_ != nullptr; }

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
    // An entry's search text lives in one shared buffer (search_pool_): one allocation for the
    // whole log instead of one per entry, and a search is one pass over contiguous text.
    struct StoredEntry
    {
        std::uint64_t offset = 0;        // where the entry's line starts in the log
        std::uint64_t search_begin = 0;  // where its _entry_search_text() starts in the pool
        std::uint32_t length = 0;        // its line's length without the line feed
        std::uint32_t search_length = 0; // its search text's length
    };
    enum class RotationAction
    {
        Reset,
        Skip,
    };
    struct RotationWrite
    {
        core::PanelWrite outcome = core::PanelWrite::Failed;
        std::string error;
    };

    void _build_ui();
    struct LogBatch
    {
        bool reset = false;
        std::vector<StoredEntry> entries; // search_begin counts from the start of `search`
        std::string search;
    };
    static LogBatch _read_log_batch(core::ActivityLogReader& reader);
    void _apply_log_batch(LogBatch&& batch);
    // Reads what was appended; false while the log is being read in the background.
    bool _poll_log();
    std::vector<std::size_t> _matching_indices();
    void _refresh_rr_panel();
    // The rotation fields of the mode's state file, read again only when the file changed.
    // False while they are not known yet (a large file is being read in the background).
    bool _rr_fields_current(bool mode);
    // The one body of "Reset" and "Skip": on a worker thread, the change under the state file's
    // lock and, only when the file was written, the manual-action entry; then, back here,
    // _rotation_changed(). A state of many records takes a while to rewrite.
    void _change_rotation(RotationAction action);
    // The flash and a refresh when the file was written; the error when it was not.
    void _rotation_changed(RotationAction action, const RotationWrite& result);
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
    QFutureWatcher<core::RotationFields>* rr_read_ = nullptr;
    // A result that arrives after the panel is gone is dropped with its watcher.
    QFutureWatcher<RotationWrite>* rr_write_ = nullptr;
    std::optional<core::RotationFields> rr_fields_;
    bool rr_fields_mode_ = false;
    int state_reads_ = 0;
    // The newest entry's part of the list signature, kept for its index.
    std::size_t signature_index_ = static_cast<std::size_t>(-1);
    QString signature_head_;
    std::vector<StoredEntry> entries_;
    std::string search_pool_; // every entry's search text, one after the other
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
