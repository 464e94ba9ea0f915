/*
 * Shows the latest activity log entries as clickable rows, newest first, with a search box and a
 * "Show" limit, plus a card for the general rotation with Reset and Skip. A timer calls
 * refresh_now, which updates the card, polls the log reader, picks the indices to show and
 * rebuilds the rows only when the newest entry, the row count or a setting changed. Each entry is
 * kept as its file offset and length plus its search text in one pooled string, and is read back
 * from the file when needed. Long reads and rotation writes run through QtConcurrent, tracked by
 * QFutureWatcher members that are null when idle.
 */
#include "gui/activity/ActivityPanel.h"

#include "core/ActivityLog.h"
#include "core/Config.h"
#include "core/DataDir.h"
#include "core/RoutingEngine.h"
#include "core/RoutingState.h"
#include "core/Text.h"
#include "gui/activity/ActivityDetailDialog.h"
#include "gui/activity/ClickableActivityRow.h"
#include "gui/Prompts.h"
#include "gui/widgets/Card.h"
#include "gui/widgets/LayoutTools.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SubtleLabel.h"

#include <QComboBox>
#include <QDateTime>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <set>
#include <stdexcept>

namespace gui {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The "Show" drop-down. Its style sheet gives the arrow area no border, which also removes the
// style's arrow; a small chevron is painted in its place.
class LimitBox final : public QComboBox
{
public:
    using QComboBox::QComboBox;

protected:
    // The base painting comes first so the chevron lands on top; it is centred 16 px in from the
    // right edge, inside the 24 px drop-down area the style sheet sets.
    void paintEvent(QPaintEvent* event) override
    {
        QComboBox::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x67, 0x63, 0x6D), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF c(width() - 16.0, height() / 2.0 + 1.0);
        p.drawPolyline(QPolygonF({c + QPointF(-4, -2.5), c + QPointF(0, 1.5), c + QPointF(4, -2.5)}));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The panel

ActivityPanel::ActivityPanel(const core::Json& cfg, int limit, int refresh_ms, std::shared_ptr<Prompts> prompts,
                             std::shared_ptr<const core::Clock> clock, QWidget* parent)
    : QWidget(parent)
    , cfg_(cfg)
    , limit_(limit)
    , prompts_(prompts ? std::move(prompts) : message_box_prompts())
    , clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>())
    , reader_(std::make_unique<core::ActivityLogReader>(core::activity_log_path()))
{
    // Null prompts or clock were replaced by the message-box prompts and the system clock, so
    // later code uses prompts_ and clock_ without checks.
    setObjectName(QStringLiteral("activityPanel"));
    _build_ui();

    flash_timer_ = new QTimer(this);
    flash_timer_->setSingleShot(true);
    connect(flash_timer_, &QTimer::timeout, this, [this]() { _set_rr_card_style(false); });

    // One refresh runs before the first timer tick, so rows, or "Loading…" during a long first
    // read, appear without waiting refresh_ms.
    refresh_now();

    timer_ = new QTimer(this);
    timer_->setInterval(refresh_ms);
    connect(timer_, &QTimer::timeout, this, &ActivityPanel::refresh_now);
    timer_->start();
}

ActivityPanel::~ActivityPanel()
{
    // The background read uses the reader owned here.
    if (background_read_ != nullptr) {
        // Each watcher is disconnected first so its finished handler cannot run on a panel being
        // destroyed, then waited on so the log read does not outlive reader_.
        background_read_->disconnect(this);
        background_read_->waitForFinished();
    }
    if (rr_read_ != nullptr) {
        rr_read_->disconnect(this);
        rr_read_->waitForFinished();
    }
}

// True only while a long log read runs away from the GUI thread.
bool ActivityPanel::is_loading() const
{
    return background_read_ != nullptr;
}

// Only stored: the next refresh uses it for the test mode, the rotation card and names, and the
// next detail dialog receives it.
void ActivityPanel::set_config(const core::Json& cfg)
{
    cfg_ = cfg;
}

bool ActivityPanel::dry_run() const
{
    return core::ConfigView(cfg_).dry_run(false);
}

void ActivityPanel::_build_ui()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 28, 24, 0);
    column->setSpacing(12);

    auto* title = new SectionTitle(tr("Activity"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: #211827;"));
    column->addWidget(title);
    column->addSpacing(10);

    auto* card = new Card(this);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(18, 16, 18, 18);
    inner->setSpacing(11);
    column->addWidget(card, 1);
    column->addStretch();

    // With the Ignored width policy, a long subtitle is cut off rather than widening the panel.
    subtitle_ = new SubtleLabel(tr("Loading…"), card);
    subtitle_->setObjectName(QStringLiteral("activitySubtitle"));
    subtitle_->setWordWrap(false);
    subtitle_->setStyleSheet(QStringLiteral("font-size: 11px; color: #67636D;"));
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    inner->addWidget(subtitle_);

    auto* search_row = new QHBoxLayout();
    search_row->setSpacing(10);
    search_ = new QLineEdit(card);
    search_->setObjectName(QStringLiteral("activitySearch"));
    search_->setPlaceholderText(tr("Search activity…"));
    search_->setMinimumHeight(34);
    search_->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 7px 10px;"
        " font-size: 12px; color: #211827; }"
        " QLineEdit:hover { background: #F8F7FA; }"
        " QLineEdit:focus { border: 1px solid #5B2EA6; background: #FFFFFF; }"));
    search_row->addWidget(search_, 1);
    auto* show_label = new QLabel(tr("Show"), card);
    show_label->setStyleSheet(QStringLiteral("font-size: 11px; color: #67636D;"));
    search_row->addWidget(show_label);
    limit_box_ = new LimitBox(card);
    limit_box_->setObjectName(QStringLiteral("activityLimit"));
    // Each item carries its number as data, which _on_limit_changed reads back.
    for (const int value : {15, 30, 50, 100}) {
        limit_box_->addItem(QString::number(value), value);
    }
    limit_box_->setMinimumSize(82, 34);
    limit_box_->setStyleSheet(QStringLiteral(
        "QComboBox { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px;"
        " padding: 6px 28px 6px 10px; font-size: 12px; color: #211827; min-width: 58px; }"
        " QComboBox:hover { border: 1px solid #D8D2E0; background: #F8F7FA; }"
        " QComboBox:focus { border: 1px solid #5B2EA6; }"
        " QComboBox::drop-down { width: 24px; border: none; }"));
    // A limit not in the list leaves the box on its first item while limit_ keeps its value. The
    // signals are connected only at the end of this method, so this choice does not call
    // _on_limit_changed.
    if (const int index = limit_box_->findData(limit_); index >= 0) {
        limit_box_->setCurrentIndex(index);
    }
    search_row->addWidget(limit_box_);
    inner->addLayout(search_row);

    scroll_ = new QScrollArea(card);
    scroll_->setObjectName(QStringLiteral("activityScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    // Made without a parent; setWidget hands it to the scroll area. The rows' style sheet is set
    // here so each row added later inherits it.
    list_host_ = new QWidget();
    list_host_->setObjectName(QStringLiteral("activityListHost"));
    list_host_->setAttribute(Qt::WA_TranslucentBackground);
    list_host_->setStyleSheet(QStringLiteral("QWidget#activityListHost { background: transparent; }")
                              + ClickableActivityRow::style_sheet());
    list_layout_ = new QVBoxLayout(list_host_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(8);
    scroll_->setWidget(list_host_);
    inner->addWidget(scroll_, 1);

    rr_card_ = new Card(card);
    rr_card_->setObjectName(QStringLiteral("rrCard"));
    _set_rr_card_style(false);
    auto* rr = new QVBoxLayout(rr_card_);
    rr->setContentsMargins(14, 12, 14, 12);
    rr->setSpacing(8);
    auto* rr_title = new QLabel(tr("General rotation"), rr_card_);
    rr_title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 700; color: #211827; border: none;"
                                           " background: transparent;"));
    rr->addWidget(rr_title);
    rr_order_ = new QLabel(rr_card_);
    rr_order_->setObjectName(QStringLiteral("rrOrder"));
    rr_order_->setTextFormat(Qt::RichText);
    rr_order_->setWordWrap(true);
    rr_order_->setStyleSheet(QStringLiteral("font-size: 12px; color: #211827; border: none; background: transparent;"));
    rr->addWidget(rr_order_);
    rr_excluded_ = new QLabel(rr_card_);
    rr_excluded_->setObjectName(QStringLiteral("rrExcluded"));
    // Plain text for names, whereas the order label is rich text built by _rr_chain_html.
    rr_excluded_->setTextFormat(Qt::PlainText);
    rr_excluded_->setWordWrap(true);
    rr_excluded_->setStyleSheet(
        QStringLiteral("font-size: 11px; color: #67636D; border: none; background: transparent;"));
    rr_excluded_->hide();
    rr->addWidget(rr_excluded_);
    rr->addSpacing(6);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    const QString button_style = QStringLiteral(
        "QPushButton#rrActionButton { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px;"
        " padding: 10px 14px; font-weight: 600; color: #211827; min-width: 120px; }"
        " QPushButton#rrActionButton:hover { background: #F8F7FA; border: 1px solid #D8D2E0; }"
        " QPushButton#rrActionButton:pressed { background: #F5F4F7; }"
        " QPushButton#rrActionButton:disabled { color: #9CA3AF; background: #F8F7FA; }");
    reset_btn_ = new QPushButton(tr("Reset"), rr_card_);
    skip_btn_ = new QPushButton(tr("Skip"), rr_card_);
    for (QPushButton* button : {reset_btn_, skip_btn_}) {
        button->setObjectName(QStringLiteral("rrActionButton"));
        button->setStyleSheet(button_style);
        button->setMinimumWidth(120);
        button->setAutoDefault(false);
    }
    buttons->addWidget(reset_btn_);
    buttons->addStretch();
    buttons->addWidget(skip_btn_);
    rr->addLayout(buttons);
    inner->addWidget(rr_card_);

    connect(search_, &QLineEdit::textChanged, this, &ActivityPanel::_on_search_changed);
    connect(limit_box_, &QComboBox::currentIndexChanged, this, &ActivityPanel::_on_limit_changed);
    connect(reset_btn_, &QPushButton::clicked, this, &ActivityPanel::_reset_rr_clicked);
    connect(skip_btn_, &QPushButton::clicked, this, &ActivityPanel::_skip_rr_clicked);
}

