#include "engine/graph/SignIn.h"

#include "core/RuntimeStatus.h"

namespace graph {

std::vector<std::string> engine_scopes()
{
    return {std::string(GRAPH_DEFAULT_SCOPE)};
}

std::vector<std::string> wizard_scopes()
{
    return {"User.Read", "Mail.ReadWrite", "Mail.ReadWrite.Shared", "Mail.Send", "MailboxSettings.ReadWrite"};
}

Expected<std::string> get_access_token(const AccessTokenOptions&)
{
    return make_error("Failed to create device flow");
}

void write_runtime_status(const core::Json& updates)
{
    core::write_runtime_status_signin(updates);
}

} // namespace graph
