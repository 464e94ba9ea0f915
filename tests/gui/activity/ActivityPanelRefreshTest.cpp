// Measures what an idle refresh of the activity panel costs once a large log has been read:
// the panel must only look for appended bytes, never read or parse the whole file again.

#include "core/JsonIo.h"
#include "core/RoutingState.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/Prompts.h"
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int LOG_LINES = 200000;

class NoPrompts final : public gui::Prompts
{
public:
    int ask(QWidget*, const gui::PromptSpec&) override { return -1; }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    void show_critical(QWidget*, const QString&, const QString&) override {}
    void show_warning(QWidget*, const QString&, const QString&) override {}
    void show_information(QWidget*, const QString&, const QString&) override {}
};

void write_large_log(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    const char* rules[] = {"RR", "CC_DIRECT", "SPECIAL_RR:Billing", "FILTER:Junk", "NO_EFFECTIVE_ACTIVE_USERS"};
    for (int i = 0; i < LOG_LINES; ++i) {
        const std::string id = "AAMkAGI2" + std::to_string(i);
        const Json entry = {{"ts", 1700000000 + i},
                            {"message_id", id},
                            {"conversationId", "conv-" + std::to_string(i / 3)},
                            {"from", {{"emailAddress", {{"address", "forms@site.example"}}}}},
                            {"display_sender", "customer" + std::to_string(i % 977) + "@example.com"},
                            {"original_sender", "forms@site.example"},
                            {"extracted_sender", "customer" + std::to_string(i % 977) + "@example.com"},
                            {"subject", "[🔴 Ann] Order " + std::to_string(i) + " – delivery question"},
                            {"summary", "Assigned to Ann by general rotation"},
                            {"matched_rule", rules[i % 5]},
                            {"special_rule", ""},
                            {"special_keyword", ""},
                            {"return_to_rotation", false},
                            {"assignee", "Ann"},
                            {"forward_to", nullptr},
                            {"action_warnings", Json::array()},
                            {"dry_run", false},
                            {"ptr_before", i % 3},
                            {"ptr_after", (i + 1) % 3}};
        out << core::dump_utf8(entry, -1) << '\n';
        if (i % 1000 == 0) {
            out << "{\"ts\":1700000000,\"ui_action\":true,\"action\":\"skip_rotation\"}" << '\n';
        }
    }
}

// CPU time of this thread in microseconds: the machine may be busy with other work, and the
// figure that matters is what the refresh itself costs.
double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