// search_text_ only chooses the empty-list message, while search_key_ holds the UTF-8 bytes
// matched against the search pool. Clearing the matches and the scan count makes the next search
// start again from the first entry, and rebuild_pending_ rebuilds the rows even if the signature
// comes out the same.
void ActivityPanel::_on_search_changed(const QString& text)
{
    search_text_ = text.trimmed().toLower();
    search_key_ = core::to_lower(core::trim(text.toStdString()));
    search_matches_.clear();
    search_scanned_ = 0;
    rebuild_pending_ = true;
    refresh_now();
}

// Item data that is not a positive number falls back to DEFAULT_ACTIVITY_LIMIT. The search matches
// stay, since the limit only trims how many of them are shown.
void ActivityPanel::_on_limit_changed(int index)
{
    bool ok = false;
    const int value = limit_box_->itemData(index).toInt(&ok);
    limit_ = ok && value > 0 ? value : DEFAULT_ACTIVITY_LIMIT;
    rebuild_pending_ = true;
    refresh_now();
}

// Static, so it can run on a worker without the panel. For each entry poll reports, only its file
// offset, byte length and search text are kept. search_begin is relative to this batch's own
// string until _apply_log_batch shifts it; the text is cut at UINT32_MAX bytes and append copies
// the same count, so begin plus length stays inside the string.
ActivityPanel::LogBatch ActivityPanel::_read_log_batch(core::ActivityLogReader& reader)
{
    LogBatch batch;
    batch.reset = reader.poll([&batch](core::Json& entry, std::uint64_t offset, std::uint32_t length) {
        const std::string text = _entry_search_text(entry);
        const auto search_length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
        batch.entries.push_back({offset, batch.search.size(), length, search_length});
        batch.search.append(text, 0, search_length);
    });
    return batch;
}

