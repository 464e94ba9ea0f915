#pragma once

#include "core/JsonIo.h"

#include <QString>

#include <functional>

namespace gui {

// A change to the configuration: it edits, in place, a document freshly loaded from disk.
using ConfigChange = std::function<void(core::Json&)>;

// The host's single save path. It loads config.json afresh, runs the change on it and saves it
// through the configuration store (validation, backup, atomic replace). It returns true when the
// change was saved; false means nothing was written and the host has already told the user why.
// It never throws: pages call it from Qt handlers.
using ApplyChange = std::function<bool(const ConfigChange&)>;

// A short status message in the host's header (shown for a few seconds).
using Toast = std::function<void(const QString&)>;

} // namespace gui
