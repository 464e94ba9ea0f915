#pragma once

namespace engine {

// `sorvanta what-if --config EDITED.json [--last N]`: which of the shared inbox's last N
// messages an edited configuration would handle differently from the saved one. argv[0] is
// "what-if". Prints one JSON object on standard output and returns 0, or prints the reason
// on standard error and returns 1. Reads the mailbox and the data directory; writes nothing
// but a refreshed sign-in to the token cache, and never starts a device sign-in.
int run_what_if_command(int argc, char** argv);

} // namespace engine