// A reset batch drops everything held, search progress included. An empty store takes the batch
// whole, keeping any room the worker reserved; otherwise each search_begin is moved by the pool's
// current size, so a batch entry at 0 joining a 1000-byte pool lands at 1000.
void ActivityPanel::_apply_log_batch(LogBatch&& batch)
{
    if (batch.reset) {
        entries_.clear();
        search_pool_.clear();
        search_matches_.clear();
        search_scanned_ = 0;
        // A value no index can equal, so the next refresh reads the newest entry again even if its
        // index matches an old one.
        signature_index_ = static_cast<std::size_t>(-1);
    }
    if (entries_.empty()) {
        entries_ = std::move(batch.entries);
        search_pool_ = std::move(batch.search);
        return;
    }
    const std::uint64_t shift = search_pool_.size();
    // Growth by doubling: an exact reserve on every small append would copy the whole store
    // each time. (Capacity not yet written costs no memory.)
    if (batch.entries.size() > entries_.capacity() - entries_.size()) {
        entries_.reserve(std::max(entries_.size() + batch.entries.size(), entries_.size() * 2));
    }
    if (batch.search.size() > search_pool_.capacity() - search_pool_.size()) {
        search_pool_.reserve(std::max(search_pool_.size() + batch.search.size(), search_pool_.size() * 2));
    }
    for (StoredEntry& stored : batch.entries) {
        stored.search_begin += shift;
        entries_.push_back(stored);
    }
    search_pool_.append(batch.search);
}

