// The People and Special pages with 60 people and a special rule of 2,000 keywords: an idle
// clock tick, adding a keyword, and a full redraw of the People page.

#include "core/ConfigStore.h"
#include "core/JsonIo.h"
#include "gui/Prompts.h"
#include "gui/pages/PeopleView.h"
#include "gui/pages/SpecialView.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/SlidingToggleSwitch.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

core::Json big_config()
{
    core::Json cfg = core::Json::object();
    cfg["shared_inbox"] = "team@example.com";
    cfg["master_control"] = core::Json{{"enabled", false}};
    cfg["people"] = core::Json::object();
    for (int i = 0; i < 60; ++i) {
        const std::string id = "person_" + std::to_string(i);
        cfg["people"][id] = core::Json{{"name", "Person " + std::to_string(i)},
                                       {"email", id + "@example.com"},
                                       {"active", i % 3 != 2},
                                       {"availability", i % 3 == 0 ? "active" : i % 3 == 1 ? "available" : "off"},
                                       {"dot", "\U0001F534"},
                                       {"auto_hours_enabled", i % 4 == 0},
                                       {"work_hours", core::Json{{"days", core::Json::array({"mon", "tue", "wed"})},
                                                                 {"start", "09:00"},
                                                                 {"end", "17:30"}}}};
    }
    core::Json keywords = core::Json::array();
    for (int i = 0; i < 2000; ++i) {
        keywords.push_back("keyword " + std::to_string(i));
    }
    cfg["rules"] = core::Json::array();
    cfg["rules"].push_back(core::Json{{"type", "special"},
                                      {"name", "Big"},
                                      {"enabled", true},
                                      {"keywords", keywords},
                                      {"route_mode", "single"},
                                      {"target", "person_0"},
                                      {"target_group", core::Json::array()},
                                      {"special_only_members", core::Json::array()}});
    cfg["rules"].push_back(core::Json{{"type", "round_robin"}});
    return cfg;
}

struct Data
{
    Data()
    {
        qputenv("SORVANTA_DATA_DIR", dir.path().toUtf8());
        core::save_config(big_config(), core::config_path());
    }
    QTemporaryDir dir;
};

gui::ApplyChange store_save_path()
{
    return [](const gui::ConfigChange& change) {
        try {
            core::Json cfg = core::load_config();
            change(cfg);
            core::save_config(cfg);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
}

void BM_PeopleIdleTick(benchmark::State& state)
{
    Data data;
    gui::PeopleView view(core::load_config(), store_save_path());
    view.resize(1100, 900);
    view.show();
    view.tick();
    const int before = view.rebuild_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(view.tick());
    }
    state.counters["rebuilds"] = view.rebuild_count() - before;
}
BENCHMARK(BM_PeopleIdleTick)->Unit(benchmark::kMillisecond);

void BM_PeopleRebuild(benchmark::State& state)
{
    Data data;
    gui::PeopleView view(core::load_config(), store_save_path());
    view.resize(1100, 900);
    view.show();
    for (auto _ : state) {
        // A save that changes nothing still redraws the whole page (the host's full path).
        view.apply_and_refresh([](core::Json&) {});
        QApplication::processEvents();
    }
}
BENCHMARK(BM_PeopleRebuild)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PeopleRedrawOnly(benchmark::State& state)
{
    Data data;
    // A host that refuses every save: the page is drawn again from what it holds, nothing is read.
    gui::PeopleView view(core::load_config(), [](const gui::ConfigChange&) { return false; });
    view.resize(1100, 900);
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        view.apply_and_refresh([](core::Json&) {});
        if (state.range(0) != 0) {
            QApplication::processEvents();
        }
    }
}
BENCHMARK(BM_PeopleRedrawOnly)->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(0)->Arg(1);

void BM_SpecialIdleTick(benchmark::State& state)
{
    Data data;
    gui::SpecialView view(core::load_config(), store_save_path(), [](const QString&) {});
    view.resize(1100, 900);
    view.show();
    view.tick();
    const int before = view.rebuild_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(view.tick());
    }
    state.counters["rebuilds"] = view.rebuild_count() - before;
}
BENCHMARK(BM_SpecialIdleTick)->Unit(benchmark::kMillisecond);

void BM_SpecialAddKeyword(benchmark::State& state)
{
    Data data;
    gui::SpecialView view(core::load_config(), store_save_path(), [](const QString&) {});
    view.resize(1100, 900);
    view.show();
    QApplication::processEvents();
    int n = 0;
    for (auto _ : state) {
        view.keyword_editor()->input()->setText(QStringLiteral("new keyword %1").arg(n++));
        view.keyword_editor()->add_from_input();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SpecialAddKeyword)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
