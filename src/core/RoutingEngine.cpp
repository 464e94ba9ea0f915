#include "core/RoutingEngine.h"

#include "core/KeywordMatcher.h"
#include "core/RegexPattern.h"

namespace core {

struct RoutingEngine::Call
{
};

RoutingEngine::RoutingEngine(const Json& config, const Clock& clock)
    : config_(config)
    , clock_(clock)
    , matcher_(std::make_unique<KeywordMatcher>())
{
}

RoutingEngine::~RoutingEngine() = default;
RoutingEngine::RoutingEngine(RoutingEngine&&) noexcept = default;

Json RoutingEngine::process(const Json&, Json&)
{
    throw RoutingError("routing is not available yet");
}

std::string RoutingEngine::_raw_availability(const Json&) const { return "off"; }
std::string RoutingEngine::_effective_availability(const Json&) const { return "off"; }
std::vector<std::string> RoutingEngine::_get_active_people() const { return {}; }
std::vector<std::string> RoutingEngine::_get_available_people() const { return {}; }
std::optional<std::string> RoutingEngine::_schedule_hold() const { return std::nullopt; }
std::string RoutingEngine::_prefix_for_people(const std::vector<std::string>&) const { return {}; }

std::string _extract_email_from_body(const std::vector<std::string>&, const std::vector<std::string>&,
                                     std::string_view, std::string_view, const std::vector<std::string>&)
{
    return {};
}
std::vector<std::string> platform_senders(const Json&) { return {}; }
bool _sticky_ignore_matches(std::string_view, const std::vector<std::string>&) { return false; }
std::string subject_root(std::string_view) { return {}; }
std::string address_of(const Json&) { return {}; }
std::vector<std::string> message_recipients(const Json&) { return {}; }

} // namespace core