// Returns true when the store is up to date for this refresh, and false while a background read
// runs, which refresh_now shows as "Loading…".
bool ActivityPanel::_poll_log()
{
    if (background_read_ != nullptr) {
        return false; // the reader belongs to the background read until it is done
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(reader_->path(), ec);
    // When the file has shrunk below the reader's offset its whole size counts (offset 5000, size
    // 4000 gives 4000); when the size cannot be read the backlog is 0 and the read happens here.
    const std::uint64_t backlog = ec ? 0 : (size >= reader_->offset() ? size - reader_->offset() : size);
    if (backlog < BACKGROUND_READ_BYTES) {
        _apply_log_batch(_read_log_batch(*reader_));
        return true;
    }
    // A long log (the first read, or a log that was replaced) is read away from the GUI thread;
    // only what is appended afterwards is read here.
    background_read_ = new QFutureWatcher<LogBatch>(this);
    connect(background_read_, &QFutureWatcher<LogBatch>::finished, this, [this]() {
        // Taken, not copied: a copy of the whole store here would cost the GUI thread a
        // moment and leave no room for appends.
        LogBatch batch = background_read_->future().takeResult();
        background_read_->deleteLater();
        background_read_ = nullptr;
        _apply_log_batch(std::move(batch));
        // Rows are rebuilt once the batch lands, whatever the signature says.
        rebuild_pending_ = true;
        refresh_now();
    });
    core::ActivityLogReader* reader = reader_.get();
    background_read_->setFuture(QtConcurrent::run([reader]() {
        LogBatch batch = _read_log_batch(*reader);
        // Room for what is appended later, made here rather than on the GUI thread when the
        // first append finds the store full. (Room not yet written costs no memory.)
        if (batch.entries.capacity() - batch.entries.size() < batch.entries.size() / 8) {
            // With less than an eighth spare, room for a quarter more is reserved: 8000 entries
            // become a capacity of 10000.
            batch.entries.reserve(batch.entries.size() + batch.entries.size() / 4);
        }
        if (batch.search.capacity() - batch.search.size() < batch.search.size() / 8) {
            batch.search.reserve(batch.search.size() + batch.search.size() / 4);
        }
#if defined(__GLIBC__)
        // Every line was parsed here; hand the memory those parses freed back to the system
        // (the allocator keeps it otherwise, between the entries that stay).
        malloc_trim(0);
#endif
        return batch;
    }));
    return false;
}

// at() checks the index, and an entry that no longer parses throws; refresh_now catches both as
// std::exception and shows the failure text.
core::Json ActivityPanel::_entry_at(std::size_t index) const
{
    const StoredEntry& stored = entries_.at(index);
    core::Json entry = reader_->read_entry_at(stored.offset, stored.length);
    if (entry.is_discarded()) {
        throw std::runtime_error("activity entry could not be read back");
    }
    return entry;
}

// Without a search: the last limit_ entries in log order, oldest first, so 120 entries and limit
// 50 give 70 to 119. With one, matches found so far stay in search_matches_, only entries from
// search_scanned_ on are searched, and the last limit_ matches are returned.
std::vector<std::size_t> ActivityPanel::_matching_indices()
{
    const auto limit = static_cast<std::size_t>(std::max(limit_, 1));
    std::vector<std::size_t> result;
    if (search_key_.empty()) {
        const std::size_t first = entries_.size() > limit ? entries_.size() - limit : 0;
        for (std::size_t i = first; i < entries_.size(); ++i) {
            result.push_back(i);
        }
        return result;
    }
    // Only entries appended since the last look are searched again: one pass over their
    // search texts, which lie one after the other in the pool.
    const std::size_t count = entries_.size();
    const std::size_t key_length = search_key_.size();
    const char* pool = search_pool_.data();
    // The texts lie back to back with no separator, so one memmem call scans the rest of the pool,
    // and a hit may fall across two texts.
    std::size_t from = search_scanned_ < count ? entries_[search_scanned_].search_begin : search_pool_.size();
    while (search_scanned_ < count && from + key_length <= search_pool_.size()) {
        const void* hit = ::memmem(pool + from, search_pool_.size() - from, search_key_.data(), key_length);
        if (hit == nullptr) {
            break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - pool);
        // The entry whose text holds the hit: the last one starting at or before it.
        const auto holder = std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(search_scanned_),
                                             entries_.end(), at, [](std::size_t position, const StoredEntry& e) {
                                                 return position < e.search_begin;
                                             });
        // upper_bound gives the first entry starting after the hit: with texts starting at 0, 10
        // and 25, a hit at 12 finds the entry at 25, so the holder is index 1.
        const auto index = static_cast<std::size_t>(holder - entries_.begin()) - 1;
        const StoredEntry& stored = entries_[index];
        // With those texts, a hit at 22 for a 5-byte key ends at 27, past 25 where the text of
        // index 1 ends, so it is no match.
        if (at + key_length <= stored.search_begin + stored.search_length) {
            search_matches_.push_back(index);
            // After a match the search moves to the next entry's text, so an entry with several
            // hits is listed once.
            search_scanned_ = index + 1;
            from = search_scanned_ < count ? entries_[search_scanned_].search_begin : search_pool_.size();
        } else {
            // The hit runs on into the next entry's text: look further on.
            search_scanned_ = index;
            from = at + 1;
        }
    }
    // No hit in the rest of the pool, so every entry up to count has been looked at.
    search_scanned_ = count;
    const std::size_t first = search_matches_.size() > limit ? search_matches_.size() - limit : 0;
    result.assign(search_matches_.begin() + static_cast<std::ptrdiff_t>(first), search_matches_.end());
    return result;
}

