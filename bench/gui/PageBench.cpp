// Pages with long lists: a filter rule with 1,000 trigger phrases (drawn, and one phrase
// added through the real save path) and the Sticky page with 1,000 exclusions.

#include "core/ConfigStore.h"
#include "core/JsonIo.h"
#include "gui/Style.h"
#include "gui/pages/FilterView.h"
#include "gui/pages/StickyView.h"
#include "gui/widgets/ChipEditor.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// A data directory of its own with config.json, and the host's save path over it.
class BenchData
{
public:
    explicit BenchData(const core::Json& cfg)
        : dir_(std::filesystem::temp_directory_path() / ("sorvanta-page-bench-" + core::random_hex(8)))
    {
        std::filesystem::create_directories(dir_);
        ::setenv("SORVANTA_DATA_DIR", dir_.c_str(), 1);
        core::save_config(cfg, dir_ / "config.json");
    }
    ~BenchData()
    {
        ::unsetenv("SORVANTA_DATA_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    BenchData(const BenchData&) = delete;
    BenchData& operator=(const BenchData&) = delete;

    core::Json stored() const { return core::load_config(dir_ / "config.json"); }
    gui::ApplyChange apply_change() const
    {
        const auto path = dir_ / "config.json";
        return [path](const gui::ConfigChange& change) {
            core::Json cfg = core::load_config(path);
            change(cfg);
            core::save_config(cfg, path);
            return true;
        };
    }

private:
    std::filesystem::path dir_;
};

// The main window's frame around a page: the panel's style sheet, a fixed size and the
// scroll area the pages live in.
struct Frame
{
    Frame()
    {
        window.setStyleSheet(gui::style::window_style_sheet());
        window.resize(980, 1000);
        auto* outer = new QVBoxLayout(&window);
        auto* scroll = new QScrollArea(&window);
        scroll->setWidgetResizable(true);
        outer->addWidget(scroll);
        auto* inner = new QWidget;
        layout = new QVBoxLayout(inner);
        scroll->setWidget(inner);
    }
    QWidget window;
    QVBoxLayout* layout = nullptr;
};

core::Json config_with(const core::Json& rules, int exclusions)
{
    core::Json cfg = {{"shared_inbox", "team@shop.example"},
                      {"people", {{"ann", {{"name", "Ann"}, {"email", "ann@shop.example"}}}}},
                      {"rules", rules},
                      {"sticky_ignore", core::Json::array()}};
    for (int i = 0; i < exclusions; ++i) {
        cfg["sticky_ignore"].push_back("automated-sender-" + std::to_string(i) + "@bulk.example");
    }
    return cfg;
}

core::Json filter_rules(int phrases)
{
    core::Json rule = {{"type", "filter"}, {"name", "Big"}, {"enabled", true}, {"phrases", core::Json::array()}};
    for (int i = 0; i < phrases; ++i) {
        rule["phrases"].push_back("trigger phrase number " + std::to_string(i));
    }
    return core::Json::array({rule, {{"type", "round_robin"}}});
}

void draw(QWidget& window)
{
    window.show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(window.grab());
}

void BM_FilterEditor1000Phrases_Draw(benchmark::State& state)
{
    BenchData data(config_with(filter_rules(1000), 0));
    const core::Json cfg = data.stored();
    for (auto _ : state) {
        Frame frame;
        auto* view = new gui::FilterView(cfg, data.apply_change(), nullptr);
        frame.layout->addWidget(view);
        draw(frame.window);
        state.PauseTiming();
        frame.window.hide();
        delete view;
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FilterEditor1000Phrases_Draw)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same page until every chip of the long list exists (the editor builds the chips after
// its first screenful in batches, in later turns of the event loop) and is drawn.
void BM_FilterEditor1000Phrases_AllChips(benchmark::State& state)
{
    BenchData data(config_with(filter_rules(1000), 0));
    const core::Json cfg = data.stored();
    for (auto _ : state) {
        Frame frame;
        auto* view = new gui::FilterView(cfg, data.apply_change(), nullptr);
        frame.layout->addWidget(view);
        frame.window.show();
        auto* editor = view->findChild<gui::ChipEditor*>(QStringLiteral("filterPhrases"));
        while (editor->pending_chips() > 0) {
            QApplication::processEvents();
        }
        draw(frame.window);
        state.PauseTiming();
        frame.window.hide();
        delete view;
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FilterEditor1000Phrases_AllChips)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FilterEditor1000Phrases_AddOne(benchmark::State& state)
{
    BenchData data(config_with(filter_rules(1000), 0));
    Frame frame;
    auto* view = new gui::FilterView(data.stored(), data.apply_change(), nullptr);
    frame.layout->addWidget(view);
    draw(frame.window);
    auto* editor = view->findChild<gui::ChipEditor*>(QStringLiteral("filterPhrases"));
    while (editor->pending_chips() > 0) { // every chip built before the first add
        QApplication::processEvents();
    }
    int n = 0;
    for (auto _ : state) {
        editor->input()->setText(QStringLiteral("added phrase %1").arg(++n));
        editor->add_from_input();
        draw(frame.window);
        state.PauseTiming();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FilterEditor1000Phrases_AddOne)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StickyPage1000Exclusions_Build(benchmark::State& state)
{
    BenchData data(config_with(core::Json::array({{{"type", "round_robin"}}}), 1000));
    const core::Json cfg = data.stored();
    for (auto _ : state) {
        Frame frame;
        auto* view = new gui::StickyView(cfg, data.apply_change(), nullptr);
        frame.layout->addWidget(view);
        draw(frame.window);
        state.PauseTiming();
        frame.window.hide();
        delete view;
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StickyPage1000Exclusions_Build)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
