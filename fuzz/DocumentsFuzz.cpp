// Feeds arbitrary bytes to every reader of the data directory's documents: the JSON
// reader, both configuration validators and the normaliser, the routing-state repairs,
// the log-line reader and the log entry builder. None may crash or throw.

#include "core/ActivityLog.h"
#include "core/ActivityLogReader.h"
#include "core/ConfigStore.h"
#include "core/ConfigValidation.h"
#include "core/RoutingState.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)core::parse_log_line(text);

    const core::ParseResult parsed = core::parse_json(text);
    if (!parsed.value) {
        return 0;
    }
    const core::Json& doc = *parsed.value;
    (void)core::validate_config_for_panel(doc);
    (void)core::_coerce_validation_result(doc);
    core::Json cfg = doc;
    core::fill_engine_config_defaults(cfg);
    core::normalise_special_rules(cfg);
    (void)core::validate_config_for_engine(cfg);
    (void)core::config_file_text(doc);

    core::Json state = core::default_routing_state();
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            state[it.key()] = it.value();
        }
    }
    (void)core::state_file_text(state);
    (void)core::panel_state_file_text(state);
    core::add_rotate_registry_entry(state, "token", doc);
    core::add_direct_copy_entry(state, doc, 1.0e9);

    const core::Json* decision = doc.is_object() ? &doc : nullptr;
    (void)core::build_log_entry(doc, decision ? *decision : core::Json(), true, doc, nullptr, 0);
    return 0;
}