// The stamp is the local time of this refresh; in test mode the subtitle says so.
void ActivityPanel::_set_subtitle(std::size_t count)
{
    const QString base = tr("Showing latest %1 activity items").arg(count);
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    subtitle_->setText(dry_run() ? tr("%1 · Test mode · refreshed %2").arg(base, stamp)
                                 : tr("%1 · refreshed %2").arg(base, stamp));
}

void ActivityPanel::refresh_now()
{
    // A call made while one is still running returns at once.
    if (refreshing_) {
        return;
    }
    refreshing_ = true;
    try {
        // The rotation card is refreshed first, so it stays current while the log is still
        // loading.
        _refresh_rr_panel();
        if (!_poll_log()) {
            subtitle_->setText(tr("Loading…"));
            refreshing_ = false;
            return;
        }

        QScrollBar* bar = scroll_->verticalScrollBar();
        const bool at_top = bar->value() <= 0;
        const bool at_bottom = bar->value() >= std::max(0, bar->maximum() - 4);
        // While the reader is scrolled to the middle, rows are left alone and only the subtitle
        // changes, here with the smaller of the stored count and the limit; the 4-pixel margin
        // counts nearly at the bottom as the bottom.
        if (!at_top && !at_bottom) {
            _set_subtitle(std::min(entries_.size(), static_cast<std::size_t>(std::max(limit_, 1))));
            refreshing_ = false;
            return;
        }

        const std::vector<std::size_t> indices = _matching_indices();
        QString signature;
        if (!indices.empty()) {
            // The newest entry is read from the file only when its index changes, and its
            // message_id|ts is cached in signature_head_; adding the row count makes a new newest
            // entry or a different count give a different signature.
            if (indices.back() != signature_index_) {
                const core::Json newest = _entry_at(indices.back());
                signature_head_ = QStringLiteral("%1|%2").arg(_value_text(newest.value("message_id", core::Json())),
                                                              _value_text(newest.value("ts", core::Json())));
                signature_index_ = indices.back();
            }
            signature = QStringLiteral("%1|%2").arg(signature_head_).arg(indices.size());
        }
        const bool rebuild = rebuild_pending_ || signature != signature_;
        signature_ = signature;
        rebuild_pending_ = false;
        _set_subtitle(indices.size());
        if (rebuild) {
            _rebuild_list(indices);
            // Keep the reader's place once the new rows are laid out.
            QPointer<QScrollBar> guard(bar);
            // Rows are newest first, so the top means 0 and the bottom the new maximum. It is set
            // now and again after the event loop runs, once the new rows are laid out; the
            // QPointer skips that call if the scroll bar is gone.
            const auto restore = [guard, at_top]() {
                if (guard) {
                    guard->setValue(at_top ? 0 : guard->maximum());
                }
            };
            restore();
            QTimer::singleShot(0, this, restore);
        }
    } catch (const std::exception&) {
        // Any failure in reading or building shows the error text, and refreshing_ is cleared
        // below either way.
        _show_failure();
    }
    refreshing_ = false;
}