class ActivityPanelRefreshTest final : public QObject
{
    Q_OBJECT
private slots:
    void idleRefreshOfALargeLogIsCheap()
    {
        support::TempDir dir;
        support::ScopedEnv env("SORVANTA_DATA_DIR", dir.path().string());
        const fs::path log = dir.path() / "logs" / "sorvanta.log.jsonl";
        write_large_log(log);
        const Json cfg = {{"people",
                           {{"ann", {{"name", "Ann"}, {"dot", "🔴"}, {"availability", "active"}}},
                            {"bo", {{"name", "Bo"}, {"dot", "🔵"}, {"availability", "active"}}}}},
                          {"rules", Json::array()}};

        // A routing state of a busy team beside the log: the card must not read it at every refresh.
        {
            std::string text = "{\"schema_version\": 1, \"active\": null, \"ptr\": 1, \"rr_next_general\": \"bo\", \"sticky\": {";
            for (int i = 0; i < 150000; ++i) {
                text += (i ? ", " : "") + std::string("\"thread:AAQkAGI2TG93AAA") + std::to_string(i)
                    + "\": {\"assignee\": \"ann\", \"ts\": 1765000000.25}";
            }
            text += "}}";
            QVERIFY(core::save_state(*core::parse_json(text).value, dir.path() / "state.json"));
        }

        const long rss_before = resident_kib();
        QElapsedTimer first;
        first.start();
        gui::ActivityPanel panel(cfg, 15, 3600 * 1000, std::make_shared<NoPrompts>());
        const qint64 construct_ms = first.elapsed();
        // The long log is read in the background; the window stays usable meanwhile.
        QVERIFY(panel.is_loading());
        QCOMPARE(panel.subtitle_label()->text(), QStringLiteral("Loading…"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel.is_loading() && !panel.is_loading_rotation(), 240000);
        const qint64 first_ms = first.elapsed();
        QCOMPARE(panel.entry_count(), std::size_t(LOG_LINES));
        const int builds = panel.rebuild_count();

        // Several rounds; the best round's median keeps a busy machine from deciding the figure.
        double best_median_us = 1e12;
        double best_p95_us = 1e12;
        double best_cpu_median_us = 1e12;
        for (int round = 0; round < 5; ++round) {
            std::vector<double> samples;
            std::vector<double> cpu;
            for (int i = 0; i < 60; ++i) {
                QElapsedTimer t;
                const double c0 = thread_cpu_us();
                t.start();
                panel.refresh_now();
                samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
                cpu.push_back(thread_cpu_us() - c0);
            }
            std::sort(samples.begin(), samples.end());
            std::sort(cpu.begin(), cpu.end());
            best_cpu_median_us = std::min(best_cpu_median_us, cpu[cpu.size() / 2]);
            best_median_us = std::min(best_median_us, samples[samples.size() / 2]);
            best_p95_us = std::min(best_p95_us, samples[samples.size() * 95 / 100]);
        }
        QCOMPARE(panel.rebuild_count(), builds);
        QCOMPARE(panel.state_reads(), 1);
        const long rss_loaded = resident_kib();

        // A search keystroke looks through every entry's search text.
        double keystroke_us = 0;
        double keystroke_cpu_us = 0;
        for (const char* text : {"customer12", "customer977", "order 1999", "zzz-nothing"}) {
            QElapsedTimer t;
            const double c0 = thread_cpu_us();
            t.start();
            panel.search_field()->setText(QString::fromLatin1(text));
            keystroke_us = std::max(keystroke_us, static_cast<double>(t.nsecsElapsed()) / 1000.0);
            keystroke_cpu_us = std::max(keystroke_cpu_us, thread_cpu_us() - c0);
        }
        panel.search_field()->clear();
        const int builds_after_search = panel.rebuild_count();

        // One appended entry costs little more than an idle refresh.
        {
            std::ofstream out(log, std::ios::app | std::ios::binary);
            out << core::dump_utf8(Json{{"ts", 1800000000}, {"message_id", "new"}, {"matched_rule", "RR"}}, -1)
                << '\n';
        }
        QElapsedTimer appended;
        const double appended_cpu0 = thread_cpu_us();
        appended.start();
        panel.refresh_now();
        const double appended_us = static_cast<double>(appended.nsecsElapsed()) / 1000.0;
        const double appended_cpu_us = thread_cpu_us() - appended_cpu0;
        QCOMPARE(panel.entry_count(), std::size_t(LOG_LINES + 1));
        QCOMPARE(panel.rebuild_count(), builds_after_search + 1);

        qInfo("log: %d lines, %lld bytes; panel built in %lld ms, first read done in the background after %lld ms;"
              " memory +%ld KiB",
              LOG_LINES, static_cast<long long>(fs::file_size(log)), static_cast<long long>(construct_ms),
              static_cast<long long>(first_ms), rss_loaded - rss_before);
        qInfo("search keystroke over %zu entries, rows rebuilt (slowest of four): %.0f us (cpu %.0f us)",
              panel.entry_count(), keystroke_us, keystroke_cpu_us);
        qInfo("idle refresh: median %.0f us (cpu %.0f us), p95 %.0f us; refresh with one new entry (row rebuild)"
              " %.0f us (cpu %.0f us)",
              best_median_us, best_cpu_median_us, best_p95_us, appended_us, appended_cpu_us);
    }
};

QTEST_MAIN(ActivityPanelRefreshTest)
#include "ActivityPanelRefreshTest.moc"