void ActivityPanel::_rebuild_list(const std::vector<std::size_t>& indices)
{
    ++rebuild_count_;
    clear_layout(list_layout_);
    if (indices.empty()) {
        auto* label = new SubtleLabel(search_text_.isEmpty() ? tr("No recent activity") : tr("No matching activity"),
                                      list_host_);
        label->setObjectName(QStringLiteral("activityEmpty"));
        list_layout_->addWidget(label);
    } else {
        // The tooltip for held rows is worked out at most once per rebuild, at the first held
        // entry; it is then passed to every row built after, and rows before it get an empty text.
        QString held_tip;
        bool held_tip_ready = false;
        // Walked backwards so the newest entry becomes the first row.
        for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
            const core::Json entry = _entry_at(*it);
            if (_is_held_entry(entry) && !held_tip_ready) {
                held_tip = _next_available_people_tooltip(cfg_, *clock_);
                held_tip_ready = true;
            }
            list_layout_->addWidget(new ClickableActivityRow(
                entry, [this](const core::Json& e) { _show_entry_dialog(e); }, held_tip, list_host_));
        }
    }
    // The stretch keeps a short list at the top of the scroll area.
    list_layout_->addStretch();
}

// Clearing the signature and setting rebuild_pending_ makes the next successful refresh rebuild
// the rows over the error text.
void ActivityPanel::_show_failure()
{
    clear_layout(list_layout_);
    signature_.clear();
    rebuild_pending_ = true;
    subtitle_->setText(tr("Activity unavailable"));
    auto* label = new QLabel(tr("Unable to load activity"), list_host_);
    label->setObjectName(QStringLiteral("activityError"));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size: 12px; color: #991B1B;"));
    list_layout_->addWidget(label);
    list_layout_->addStretch();
}

void ActivityPanel::_show_entry_dialog(const core::Json& entry)
{
    // Modal, with the panel's current config; its event loop keeps the refresh timer running.
    ActivityDetailDialog dialog(entry, cfg_, this);
    dialog.exec();
}

void ActivityPanel::_set_rr_card_style(bool flashed)
{
    flashed_ = flashed;
    rr_card_->setStyleSheet(
        flashed ? QStringLiteral("QFrame#rrCard { background: #F5F4F7; border: 1px solid #8B5CF6; border-radius: 14px; }")
                : QStringLiteral("QFrame#rrCard { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 14px; }"));
}

void ActivityPanel::_flash_rr_panel()
{
    // Restarting the timer makes a second flash extend the first rather than be cut short by it.
    _set_rr_card_style(true);
    flash_timer_->stop();
    flash_timer_->start(RR_FLASH_MS);
}

// Returns whether rr_fields_ holds fields for this mode. They are reused while the state file's
// identity equals the one stored with them; a missing or small file is read here, a larger one on
// a worker, while the fields already known for this mode are shown. After a mode switch with
// nothing read for the new mode it returns false and the card shows "Loading…".
bool ActivityPanel::_rr_fields_current(bool mode)
{
    const bool known = rr_fields_.has_value() && rr_fields_mode_ == mode;
    if (rr_read_ != nullptr) {
        return known; // the file's newer fields are on their way
    }
    const auto path = core::state_path(mode);
    const core::FileIdentity now = core::file_identity(path);
    if (known && now == rr_fields_->file) {
        return true;
    }
    ++state_reads_;
    if (!now.exists || now.size <= BACKGROUND_STATE_BYTES) {
        rr_fields_ = core::read_rotation_fields(path);
        rr_fields_mode_ = mode;
        return true;
    }
    // A large state is read away from the GUI thread; the card shows what it knew meanwhile.
    rr_read_ = new QFutureWatcher<core::RotationFields>(this);
    // The result is tagged with the mode it was read for even if the config has switched since;
    // the next refresh then sees a mismatch and reads again. The handler runs from the event loop,
    // so it catches its own exceptions.
    connect(rr_read_, &QFutureWatcher<core::RotationFields>::finished, this, [this, mode]() {
        rr_fields_ = rr_read_->result();
        rr_fields_mode_ = mode;
        rr_read_->deleteLater();
        rr_read_ = nullptr;
        try {
            _refresh_rr_panel();
        } catch (const std::exception&) {
            _show_failure();
        }
    });
    rr_read_->setFuture(QtConcurrent::run([path]() { return core::read_rotation_fields(path); }));
    return known;
}

void ActivityPanel::_refresh_rr_panel()
{
    const bool mode = dry_run();
    if (!_rr_fields_current(mode)) {
        rr_order_->setText(tr("Order: Loading…"));
        reset_btn_->setEnabled(false);
        skip_btn_->setEnabled(false);
        rr_excluded_->hide();
        return;
    }
    // The snapshot gives the pool, the next person, the stored pointer and those excluded, worked
    // out from the config and state with the clock.
    const RrSnapshot snap = _rr_snapshot(cfg_, _rotation_state(*rr_fields_), *clock_);
    // The card flashes when the next person changes, but not when the first one becomes known; an
    // empty next leaves last_next_pid_ as it was.
    if (!snap.next_pid.empty() && snap.next_pid != last_next_pid_) {
        if (!last_next_pid_.empty()) {
            _flash_rr_panel();
        }
        last_next_pid_ = snap.next_pid;
    }
    if (snap.pool.empty()) {
        rr_order_->setText(tr("Order: No one is currently eligible for general rotation."));
        reset_btn_->setEnabled(false);
        skip_btn_->setEnabled(false);
    } else {
        rr_order_->setText(tr("Order: %1").arg(_rr_chain_html(cfg_, snap.pool, snap.next_pid)));
        // Both buttons stay off while a write runs, and Skip also during its pause.
        reset_btn_->setEnabled(rr_write_ == nullptr);
        skip_btn_->setEnabled(rr_write_ == nullptr && !skip_paused_);
    }
    if (!snap.excluded_ids.empty()) {
        const core::ConfigView view(cfg_);
        QStringList names;
        for (const std::string& id : snap.excluded_ids) {
            const core::Json* person = view.person(id);
            // An id missing from the config is shown as it is.
            names.append(qs(person ? core::person_name(id, *person) : id));
        }
        rr_excluded_->setText(tr("Excluded from general RR: %1").arg(names.join(QStringLiteral(", "))));
        rr_excluded_->show();
    } else {
        rr_excluded_->hide();
    }
}

void ActivityPanel::_change_rotation(RotationAction action)
{
    // One write at a time: a click during a write does nothing.
    if (rr_write_ != nullptr) {
        return;
    }
    const bool mode = dry_run();
    // The worker gets copies: the panel may change its configuration, or be gone, before the
    // write is done.
    auto write = [action, mode, cfg = cfg_, clock = clock_, state_file = core::state_path(mode),
                  log_file = reader_->path()]() {
        RotationWrite result;
        RrSnapshot before;
        long long new_ptr = 0;
        std::string next_after;
        result.outcome = core::write_state_from_panel(
            state_file,
            [&](core::Json& state) {
                before = _rr_snapshot(cfg, state, *clock);
                if (action == RotationAction::Skip) {
                    if (before.pool.empty()) {
                        return false;
                    }
                    // From the stored pointer, not from the person shown as next.
                    const auto n = static_cast<long long>(before.pool.size());
                    // Reset keeps new_ptr at 0 and names the pool's first person. Skip steps the
                    // stored pointer and wraps it into the pool, from a negative value too: ptr 1
                    // in a pool of 5 gives 2, and ptr 4 gives 0.
                    new_ptr = (((before.ptr + 1) % n) + n) % n;
                }
                next_after = before.pool.empty() ? std::string() : before.pool[static_cast<std::size_t>(new_ptr)];
                state["ptr"] = new_ptr;
                state["rr_next_general"] = next_after;
                core::mark_panel_rotation_change(state);
                return true;
            },
            &result.error);
        // A failure without a message gets one, so the error dialog is not blank.
        if (result.outcome == core::PanelWrite::Failed && result.error.empty()) {
            result.error = "the state file could not be written";
        }
        if (result.outcome == core::PanelWrite::Written) {
            // Logged with the write itself, so the record stays even if the panel is closed
            // meanwhile.
            try {
                // The entry goes to the same log file the reader polls, so it can show as a row
                // after a later refresh.
                core::append_log_entry(
                    core::build_manual_action_entry(action == RotationAction::Reset ? "reset_rotation" : "skip_rotation",
                                                    mode, before.ptr, new_ptr, before.next_pid, next_after,
                                                    before.pool, core::now_epoch_seconds()),
                    log_file);
            } catch (const std::exception&) {
                // Log writes never fail an action.
            }
        }
        return result;
    };

    // The buttons go off at once; the finished handler clears rr_write_ before _rotation_changed,
    // so its refresh can turn them back on.
    rr_write_ = new QFutureWatcher<RotationWrite>(this);
    connect(rr_write_, &QFutureWatcher<RotationWrite>::finished, this, [this, action]() {
        const RotationWrite result = rr_write_->result();
        rr_write_->deleteLater();
        rr_write_ = nullptr;
        _rotation_changed(action, result);
    });
    reset_btn_->setEnabled(false);
    skip_btn_->setEnabled(false);
    rr_write_->setFuture(QtConcurrent::run(std::move(write)));
}

void ActivityPanel::_rotation_changed(RotationAction action, const RotationWrite& result)
{
    // A failed skip ends the pause at once; otherwise Skip stays off for SKIP_DISABLE_MS.
    if (action == RotationAction::Skip) {
        if (result.outcome == core::PanelWrite::Failed) {
            skip_paused_ = false;
        } else {
            // Written, or nobody to skip to: "Skip" comes back after its pause either way.
            QTimer::singleShot(SKIP_DISABLE_MS, this, [this]() {
                skip_paused_ = false;
                // The card decides whether "Skip" may be used at all (an empty pool disables it).
                try {
                    _refresh_rr_panel();
                } catch (const std::exception&) {
                    skip_btn_->setEnabled(rr_write_ == nullptr);
                }
            });
        }
    }
    // The buttons come back as the card says (and usable, when the card cannot be worked out).
    try {
        _refresh_rr_panel();
    } catch (const std::exception&) {
        reset_btn_->setEnabled(true);
        skip_btn_->setEnabled(!skip_paused_);
    }
    // Written flashes the card and refreshes to pick up the logged action, Cancelled shows
    // nothing, and Failed reports the error through prompts_.
    switch (result.outcome) {
    case core::PanelWrite::Written:
        _flash_rr_panel();
        refresh_now();
        break;
    case core::PanelWrite::Cancelled:
        break;
    case core::PanelWrite::Failed:
        prompts_->show_critical(this, tr("Error"),
                                (action == RotationAction::Reset ? tr("Failed to reset rotation:\n%1")
                                                                 : tr("Failed to skip rotation:\n%1"))
                                    .arg(qs(result.error)));
        break;
    }
}

void ActivityPanel::_reset_rr_clicked()
{
    if (rr_write_ != nullptr) {
        return;
    }
    const QString question = tr("Reset round robin to the beginning of the current active pool?\n\n"
                                "This will:\n"
                                "• Rebuild the pool\n"
                                "• Set pointer to 0\n"
                                "• Set next to first person\n\n"
                                "Continue?");
    // Nothing changes unless the user confirms.
    if (!prompts_->ask_yes_no(this, tr("Reset rotation"), question)) {
        return;
    }
    _change_rotation(RotationAction::Reset);
}

void ActivityPanel::_skip_rr_clicked()
{
    if (rr_write_ != nullptr) {
        return;
    }
    // Skip asks no question. The pause starts before the write, so refreshes during and after it
    // keep Skip off until _rotation_changed ends it.
    skip_paused_ = true;
    _change_rotation(RotationAction::Skip);
}

} // namespace gui
